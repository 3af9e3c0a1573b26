// bench-libs: velnar_node_peer
// Peer requests over loopback QUIC against a host in another process (the test
// host program): 256 MiB put and get, compared with a plain TCP copy of the same
// bytes measured first in the same run (quic_bench's own, so the ratios of both
// benchmarks compare), the sender's peak memory growth, 64 concurrent 4 MiB
// gets, and one client putting 256 MiB to each of six hosts at once (an
// upload's fan-out, against the single put).
// The host program is found beside the build tree or through VELNAR_PEER_HOST.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "bench/peer_fixture.hpp"
#include "bench/tcp_copy.hpp"

namespace {

using namespace velnar::bench;

constexpr std::uint64_t kBig = 256ull << 20;
constexpr std::uint64_t kSmall = 4ull << 20;
constexpr int kConcurrent = 64;

// The host process, the client and the shard files, made once.
struct Setup {
  // The host keeps no Merkle trees: its puts and gets cost only the transfer.
  Host host{{"--no-trees"}};
  Client client;
  std::string& peer = host.peer;
  std::shared_ptr<Net>& net = client.net;
  std::filesystem::path big = make_file("velnar-peer-bench-256m", kBig);
  std::filesystem::path small = make_file("velnar-peer-bench-4m", kSmall);

  template <typename T>
  T run(Task<T> task) {
    return client.run(std::move(task));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double g_tcp_rate = 0;  // bytes per second of the 256 MiB TCP copy in this run

// Runs before the peer cases (and before their host and client threads).
void BM_TcpCopy256MiB(benchmark::State& state) {
  TcpCopy tcp;
  g_tcp_rate = tcp.run(state, kBig);
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * state.iterations());
  state.counters["MB/s"] = g_tcp_rate / 1e6;
}

// The TCP copy's mean seconds, measured here when the TCP case was filtered out.
double tcp_seconds() {
  if (g_tcp_rate == 0) {
    TcpCopy tcp;
    g_tcp_rate = tcp.run(kBig, 3);
  }
  return static_cast<double>(kBig) / g_tcp_rate;
}

void BM_Put256MiB(benchmark::State& state) {
  const double tcp = tcp_seconds();
  Setup& s = setup();
  const std::size_t rss_before = status_kib("VmRSS:");
  const std::size_t hwm_before = status_kib("VmHWM:");
  // Two puts ahead: the host's store then refills buffers whose pages are in,
  // and the timed puts cost the transfer, not the host's first page faults.
  for (int i = 0; i < 2; ++i) {
    Result<Response> warm = s.run(s.net->put(s.peer, 1, 0, s.big, kBig));
    if (!warm || !warm->ok) {
      state.SkipWithError("cannot store the shard");
      return;
    }
  }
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
  const double tcp = tcp_seconds();  // forks: before the client's threads exist
  Setup& s = setup();
  Result<Response> stored = s.run(s.net->put(s.peer, 2, 0, s.big, kBig));
  if (!stored || !stored->ok) {
    state.SkipWithError("cannot store the shard");
    return;
  }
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

Task<int> puts_at_once(std::shared_ptr<Net> net, std::vector<std::string> peers, std::filesystem::path file) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto left = std::make_shared<std::atomic<int>>(static_cast<int>(peers.size()));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    boost::asio::co_spawn(executor, net->put(peers[i], 4, static_cast<std::uint32_t>(i), file, kBig),
                          [ok, left](std::exception_ptr e, Result<Response> r) {
                            if (!e && r && r->ok) {
                              ++*ok;
                            }
                            --*left;
                          });
  }
  while (left->load() > 0) {
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  co_return ok->load();
}

void BM_Put6Hosts256MiBEach(benchmark::State& state) {
  constexpr int kHosts = 6;
  Setup& s = setup();
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::string> peers;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<Host>(std::vector<std::string>{"--no-trees"}));
    peers.push_back(hosts.back()->peer);
  }
  // One round ahead, so that the hosts' buffers are faulted in.
  if (s.run(puts_at_once(s.net, peers, s.big)) != kHosts) {
    state.SkipWithError("a put failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int succeeded = s.run(puts_at_once(s.net, peers, s.big));
    const double secs = seconds_since(t0);
    if (succeeded != kHosts) {
      state.SkipWithError("a put failed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  const double per = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * kHosts * state.iterations());
  state.counters["MB/s"] = kBig * kHosts / per / 1e6;
}

BENCHMARK(BM_TcpCopy256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Put256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Get256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Get64x4MiBConcurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Put6Hosts256MiBEach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
