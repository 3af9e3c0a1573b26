// NodeProcess: one velnar-e2e-node child process over its own data folder,
// driven through JSON lines on its standard input and output. The child dies
// with the test process (parent-death signal) and with its input closed; the
// handle stops it on destruction, killing it after a grace time. Its standard
// error goes to node.log in the data folder. Use from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnar::node::app::e2e {

class NodeProcess {
 public:
  // Starts `program DATA_DIR args...` and waits (up to `wait`) for its
  // started line. On failure running() is false and error() says why.
  NodeProcess(std::filesystem::path program, std::filesystem::path data_dir, std::vector<std::string> args = {},
              std::chrono::milliseconds wait = std::chrono::seconds(60));
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Sends {"cmd": cmd, ...fields} and waits for its answer. The answer's
  // "result" on success; otherwise the test fails with the command and the
  // error, and the answer is null.
  nlohmann::json call(const std::string& cmd, nlohmann::json fields = nlohmann::json::object(),
                      std::chrono::milliseconds wait = std::chrono::seconds(120));
  // The same, answering the whole answer line ({"ok", "result"|"error"});
  // {"ok": false, "error": ...} when no answer came.
  nlohmann::json request(const std::string& cmd, nlohmann::json fields = nlohmann::json::object(),
                         std::chrono::milliseconds wait = std::chrono::seconds(120));

  // SIGKILL, then reaps the child.
  void kill();
  // Closes its input, waits up to `grace` for it to exit 0, then kills it.
  // True when it exited by itself with status 0.
  bool stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
  // Waits up to `wait` for the child to end by itself; its wait status, or -1.
  int wait_exit(std::chrono::milliseconds wait);

 private:
  // The next line from the child within `wait`; false at its end or time-out.
  bool read_line(std::string& line, std::chrono::milliseconds wait);
  void close_fds();

  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::string error_;
  long next_id_ = 1;
};

}  // namespace velnar::node::app::e2e
