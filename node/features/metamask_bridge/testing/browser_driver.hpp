// BrowserDriver: runs tools/browser/bridge_driver.mjs (Node.js and Playwright
// over Debian's Chromium) as a child process and exchanges one JSON line per
// command with it. For tests, from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace velnar::node::metamask_bridge::testing {

// The Chromium binary to drive, or none when it is not installed.
std::optional<std::string> find_chromium();

class BrowserDriver {
 public:
  // Starts the driver and waits for its ready line; check ok() / error().
  BrowserDriver(const std::string& source_dir, const std::string& chromium);
  ~BrowserDriver();
  BrowserDriver(const BrowserDriver&) = delete;
  BrowserDriver& operator=(const BrowserDriver&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Sends one JSON command line and returns the answer line, or none when the
  // driver does not answer within `wait` (then error() says why).
  std::optional<std::string> request(const std::string& command_json,
                                     std::chrono::seconds wait = std::chrono::seconds(90));

 private:
  std::optional<std::string> read_line(std::chrono::seconds wait);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  std::string error_;
};

}  // namespace velnar::node::metamask_bridge::testing
