// bench-libs: velnar_node_peer velnar_node_download velnar_node_receipts velnar_node_chain_sync velnar_node_keys velnar_node_wallet velnar_node_upload velnar_node_db velnar_node_clock velnar_node_chain
// A whole own download to disk: a 256 MiB file prepared with k = 3, its 9
// shards put round-robin on 3 host processes on loopback, the chain index
// seeded with the order, its slots and the hosts' offers. Compared with one
// 256 MiB get from one of these hosts measured first in the same run; the
// client's resident growth during the download is sampled. The reconstructed
// case downloads a second order whose slot-0 host refuses (it never got that
// shard), so a recovery shard must be decoded.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "bench/peer_fixture.hpp"
#include "bench/rss_sampler.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/download/service.hpp"
#include "node/features/download/testing/prepared_order.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/receipts/service.hpp"
#include "node/features/receipts/testing/fake_receipt_ports.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/features/upload/service.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace {

using namespace velnar::bench;

// CPU seconds (user + system) and involuntary switches of one thread or
// process, from /proc/<path>/stat and status.
struct CpuUse {
  double seconds = 0;
  double preempted = 0;
};

CpuUse cpu_use(const std::string& proc) {
  CpuUse out;
  if (std::FILE* f = std::fopen((proc + "/stat").c_str(), "r")) {
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis: 14 and 15 are utime, stime.
    if (const char* p = std::strrchr(buf, ')')) {
      unsigned long long utime = 0;
      unsigned long long stime = 0;
      if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2) {
        out.seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
  }
  if (std::FILE* f = std::fopen((proc + "/status").c_str(), "r")) {
    char line[256];
    long v = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1) {
        out.preempted = static_cast<double>(v);
      }
    }
    std::fclose(f);
  }
  return out;
}

// CPU seconds of this process's live threads but one.
double other_threads_cpu(const std::string& except) {
  double sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path() != except) {
      sum += cpu_use(task.path().string()).seconds;
    }
  }
  return sum;
}

// With PERF_CTL naming the control fifo of `perf record -D -1 --control
// fifo:...`, profiles only the downloads, not the preparation before them.
void perf_control(const char* command) {
  const char* fifo = std::getenv("PERF_CTL");
  if (fifo == nullptr) {
    return;
  }
  if (std::FILE* f = std::fopen(fifo, "w")) {
    std::fprintf(f, "%s\n", command);
    std::fclose(f);
  }
}

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

constexpr std::uint64_t kBig = 256ull << 20;
constexpr std::uint64_t kGenesis = 1'700'000'000;
constexpr std::uint64_t kWhole = 1;    // every shard stored
constexpr std::uint64_t kMissing = 2;  // slot 0 refused by its host
constexpr std::uint64_t kRawGet = 99;

struct Setup {
  std::vector<std::unique_ptr<Host>> hosts;
  Client client;
  db::testing::TempDir dir;
  std::shared_ptr<clock::testing::ManualClock> clock = std::make_shared<clock::testing::ManualClock>(kGenesis + 301);
  std::optional<db::Pool> pool;
  std::shared_ptr<wallet::WalletService> wallet;
  std::shared_ptr<keys::KeysService> keys;
  std::shared_ptr<chain_sync::ChainSyncService> sync;
  std::shared_ptr<download::DownloadService> downloads;
  std::filesystem::path big = make_file("velnar-download-bench-256m", kBig);
  upload::PreparedFile prepared;
  std::string net_thread;  // /proc path of the client's network thread

  static Task<long> own_tid() { co_return static_cast<long>(::syscall(SYS_gettid)); }

  template <typename T>
  T run(Task<T> task) {
    return client.run(std::move(task));
  }
  void exec(const std::string& sql) {
    auto r = run(pool->run([sql](db::Connection& c) { return c.execute(sql); }));
    if (!r) {
      die(r.error().display());
    }
  }

