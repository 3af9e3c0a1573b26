// bench-libs: velnar_node_offers velnar_node_storage velnar_node_peer velnar_node_db velnar_node_clock
// A whole-shard get of a 256 MiB stored shard: the real offer and storage
// services behind serve_stream over the in-memory pipe, against draining the
// same file with FileReader alone, in the same run and with a warm page cache;
// and the RSS growth over the gets. Prints MB/s (10^6 bytes per second of wall
// time) and a summary with the targets at the end. VELNAR_BENCH_DIR picks the
// folder of the node.db and the storage folder (default: the temporary folder).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/rss_sampler.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/offers/testing/scripted_offer_chain.hpp"
#include "node/features/offers/testing/serve_exchange.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/integrations/transport/peer/file_reader.hpp"
#include "node/shared/integrations/transport/testing/fake_shard_server.hpp"

namespace {

using namespace velnar;
using namespace velnar::node;

constexpr std::uint64_t kShardBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kOrder = 1;

// Stores the task's result in the caller's optional, so that the spawned coroutine returns void
// and its completion handler needs only an exception_ptr. T need not be default constructible.
template <typename T>
Task<void> into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs one task to its end on the calling thread and returns its value. Each call has its own
// io_context, gone on return, so state that must last between calls cannot live in it.
template <typename T>
T run(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, into(std::move(task), &out), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  // An exception inside the coroutine arrives through the handler, not out of io.run(). It has to
  // be rethrown before out is read, since out is still empty in that case.
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  return std::move(*out);
}

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(what);
  }
}

// One stored, matched 256 MiB shard of a public order, and the offer service over it.
struct Scene {
  // Takes the shard through the storage service's own steps: reserve, receive the body, record the
  // row, mark it matched. Each step uses what an earlier one gave, and a failed check throws, so
  // no benchmark runs on a half-built scene.
  Scene() {
    const char* base = std::getenv("VELNAR_BENCH_DIR");
    // The process id in the folder name keeps concurrent runs apart, and lets the destructor
    // remove the whole folder.
    dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
          ("serve-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto connected = run(db::connect(dir / "node.db"));
    check(connected.has_value(), "database");
    pool.emplace(*connected);
    auto clock = std::make_shared<clock::testing::ManualClock>(1'000);
    auto built = storage::build(*pool, dir / "velnar-storage", kShardBytes * 2, clock);
    check(built.has_value(), "storage");
    storage = *built;
    auto reservation = run(storage->reserve(kOrder, 0, kShardBytes));
    check(reservation.has_value(), "reserve");
    transport::testing::PatternReader body(kShardBytes);
    auto received = run(storage->receive(*reservation, body));
    check(received.has_value(), "receive");
    storage::NewShard shard;
    shard.order_id = kOrder;
    shard.owner = "0x" + std::string(40, 'a');
    // Root, leaf count and path come from the receive result, so the recorded row describes the
    // bytes just stored.
    shard.root = received->root;
    shard.leaf_count = received->leaf_count;
    shard.size = kShardBytes;
    shard.path = received->path;
    check(run(storage->record(shard)).has_value(), "record");
    // The reservation is held until the shard is on record.
    reservation->release();
    check(run(storage->mark_matched(kOrder, 0, "0xtx", 1)).has_value(), "mark matched");
    path = received->path;

    // The scripted chain must know the same order number as the stored shard, and list it as
    // public.
    auto chain = std::make_shared<offers::testing::ScriptedOfferChain>();
    chain->orders[kOrder] = offers::ChainOrder{};
    chain->public_orders.insert(kOrder);
    std::shared_ptr<const offers::OfferChain> port = chain;
    service = offers::OfferService::build(*pool, storage, port, clock);
  }
  // Drops this struct's hold on the services before closing the pool they were built on, then
  // deletes the folder that holds the database. Closing is a coroutine, hence the local
  // io_context. The error_code overload keeps remove_all from reporting a failure by exception in
  // a destructor.
  ~Scene() {
    service.reset();
    storage.reset();
    if (pool) {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, pool->close(), [](std::exception_ptr) {});
      io.run();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::optional<db::Pool> pool;
  std::shared_ptr<storage::StorageService> storage;
  std::shared_ptr<offers::OfferService> service;
  std::filesystem::path path;
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops,
// so writing the shard is not measured.
Scene& scene() {
  static Scene s;
  return s;
}

// Results passed to main: the reporter fills in the two speeds, the get benchmark the memory
// growth. A zero speed means that no good run was reported.
struct Figures {
  double get_mbps = 0;
  double drain_mbps = 0;
  double rss_growth_mib = 0;
};
Figures figures;

// Reads the file to its end and returns the byte count. A failed open gives 0 and a read error
// ends the loop as end of file does, so the caller must compare the total with the expected size.
Task<std::uint64_t> drain(std::filesystem::path path) {
  auto opened = co_await transport::FileReader::open(path);
  if (!opened) {
    co_return 0;
  }
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await (*opened)->read_some(buf);
    if (!n || *n == 0) {
      break;
    }
    total += *n;
  }
  co_return total;
}

void BM_FileReaderDrain(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) {
    const std::uint64_t n = run(drain(s.path));
    if (n != kShardBytes) {
      state.SkipWithError("short drain");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardBytes));
}

void BM_GetThroughServeStream(benchmark::State& state) {
  Scene& s = scene();
  // Order 1 and slot 0 name the shard that Scene recorded; kOrder and this text must change
  // together.
  const std::string request = R"({"op":"get","order":1,"slot":0,"check_leaf":12345})" "\n";
  std::shared_ptr<transport::ShardServer> server = s.service;
  // Warm the tree cache and the page cache before measuring memory.
  run(offers::testing::exchange(server, request, false));
  std::optional<bench::RssSampler> sampler;
  // Started after the warm-up get, so memory taken by that first request counts in the baseline
  // and not as growth.
  sampler.emplace();
  for (auto _ : state) {
    offers::testing::Exchange x = run(offers::testing::exchange(server, request, false));
    if (!x.served || x.body_bytes != kShardBytes) {
      state.SkipWithError("get failed");
      return;
    }
  }
  // The library may call this function several times while it looks for an iteration count; each
  // call has a new sampler and overwrites the figure, so the last one stays.
  figures.rss_growth_mib = sampler->growth();
  state.counters["rss_growth_MiB"] = figures.rss_growth_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kShardBytes));
}

