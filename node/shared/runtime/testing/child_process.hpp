// ChildProcess: a helper program run by a test or a benchmark, with pipes on its
// standard input and output. Closing its input asks it to end; the destructor
// does that and, if it has not ended within a few seconds, kills it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velnar::node::runtime::testing {

class ChildProcess {
 public:
  explicit ChildProcess(std::string program, std::vector<std::string> args = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    stop();
    if (stdout_ >= 0) {
      ::close(stdout_);
    }
  }

  bool started() const { return pid_ > 0; }
  // Writes `text` to the program's input; false once it is closed.
  bool write(const std::string& text) {
    for (std::size_t at = 0; at < text.size() && stdin_ >= 0;) {
      const ssize_t n = ::write(stdin_, text.data() + at, text.size() - at);
      if (n <= 0) {
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return stdin_ >= 0;
  }
  pid_t pid() const { return pid_; }

  // The next line the program printed, without its newline; none when its output
  // ended or nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (stdout_ < 0 || left.count() <= 0) {
        return std::nullopt;
      }
      pollfd p{stdout_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        return std::nullopt;
      }
      char c = 0;
      const ssize_t n = ::read(stdout_, &c, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::nullopt;
      }
      if (c == '\n') {
        return line;
      }
      line.push_back(c);
    }
  }

  // Closes the program's input and waits for it (killing it after `grace`);
  // its exit status, or -1 when it did not exit by itself. Idempotent.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) {
      return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (r < 0 && errno != EINTR) {
        status_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = -1;
};

}  // namespace velnar::node::runtime::testing
