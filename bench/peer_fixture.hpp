// Shared by the peer benchmarks: the helper programs found beside the build
// tree (or through VELNAR_PEER_HOST / VELNAR_RELAY_BIN), shard files, a client
// Net on a thread of its own, peak-memory readings and the plain TCP copy.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/child_process.hpp"

namespace velnar::bench {

using namespace velnar::node;
using namespace velnar::node::transport;
using node::runtime::testing::ChildProcess;

inline std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return 0;
}

inline std::filesystem::path build_program(const char* env, const char* relative) {
  if (const char* set = std::getenv(env)) {
    return set;
  }
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return exe.parent_path().parent_path() / relative;
}

inline std::filesystem::path host_program() {
  return build_program("VELNAR_PEER_HOST", "node/shared/integrations/transport/peer/velnar_peer_host");
}
inline std::filesystem::path relay_program() { return build_program("VELNAR_RELAY_BIN", "tools/relay/velnar-relay"); }

inline std::filesystem::path make_file(const std::string& name, std::uint64_t size) {
  const auto path = std::filesystem::temp_directory_path() / name;
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) {
    return path;
  }
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>(i * 131 % 251);
  }
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done)));
  }
  return path;
}

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

// A host process; its first output line is its peer address.
struct Host {
  ChildProcess process;
  std::string peer;
  explicit Host(std::vector<std::string> args = {}) : process(host_program().string(), std::move(args)) {
    peer = process.read_line().value_or("");
    if (peer.empty()) {
      die("the host program printed no address");
    }
  }
};

// The client Net, driven by an io_context on a thread of its own.
struct Client {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  std::shared_ptr<Net> net;

  explicit Client(std::optional<std::vector<std::string>> relays = std::nullopt) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(77);
    auto started = run(Net::start(NodeSecretKey(seed), config::NetworkConfig{}, nullptr, std::move(relays),
                                  NetOptions{.bind_ip = "127.0.0.1"}));
    if (!started) {
      die(started.error().display());
    }
    net = *started;
  }
  ~Client() {
    run(net->close());
    net.reset();
    work.reset();
    thread.join();
  }

  template <typename T>
  T run(Task<T> task) {
    return node::runtime::block_on(context.get_executor(), std::move(task));
  }
};

// The plain TCP yardstick, built as quic_bench's: a receiver in a forked child
// process reading 256 KiB at a time and answering one byte at end of stream,
// and a sender writing 256 KiB blocks from memory, one connection per copy.
constexpr std::size_t kTcpBlock = 256 * 1024;

class TcpSink {
 public:
  TcpSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      die("cannot listen for the TCP copy");
    }
    // Allocated before the fork: the child makes system calls only.
    std::vector<char> buf(kTcpBlock);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        const int s = ::accept(listener_, nullptr, nullptr);
        if (s < 0) {
          _exit(0);
        }
        while (::read(s, buf.data(), buf.size()) > 0) {
        }
        const char ok = 'k';
        (void)::write(s, &ok, 1);
        ::close(s);
      }
    }
    ::close(listener_);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  ~TcpSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Seconds to send `bytes` and have the receiver confirm them.
  double copy_seconds(std::uint64_t bytes) const {
    std::vector<char> block(kTcpBlock, static_cast<char>(0xa5));
    const auto t0 = std::chrono::steady_clock::now();
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      die("cannot connect for the TCP copy");
    }
    for (std::uint64_t sent = 0; sent < bytes;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - sent));
      const ssize_t w = ::write(s, block.data(), want);
      if (w <= 0) {
        die("the TCP copy failed");
      }
      sent += static_cast<std::uint64_t>(w);
    }
    ::shutdown(s, SHUT_WR);
    char ok = 0;
    if (::read(s, &ok, 1) != 1 || ok != 'k') {
      die("the TCP copy was not confirmed");
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(s);
    return secs;
  }

 private:
  int listener_ = -1;
  sockaddr_in addr_{};
  pid_t pid_ = -1;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velnar::bench
