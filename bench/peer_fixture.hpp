// Shared by the peer benchmarks: the helper programs found beside the build
// tree (or through VELNAR_PEER_HOST / VELNAR_RELAY_BIN), shard files, a client
// Net on a thread of its own and peak-memory readings.
#pragma once

#include <fcntl.h>
#include <signal.h>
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

// Returns the number after the first line that starts with field, which should include the colon.
// For "VmRSS:   5120 kB" strtoull skips the blanks and stops at the unit, giving 5120. The result
// is 0 if no line matches.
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

// The environment variable wins whenever it is set. Otherwise the path is taken from the directory
// above the executable's own: /b/bench/x leads to /b/ plus relative.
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

// An existing file of the right size is reused without looking at its content, so a changed byte
// pattern takes effect only once the old file is gone.
inline std::filesystem::path make_file(const std::string& name, std::uint64_t size) {
  const auto path = std::filesystem::temp_directory_path() / name;
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) {
    return path;
  }
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // The pattern repeats every 251 bytes; index 2, for instance, gives 262 % 251 = 11.
    chunk[i] = static_cast<char>(i * 131 % 251);
  }
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    // The last write is cut to what remains, so sizes that are not a multiple of 1 MiB come out
    // exact.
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
    // No line and an empty line both end as an empty string, which stops the program.
    peer = process.read_line().value_or("");
    if (peer.empty()) {
      die("the host program printed no address");
    }
  }
};

// The client Net, driven by an io_context on a thread of its own.
struct Client {
  // The order of these members matters: the thread starts running the context during
  // initialization, so context and work must already exist. The work guard keeps run() from
  // returning while nothing is queued.
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  std::shared_ptr<Net> net;

  explicit Client(std::optional<std::vector<std::string>> relays = std::nullopt) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(77);
    // The context thread is already running here, so the start task can be waited for. The
    // constant seed gives the client the same key in every run.
    auto started = run(Net::start(NodeSecretKey(seed), transport::NetSettings{}, nullptr, std::move(relays),
                                  NetOptions{.bind_ip = "127.0.0.1"}));
    if (!started) {
      die(started.error().display());
    }
    net = *started;
  }
  ~Client() {
    // Closing needs the context thread, so it comes first. Only then is the guard released, which
    // lets run() return; joining before that would wait forever.
    run(net->close());
    net.reset();
    work.reset();
    thread.join();
  }

  template <typename T>
  T run(Task<T> task) {
    // Blocks the caller until the task ends. It must not be called on the context's own thread,
    // which has to stay free to run the task.
    return node::runtime::block_on(context.get_executor(), std::move(task));
  }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velnar::bench
