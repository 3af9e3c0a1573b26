/*
 * Runs a node as a child process and talks to it in JSON lines: requests go down its stdin,
 * answers come back on its stdout, and stderr is appended to node.log in the data directory. The
 * constructor forks, executes the program and blocks until the started line arrives; on failure it
 * leaves a text in error_. After that, call wraps request, which writes one line and reads through
 * read_line until the matching id turns up. Shutdown closes the child's stdin, waits for it to
 * exit and falls back to SIGKILL.
 */
#include "node/app/e2e/node_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace velnar::node::app::e2e {

NodeProcess::NodeProcess(std::filesystem::path program, std::filesystem::path data_dir, std::vector<std::string> args,
                         std::chrono::milliseconds wait)
    : data_dir_(std::move(data_dir)) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The data_dir parameter was moved from in the initializer list, so the member is read here. All
  // strings and the argv array are built before the fork, because allocating in the child is not
  // async-signal-safe.
  const std::string log_path = (data_dir_ / "node.log").string();
  std::vector<std::string> argv_text{program.string(), data_dir_.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no death signal, so a changed parent
    // id ends the child here.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      ::dup2(log, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  pid_ = pid;
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_line(line, left)) {
      error_ = "no started line from " + data_dir_.string() + " (see its node.log)";
      kill();
      return;
    }
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
    // skipped like any other line.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", nlohmann::json()) == "started") {
      return;
    }
  }
}

NodeProcess::~NodeProcess() { stop(std::chrono::seconds(10)); }

// Bytes after the newline stay in buffer_ for the next call: a chunk "a\nb" yields "a" and keeps
// "b" until its newline comes. A timeout also keeps the partial line.
bool NodeProcess::read_line(std::string& line, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) {
      return false;
    }
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    // Zero means the child closed its stdout, so no further line can come.
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json NodeProcess::request(const std::string& cmd, nlohmann::json fields, std::chrono::milliseconds wait) {
  if (!running()) {
    return {{"ok", false}, {"error", "node not running"}};
  }
  const long id = next_id_++;
  fields["cmd"] = cmd;
  fields["id"] = id;
  const std::string text = fields.dump() + "\n";
  if (::write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return {{"ok", false}, {"error", "write failed"}};
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_line(line, left)) {
      return {{"ok", false}, {"error", "no answer to " + cmd}};
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Lines with another id are dropped, so a late answer to request 3, which timed out, cannot be
    // taken for the answer to request 4.
    if (j.is_object() && j.value("id", nlohmann::json()) == id) {
      return j;
    }
  }
}

// A failed answer is recorded as a non-fatal test failure and becomes null, so the caller decides
// whether to go on.
nlohmann::json NodeProcess::call(const std::string& cmd, nlohmann::json fields, std::chrono::milliseconds wait) {
  nlohmann::json answer = request(cmd, std::move(fields), wait);
  if (!answer.value("ok", false)) {
    ADD_FAILURE() << data_dir_.filename().string() << " " << cmd << ": " << answer.value("error", std::string("?"));
    return nullptr;
  }
  return answer.value("result", nlohmann::json());
}

void NodeProcess::close_fds() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

// Returns the raw wait status, not the exit code: exit code 1 comes back as 256. With no child, or
// on timeout, it is -1.
int NodeProcess::wait_exit(std::chrono::milliseconds wait) {
  if (pid_ <= 0) {
    return -1;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by the system, so it is forgotten to keep later signals
      // off a stranger.
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void NodeProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  close_fds();
}

bool NodeProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) {
    close_fds();
    return false;
  }
  // End of file on stdin is the signal to exit. Stdout stays open during the wait, so a last write
  // by the child does not hit a broken pipe.
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  const int status = wait_exit(grace);
  if (status == -1) {
    kill();
    return false;
  }
  close_fds();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velnar::node::app::e2e
