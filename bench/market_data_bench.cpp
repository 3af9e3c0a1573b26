// bench-libs: velnar_node_market_data velnar_node_chain_sync velnar_node_db velnar_node_clock velnar_node_runtime
// The order-book document over a real SQLite index of 2,000 orders with 6
// slots each (half of the orders with open slots), 200 offers and 10,000
// SlotMatched events of the last day; and the price history over the same
// index. Wall time per document.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "node/features/chain_sync/service.hpp"
#include "node/features/market_data/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"

namespace {

using namespace velnar::node;
using db::testing::run_blocking;

// The manual clock starts at this value and the order and event timestamps are counted back from
// it, so the data has the same age in every run.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr int kOrders = 2000;
constexpr int kSlots = 6;
constexpr int kMatched = 10000;
constexpr int kOffers = 200;

// Members are initialized in declaration order, and each needs earlier ones: the pool opens a file
// in dir, sync takes the pool and clock, and market takes sync. Reordering them would pass
// unconstructed objects. The constructor body fills the tables once all of them exist.
struct Index {
  db::testing::TempDir dir;
  db::Pool pool = run_blocking(db::connect(dir.path() / "node.db")).value();
  std::shared_ptr<clock::testing::ManualClock> clock = std::make_shared<clock::testing::ManualClock>(kNow);
  std::shared_ptr<chain_sync::ChainSyncService> sync = chain_sync::build(pool, clock, 1);
  std::shared_ptr<market_data::MarketDataService> market = market_data::build(pool, sync, clock);

  Index() {
    auto filled = run_blocking(pool.run([](db::Connection& c) -> Result<void> {
      // One transaction covers all 24,200 inserts (2,000 orders, 12,000 slots, 10,000 events, 200
      // offers). Without it SQLite would commit after every statement, which makes the setup far
      // slower.
      VELNAR_TRY(c.execute("BEGIN"));
      for (int o = 1; o <= kOrders; ++o) {
        // Prices are spread over 1000 to 5999 without a random generator: order 1 gives 7919 %
        // 5000 = 2919, so 3919, and order 2 gives 838, so 1838. As 7919 shares no factor with
        // 5000, the 2,000 prices are all different. Higher order ids get earlier placed_at times.
        VELNAR_TRY(c.execute(
            "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, "
            "placed_at) VALUES (?, ?, ?, 20, 4, 5, '1', ?, 2, ?, ?)",
            {o, "0x" + std::string(40, 'a'), std::to_string(1000 + (o * 7919) % 5000), 1 << 20, kSlots,
             static_cast<std::int64_t>(kNow) - o}));
        for (int s = 0; s < kSlots; ++s) {
          // Even orders keep two open slots; odd orders are fully matched.
          const int status = (o % 2 == 0 && s < 2) ? 0 : 1;
          // An open slot (status 0) is stored with a null provider, a matched one with a fixed
          // address. The 1,000 even orders thus give 2,000 open slots in total.
          VELNAR_TRY(c.execute(
              "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral) "
              "VALUES (?, ?, ?, 2, ?, ?, '0')",
              {o, s, "0x" + std::string(64, '0'), status == 0 ? db::Param(nullptr) : db::Param("0x" + std::string(40, 'b')),
               status}));
        }
      }
      // Each event has its own block number, so the constant log_index 0 still gives distinct
      // pairs. Order ids wrap around, giving every order five events, and timestamps go back one
      // second at a time, at most 9,999 seconds.
      for (int e = 0; e < kMatched; ++e) {
        VELNAR_TRY(c.execute(
            "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, provider, data, ts) "
            "VALUES (?, 0, '', 'SlotMatched', ?, ?, '{}', ?)",
            {e + 1, 1 + e % kOrders, "0x" + std::string(40, 'b'), static_cast<std::int64_t>(kNow) - e}));
      }
      // Offers come from 200 distinct providers at prices 900 to 936. Every fifth one has
      // auto_match off, leaving 160 with it on.
      for (int h = 0; h < kOffers; ++h) {
        VELNAR_TRY(c.execute(
            "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, "
            "active, endpoint, posted_at) VALUES (?, ?, 1073741824, 100, 250, ?, 1, 'relay:x', ?)",
            {"0x" + std::to_string(100000 + h), std::to_string(900 + h % 37), h % 5 != 0, h}));
      }
      VELNAR_TRY(c.execute("COMMIT"));
      return {};
    }));
    // An incomplete index would give timings for the wrong amount of data, so the program stops
    // here.
    if (!filled) {
      std::abort();
    }
  }
  ~Index() { run_blocking(pool.close()); }
};


// The first call builds and fills the index and later calls reuse it. Both benchmarks call this
// before their loops, which keeps the setup out of the measured time.
Index& index() {
  static Index* shared = new Index();  // kept for the whole program
  return *shared;
}

void BM_OrderBookDocument(benchmark::State& state) {
  Index& ix = index();
  std::size_t size = 0;
  for (auto _ : state) {
    auto doc = run_blocking(ix.market->order_book_json());
    if (!doc) {
      state.SkipWithError("order book failed");
      return;
    }
    size = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["doc_bytes"] = static_cast<double>(size);
}
// Real time is used because CPU time of the calling thread would miss work done on other threads
// while run_blocking waits.
BENCHMARK(BM_OrderBookDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PriceHistoryDocument(benchmark::State& state) {
  Index& ix = index();
  for (auto _ : state) {
    auto doc = run_blocking(ix.market->price_history_json());
    if (!doc) {
      state.SkipWithError("price history failed");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_PriceHistoryDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