// Wall time decides both the rate and when the two seconds are reached, in line with the summary,
// which also uses real time.
BENCHMARK(BM_FileReaderDrain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetThroughServeStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints the normal console output, then keeps the speed of each benchmark for the comparison in
// main.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out failed runs and aggregate rows such as means; the zero check also protects the
      // division below.
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) {
        continue;
      }
      // The accumulated time covers all iterations, in seconds. For example, 10 iterations in 1.0
      // s give 0.1 s each, and 268435456 bytes / 0.1 / 1e6 is about 2684 MB/s.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const double mbps = static_cast<double>(kShardBytes) / seconds / 1e6;
      // function_name is the bare name, without the suffixes that options such as MinTime add to
      // the printed name.
      if (run.run_name.function_name == "BM_FileReaderDrain") {
        figures.drain_mbps = mbps;
      } else if (run.run_name.function_name == "BM_GetThroughServeStream") {
        figures.get_mbps = mbps;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const Figures& f = figures;
  // A get at 1500 MB/s against a drain at 2500 MB/s gives 0.60, which meets the target. Without a
  // drain figure, as when a filter leaves it out, the ratio is 0 and prints as MISSED.
  const double ratio = f.drain_mbps > 0 ? f.get_mbps / f.drain_mbps : 0.0;
  std::printf("\n256 MiB shard, warm page cache\n");
  std::printf("FileReader alone:              %8.1f MB/s\n", f.drain_mbps);
  std::printf("get through serve_stream:      %8.1f MB/s = %.2f x FileReader (target >= 0.50) %s\n", f.get_mbps,
              ratio, ratio >= 0.5 ? "ok" : "MISSED");
  std::printf("RSS growth over the gets:      %8.1f MiB (target <= 8) %s\n", f.rss_growth_mib,
              f.rss_growth_mib <= 8.0 ? "ok" : "MISSED");
  // A high load hints that other work on the machine disturbed the figures. If the file cannot be
  // read, the line stays empty.
  std::printf("load average at the end: ");
  std::ifstream loadavg("/proc/loadavg");
  std::string line;
  std::getline(loadavg, line);
  std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
