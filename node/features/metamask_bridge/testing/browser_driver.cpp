/*
 * Drives a browser through a Node.js child, with one pipe to its stdin and one from its stdout.
 * The constructor starts the child and waits for its ready line; request then writes a command and
 * read_line collects the answer, keeping bytes past the newline in pending_ for the next call.
 * error_ doubles as the state: once it is set, request refuses at once, so an answer that arrives
 * after a timeout is not taken for that of a later command.
 */
#include "node/features/metamask_bridge/testing/browser_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace velnar::node::metamask_bridge::testing {

std::optional<std::string> find_chromium() {
  // The real binary, not Debian's wrapper script (which reads /etc/chromium.d).
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(path, X_OK) == 0) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

BrowserDriver::BrowserDriver(const std::string& source_dir, const std::string& chromium) {
  // A driver that died must not take the test binary with it.
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path folder = std::filesystem::path(source_dir) / "tools" / "browser";
  if (!std::filesystem::exists(folder / "node_modules" / "playwright-core")) {
    error_ = "tools/browser/node_modules is missing: run scripts/setup";
    return;
  }
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these descriptors out of the child, apart from the dup2 copies on stdin and
  // stdout, which do not carry the flag. Otherwise the child would hold the write end of its own
  // stdin and never see it close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::string node = "node";
  std::string script = (folder / "bridge_driver.mjs").string();
  std::string flag = "--chromium";
  std::string path = chromium;
  std::array<char*, 5> argv = {node.data(), script.data(), flag.data(), path.data(), nullptr};
  // Looks node up in PATH and returns the error number itself, which is why rc and not errno is
  // reported below.
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's two ends closed above, this process holds no writer of the output pipe, so
  // read_line sees end of file once the child is gone.
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("cannot start node: ") + std::strerror(rc);
    return;
  }
  // Generous: a loaded machine starts Chromium slowly.
  auto ready = read_line(std::chrono::seconds(120));
  if (!ready || ready->find("\"ready\":true") == std::string::npos) {
    // After a timeout or an early exit read_line has set the reason already; this text is for a
    // line that came but does not say ready.
    if (error_.empty()) {
      error_ = "the browser driver did not start: " + ready.value_or("");
    }
  }
}

BrowserDriver::~BrowserDriver() {
  if (to_child_ >= 0) {
    const std::string quit = "{\"op\":\"quit\"}\n";
    (void)!::write(to_child_, quit.data(), quit.size());
    ::close(to_child_);
  }
  if (pid_ > 0) {
    // A grace time for the browser to close, then the driver is killed.
    int status = 0;
    bool reaped = false;
    // 100 tries 50 ms apart give about 5 seconds; waitpid with WNOHANG returns 0 while the child
    // still runs.
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (from_child_ >= 0) {
    ::close(from_child_);
  }
}

std::optional<std::string> BrowserDriver::read_line(std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout away from poll, which would then wait without limit.
    if (left.count() <= 0) {
      error_ = "the browser driver did not answer in time";
      return std::nullopt;
    }
    pollfd p{from_child_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      continue;
    }
    std::array<char, 65536> buffer{};
    const ssize_t got = ::read(from_child_, buffer.data(), buffer.size());
    if (got <= 0) {
      error_ = "the browser driver ended";
      return std::nullopt;
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::optional<std::string> BrowserDriver::request(const std::string& command_json, std::chrono::seconds wait) {
  if (!ok()) {
    return std::nullopt;
  }
  const std::string line = command_json + "\n";
  // A partial write counts as failure, since the child would wait for the rest of the line. With
  // SIGPIPE ignored, a dead child shows up here as a failed write.
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    error_ = "cannot write to the browser driver";
    return std::nullopt;
  }
  return read_line(wait);
}

}  // namespace velnar::node::metamask_bridge::testing
