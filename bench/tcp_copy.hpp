// The plain TCP yardstick of the transfer benchmarks, one for all of them so
// their ratios to it compare: a receiver in a forked child process (two threads
// on one io_context) reading 256 KiB at a time and answering one byte at the end
// of the stream, and a sender writing 256 KiB blocks from memory, one connection
// per copy, timed over the whole loop.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::bench {

inline constexpr std::size_t kTcpBlock = 256 * 1024;

class TcpCopy {
 public:
  TcpCopy() {
    int fds[2];
    if (::pipe(fds) != 0) {
      std::abort();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      boost::asio::io_context ctx;
      boost::asio::co_spawn(ctx, receive(fds[1]), boost::asio::detached);
      std::thread second([&] { ctx.run(); });
      ctx.run();
      second.join();
      _exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0 || ::read(fds[0], &port_, sizeof port_) != sizeof port_) {
      std::abort();
    }
    ::close(fds[0]);
  }
  TcpCopy(const TcpCopy&) = delete;
  TcpCopy& operator=(const TcpCopy&) = delete;
  ~TcpCopy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Copies `bytes` once per iteration of `state`; bytes per second over the loop.
  double run(benchmark::State& state, std::uint64_t bytes) const {
    Sender sender(port_);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      sender.copy(bytes);
    }
    return rate(start, bytes * state.iterations());
  }
  // The same loop outside a benchmark case, `copies` times.
  double run(std::uint64_t bytes, int copies) const {
    Sender sender(port_);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) {
      sender.copy(bytes);
    }
    return rate(start, bytes * static_cast<std::uint64_t>(copies));
  }

 private:
  using tcp = boost::asio::ip::tcp;

  static node::Task<void> receive(int fd) {
    auto ex = co_await boost::asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acc.local_endpoint().port();
    if (::write(fd, &port, sizeof port) != sizeof port) {
      _exit(3);
    }
    std::vector<std::uint8_t> buf(kTcpBlock);
    for (;;) {
      auto sock = co_await acc.async_accept(boost::asio::use_awaitable);
      for (;;) {
        boost::system::error_code ec;
        sock.read_some(boost::asio::buffer(buf), ec);
        if (ec) {
          break;
        }
      }
      boost::system::error_code ec;
      const std::uint8_t ok = 'k';
      boost::asio::write(sock, boost::asio::buffer(&ok, 1), ec);
    }
  }

  // Connected ahead of each copy, so the loop times the copies and reconnects.
  struct Sender {
    explicit Sender(std::uint16_t port) : to(boost::asio::ip::make_address("127.0.0.1"), port) { sock.connect(to); }
    void copy(std::uint64_t bytes) {
      for (std::uint64_t off = 0; off < bytes; off += buf.size()) {
        boost::asio::write(sock, boost::asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), bytes - off)));
      }
      sock.shutdown(tcp::socket::shutdown_send);
      std::uint8_t ok = 0;
      boost::asio::read(sock, boost::asio::buffer(&ok, 1));
      sock.close();
      sock = tcp::socket(ctx);
      sock.connect(to);
    }
    boost::asio::io_context ctx;
    tcp::endpoint to;
    tcp::socket sock{ctx};
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kTcpBlock, 0xa5);
  };

  static double rate(std::chrono::steady_clock::time_point start, std::uint64_t bytes) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(bytes) / secs;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velnar::bench
