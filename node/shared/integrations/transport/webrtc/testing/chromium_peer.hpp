// tools/browser/webrtc_driver.mjs: Chromium as the browser side of a WebRTC
// test, one JSON line per command (see the script for the commands).
#pragma once

#include <openssl/sha.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "node/shared/runtime/testing/child_process.hpp"

namespace velnar::node::transport::webrtc::testing {

class ChromiumPeer {
 public:
  ChromiumPeer()
      : driver_("/usr/bin/node", {std::string(VELNAR_SOURCE_DIR) + "/tools/browser/webrtc_driver.mjs", "--chromium",
                                  "/usr/lib/chromium/chromium"}) {
    // A driver that died must not take the test binary with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Generous: a loaded machine starts Chromium slowly.
    const std::optional<std::string> ready = driver_.read_line(std::chrono::seconds(120));
    ready_ = ready && ready->find("\"ready\":true") != std::string::npos;
  }
  bool ready() const { return ready_; }

  nlohmann::json ask(const nlohmann::json& command) {
    if (!driver_.write(command.dump() + "\n")) {
      return {{"error", "the driver is gone"}};
    }
    const std::optional<std::string> line = driver_.read_line(std::chrono::seconds(90));
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json{{"error", "no answer"}};
  }

 private:
  runtime::testing::ChildProcess driver_;
  bool ready_ = false;
};

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace velnar::node::transport::webrtc::testing
