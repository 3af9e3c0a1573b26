// RelayProgram: the velnar-relay program run as a child process for tests, with
// its JSON line read back; killed when dropped. One test thread uses it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velnar::tools::relay::testing {

class RelayProgram {
 public:
  // Starts the program on `port` with `extra` arguments; with `max_files`, its
  // descriptor limit (soft and hard) is that.
  explicit RelayProgram(std::uint16_t port, std::vector<std::string> extra = {},
                        std::optional<rlim_t> max_files = std::nullopt) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (max_files) {
        const rlimit limit{*max_files, *max_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      const std::string p = std::to_string(port);
      std::vector<const char*> argv{VELNAR_RELAY_BIN, "--port", p.c_str(), "--print-json"};
      for (const std::string& arg : extra) {
        argv.push_back(arg.c_str());
      }
      argv.push_back(nullptr);
      ::execv(VELNAR_RELAY_BIN, const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') {
      line.push_back(ch);
    }
    ::close(out[0]);
    json_ = nlohmann::json::parse(line, nullptr, false);
  }
  ~RelayProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const nlohmann::json& json() const { return json_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  nlohmann::json json_;
};

}  // namespace velnar::tools::relay::testing
