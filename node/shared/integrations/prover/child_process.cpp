#include "node/shared/integrations/prover/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace velnar::node::prover {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

constexpr std::size_t kReadChunk = 64 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Drains what is left of the pipes and reaps the child, on a thread of its
// own: the child of an abandoned proof runs to its end, and a closed pipe
// would kill it with SIGPIPE on its next write.
void reap_in_background(pid_t pid, int out_fd, int err_fd) {
  auto work = [pid, out_fd, err_fd]() mutable {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<char, kReadChunk> sink;
    for (;;) {
      if (fds[0].fd < 0 && fds[1].fd < 0) {
        break;
      }
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      for (pollfd& p : fds) {
        if (p.fd < 0 || p.revents == 0) {
          continue;
        }
        const ssize_t n = ::read(p.fd, sink.data(), sink.size());
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
    for (pollfd& p : fds) {
      close_fd(p.fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception&) {
    // No thread to spare: reap on this one rather than leave a zombie.
    work();
  }
}

// The child and the parent's ends of its pipes until it is reaped. The
// stream descriptors work on duplicates, so these stay open for the reaper
// whatever happens to the awaiting frame.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_(out_fd), err_(err_fd) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (pid_ > 0) {
      reap_in_background(pid_, out_, err_);
      return;
    }
    close_fd(out_);
    close_fd(err_);
  }
  int out() const { return out_; }
  int err() const { return err_; }
  pid_t pid() const { return pid_; }
  void reaped() { pid_ = -1; }

 private:
  pid_t pid_;
  int out_;
  int err_;
};

core::IoError os_error(int err) { return core::IoError::from_errno(err); }

// Reads the pipe to its end; keeps the last kStderrKeep bytes in `tail` when given.
Task<boost::system::error_code> drain(stream_descriptor& pipe, std::string* tail) {
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (tail != nullptr && n > 0) {
      tail->append(buffer.data(), n);
      if (tail->size() > 2 * kStderrKeep) {
        tail->erase(0, tail->size() - kStderrKeep);
      }
    }
    if (ec == asio::error::eof) {
      co_return boost::system::error_code{};
    }
    if (ec) {
      co_return ec;
    }
  }
}

// Waits until the process descriptor reports the exit.
Task<boost::system::error_code> exited(stream_descriptor& process) {
  auto [ec] = co_await process.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

tl::expected<int, core::IoError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return tl::unexpected(os_error(errno));
  }
  return copy;
}

}  // namespace

Task<tl::expected<ChildExit, core::IoError>> run_child(std::vector<std::string> argv) {
  using Out = tl::expected<ChildExit, core::IoError>;
  if (argv.empty()) {
    co_return Out(tl::unexpect, os_error(EINVAL));
  }
  Pipe out;
  Pipe err;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      co_return Out(tl::unexpect, os_error(errno));
    }
    out.read = fds[0];
    out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      co_return Out(tl::unexpect, os_error(errno));
    }
    err.read = fds[0];
    err.write = fds[1];
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& word : argv) {
    args.push_back(word.data());
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // The node ignores SIGPIPE and may block signals on its threads; the
  // program starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out.write);
  close_fd(err.write);
  if (rc != 0) {
    co_return Out(tl::unexpect, os_error(rc));
  }
  ChildGuard child(pid, std::exchange(out.read, -1), std::exchange(err.read, -1));

  // The pid stays ours until it is reaped, so the descriptor cannot name
  // another process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    co_return Out(tl::unexpect, os_error(errno));
  }
  auto ex = co_await asio::this_coro::executor;
  stream_descriptor process(ex, pidfd);
  auto out_copy = duplicate(child.out());
  if (!out_copy) {
    co_return Out(tl::unexpect, out_copy.error());
  }
  stream_descriptor out_pipe(ex, *out_copy);
  auto err_copy = duplicate(child.err());
  if (!err_copy) {
    co_return Out(tl::unexpect, err_copy.error());
  }
  stream_descriptor err_pipe(ex, *err_copy);

  ChildExit result;
  using namespace asio::experimental::awaitable_operators;
  auto [out_ec, err_ec, wait_ec] =
      co_await (drain(out_pipe, nullptr) && drain(err_pipe, &result.stderr_tail) && exited(process));
  for (const auto& ec : {out_ec, err_ec, wait_ec}) {
    if (ec) {
      co_return Out(tl::unexpect, os_error(ec.value()));
    }
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    const int e = waited < 0 ? errno : ECHILD;
    if (waited < 0) {
      child.reaped();  // gone already (ECHILD): nothing left to reap
    }
    co_return Out(tl::unexpect, os_error(e));
  }
  child.reaped();
  if (result.stderr_tail.size() > kStderrKeep) {
    result.stderr_tail.erase(0, result.stderr_tail.size() - kStderrKeep);
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  co_return result;
}

}  // namespace velnar::node::prover