  Setup() {
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(std::make_unique<Host>());
    }
    pool.emplace(db::testing::run_blocking(db::connect(dir.path() / "node.db")).value());
    wallet = wallet::WalletService::build(*pool, dir.path(), clock,
                                          wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    keys = keys::build(*pool, dir.path(), wallet);
    auto imported = run(keys->import_wallet(wallet::ImportWalletDto(
        "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80", "password1")));
    if (!imported) {
      die(imported.error().display());
    }
    const velnar::core::Bytes32 root_key = run(keys->root_key()).value();
    sync = chain_sync::build(*pool, clock, 0);
    upload::PrepareControl control;
    auto made = upload::prepare_file(big, dir.path() / "staging", root_key, 3, 0, control);
    if (!made) {
      die(made.error().display());
    }
    prepared = std::move(*made);
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      exec("INSERT INTO chain_offers VALUES ('" + provider(h) + "', '1', 1, 1, 0, 0, 1, '" + hosts[h]->peer + "', 0)");
    }
    for (const std::uint64_t order : {kWhole, kMissing}) {
      place(order);
    }
    Result<Response> raw = run(client.net->put(hosts[0]->peer, kRawGet, 0, big, kBig));
    if (!raw || !raw->ok) {
      die("cannot store the raw shard");
    }
    auto chain = std::make_shared<receipts::testing::FixedReceiptChain>(
        kGenesis, 60, 412346, *chain::parse_address("0x00000000000000000000000000000000000000a1"));
    auto receipts = receipts::build(*pool, wallet, chain, client.net, clock);
    downloads = download::build(sync, keys, receipts, client.net, wallet);
    net_thread = "/proc/self/task/" + std::to_string(run(own_tid()));
  }

  double hosts_cpu() const {
    double sum = 0;
    for (const auto& h : hosts) {
      sum += cpu_use("/proc/" + std::to_string(h->process.pid())).seconds;
    }
    return sum;
  }

  static std::string provider(std::size_t h) {
    char text[43];
    std::snprintf(text, sizeof text, "0x%040zx", 0xb0 + h);
    return text;
  }

  void place(std::uint64_t order) {
    chain_sync::NewOrder o = velnar::node::download::testing::prepared_order(prepared, order);
    if (!run(sync->record_placed(std::move(o)))) {
      die("cannot record the order");
    }
    for (std::uint32_t slot = 0; slot < prepared.shards.size(); ++slot) {
      const std::size_t h = slot % hosts.size();
      exec("UPDATE chain_slots SET status = 1, first_period = 0, provider = '" + provider(h) +
           "' WHERE order_id = " + std::to_string(order) + " AND slot = " + std::to_string(slot));
      if (order == kMissing && slot == 0) {
        continue;
      }
      const auto& shard = prepared.shards[slot];
      Result<Response> put = run(client.net->put(hosts[h]->peer, order, slot, shard.path, prepared.shard_bytes));
      if (!put || !put->ok) {
        die("cannot put a shard");
      }
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double g_get_seconds = 0;

double get_seconds() {
  if (g_get_seconds == 0) {
    Setup& s = setup();
    const auto t0 = std::chrono::steady_clock::now();
    Result<GetResult> r = s.run(s.client.net->get(s.hosts[0]->peer, kRawGet, 0, 0, kBig, std::nullopt));
    if (!r || r->data.size() != kBig) {
      die("the raw get failed");
    }
    g_get_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return g_get_seconds;
}

void BM_Get256MiB(benchmark::State& state) {
  Setup& s = setup();
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<GetResult> r = s.run(s.client.net->get(s.hosts[0]->peer, kRawGet, 0, 0, kBig, std::nullopt));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || r->data.size() != kBig) {
      state.SkipWithError("the get failed");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
    ++n;
  }
  g_get_seconds = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * n);
  state.counters["MB/s"] = kBig / g_get_seconds / 1e6;
}

void run_download(benchmark::State& state, std::uint64_t order, bool expect_reconstructed) {
  Setup& s = setup();
  const double get = get_seconds();
  const std::filesystem::path dest = s.dir.path() / ("out-" + std::to_string(order));
  double total = 0;
  double growth = 0;
  double fetch_ms = 0;
  double client_cpu = 0;
  double net_cpu = 0;
  double net_preempted = 0;
  double hosts_cpu = 0;
  double pool_cpu = 0;
  double ended_cpu = 0;
  int n = 0;
  for (auto _ : state) {
    std::error_code ignored;
    std::filesystem::remove_all(dest, ignored);
    RssSampler rss;
    perf_control("enable");
    const double cpu0 = self_cpu_seconds();
    const CpuUse net0 = cpu_use(s.net_thread);
    const double hosts0 = s.hosts_cpu();
    const double others0 = other_threads_cpu(s.net_thread);
    const auto t0 = std::chrono::steady_clock::now();
    Result<download::DownloadOut> out = s.run(s.downloads->download_own(order, dest));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    perf_control("disable");
    const CpuUse net1 = cpu_use(s.net_thread);
    const double client = self_cpu_seconds() - cpu0;
    const double pool = other_threads_cpu(s.net_thread) - others0;
    client_cpu += client;
    pool_cpu += pool;
    ended_cpu += client - pool - (net1.seconds - net0.seconds);
    net_cpu += net1.seconds - net0.seconds;
    net_preempted += net1.preempted - net0.preempted;
    hosts_cpu += s.hosts_cpu() - hosts0;
    growth = std::max(growth, rss.growth());
    // With every shard there, a recovery shard may still come in first.
    if (!out || out->bytes != kBig || (expect_reconstructed && !out->reconstructed)) {
      state.SkipWithError(out ? "unexpected result" : out.error().display().c_str());
      return;
    }
    for (const download::ProviderTiming& t : out->timings) {
      if (t.result == download::kResultOk && t.ms) {
        fetch_ms = std::max(fetch_ms, static_cast<double>(*t.ms));
      }
    }
    state.SetIterationTime(secs);
    total += secs;
    ++n;
  }
  const double per = total / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(kBig) * n);
  state.counters["MB/s"] = kBig / per / 1e6;
  state.counters["get_MB/s"] = kBig / get / 1e6;
  state.counters["vs_get"] = get / per;
  state.counters["rss_growth_MiB"] = growth;
  state.counters["slowest_used_fetch_ms"] = fetch_ms;
  // Where the CPU went, per download: the whole client (the resident-set
  // sampler's thread included), its network thread and how often that thread
  // was preempted, the threads that outlive the download (the blocking pool:
  // chunk writes and hashing), those that end with it (the rebuild), and the
  // three host processes.
  state.counters["client_cpu_s"] = client_cpu / n;
  state.counters["net_thread_cpu_s"] = net_cpu / n;
  state.counters["net_thread_preempted"] = net_preempted / n;
  state.counters["hosts_cpu_s"] = hosts_cpu / n;
  state.counters["pool_cpu_s"] = pool_cpu / n;
  state.counters["rebuild_cpu_s"] = ended_cpu / n;
}

void BM_DownloadOwn256MiB(benchmark::State& state) { run_download(state, kWhole, false); }
void BM_DownloadOwn256MiBReconstructed(benchmark::State& state) { run_download(state, kMissing, true); }

BENCHMARK(BM_Get256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DownloadOwn256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DownloadOwn256MiBReconstructed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
