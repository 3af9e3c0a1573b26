// bench-libs: velnar_node_peer
// Peer requests over loopback QUIC against a host in another process (the test
// host program): 256 MiB put and get, compared with a plain TCP copy of the same
// bytes, the sender's peak memory growth, and 64 concurrent 4 MiB gets.
// The host program is found beside the build tree or through VELNAR_PEER_HOST.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/runtime/spawn.hpp"

extern char** environ;

namespace {

using namespace velnar::node;
using namespace velnar::node::transport;

constexpr std::uint64_t kBig = 256ull << 20;
constexpr std::uint64_t kSmall = 4ull << 20;
constexpr int kConcurrent = 64;

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
  }
  return 0;
}

std::filesystem::path host_program() {
  if (const char* env = std::getenv("VELNAR_PEER_HOST")) {
    return env;
  }
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return exe.parent_path().parent_path() / "node/shared/integrations/transport/peer/velnar_peer_host";
}

std::filesystem::path make_file(const std::string& name, std::uint64_t size) {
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

// The host process, the client Net on a thread of its own, and the shard files.
struct Setup {
  pid_t pid = -1;
  int host_in = -1;
  std::string peer;
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  std::shared_ptr<Net> net;
  std::filesystem::path big = make_file("velnar-peer-bench-256m", kBig);
  std::filesystem::path small = make_file("velnar-peer-bench-4m", kSmall);

  Setup() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = host_program().string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    host_in = in[1];
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      peer.push_back(c);
    }
    ::close(out[0]);
    thread = std::thread([this] { context.run(); });
    std::array<std::uint8_t, 32> seed{};
    seed.fill(77);
    auto started = runtime::block_on(
        context.get_executor(), Net::start(NodeSecretKey(seed), config::NetworkConfig{}, nullptr, std::nullopt,
                                           NetOptions{.bind_ip = "127.0.0.1"}));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().display().c_str());
      std::abort();
    }
    net = *started;
  }
  ~Setup() {
    runtime::block_on(context.get_executor(), net->close());
    net.reset();
    work.reset();
    thread.join();
    ::close(host_in);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  template <typename T>
  T run(Task<T> task) {
    return runtime::block_on(context.get_executor(), std::move(task));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// A plain TCP copy of `path` over loopback through 8 KiB writes; seconds taken.
double tcp_copy_seconds(const std::filesystem::path& path) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread receiver([listener] {
    int s = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    while (::read(s, buf.data(), buf.size()) > 0) {
    }
    ::close(s);
  });
  const auto t0 = std::chrono::steady_clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(8192);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(s, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) {
        break;
      }
      off += w;
    }
  }
  ::close(fd);
  ::shutdown(s, SHUT_WR);
  receiver.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(s);
  ::close(listener);
  return secs;
}

void BM_Put256MiB(benchmark::State& state) {
  Setup& s = setup();
  const double tcp = tcp_copy_seconds(s.big);
  const std::size_t rss_before = status_kib("VmRSS:");
  const std::size_t hwm_before = status_kib("VmHWM:");
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<Response> r = s.run(s.net->put(s.peer, 1, 0, s.big, kBig));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || !r->ok) {
      state.SkipWithError(r ? "refused" : r.error().display().c_str());
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    ++n;
  }
  const double per = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * n);
  state.counters["MB/s"] = kBig / per / 1e6;
  state.counters["tcp_MB/s"] = kBig / tcp / 1e6;
  state.counters["vs_tcp"] = tcp / per;
  state.counters["rss_growth_MiB"] =
      (std::max(status_kib("VmHWM:"), hwm_before) - std::min(rss_before, hwm_before)) / 1024.0;
}

void BM_Get256MiB(benchmark::State& state) {
  Setup& s = setup();
  Result<Response> stored = s.run(s.net->put(s.peer, 2, 0, s.big, kBig));
  if (!stored || !stored->ok) {
    state.SkipWithError("cannot store the shard");
    return;
  }
  const double tcp = tcp_copy_seconds(s.big);
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<GetResult> r = s.run(s.net->get(s.peer, 2, 0, 0, kBig, std::nullopt));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->data.size() != kBig) {
      state.SkipWithError(r ? "short shard" : r.error().display().c_str());
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    ++n;
  }
  const double per = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * n);
  state.counters["MB/s"] = kBig / per / 1e6;
  state.counters["vs_tcp"] = tcp / per;
}

Task<int> gets_at_once(std::shared_ptr<Net> net, std::string peer) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(kConcurrent);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  for (int i = 0; i < kConcurrent; ++i) {
    boost::asio::co_spawn(executor, net->get(peer, 3, 0, 0, kSmall, std::nullopt),
                          [ok, left, done](std::exception_ptr e, Result<GetResult> r) {
                            if (!e && r && r->data.size() == kSmall) {
                              ++*ok;
                            }
                            if (--*left == 0) {
                              done->set_value();
                            }
                          });
  }
  while (left->load() > 0) {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  co_return ok->load();
}

void BM_Get64x4MiBConcurrent(benchmark::State& state) {
  Setup& s = setup();
  Result<Response> stored = s.run(s.net->put(s.peer, 3, 0, s.small, kSmall));
  if (!stored || !stored->ok) {
    state.SkipWithError("cannot store the shard");
    return;
  }
  int succeeded = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    succeeded = s.run(gets_at_once(s.net, s.peer));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kSmall) * kConcurrent * state.iterations());
  state.counters["succeeded"] = succeeded;
  if (succeeded != kConcurrent) {
    state.SkipWithError("not every get succeeded");
  }
}

BENCHMARK(BM_Put256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Get256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Get64x4MiBConcurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
