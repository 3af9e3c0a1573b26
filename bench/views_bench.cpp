// bench-libs: velnar_node_api_views velnar_node_app velnar_node_chain_sync velnar_node_orders velnar_node_market_data velnar_node_db velnar_node_clock velnar_node_runtime nlohmann_json::nlohmann_json Boost::headers
// The dashboard figures and the renter's file list over a real node.db of
// 1,000 own orders with 6 slots each and 10,000 events of the wallet, on a
// started node whose chain endpoint is a closed loopback port. Each view is
// measured beside the bare chain-index reads it makes, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "node/api/views/market.hpp"
#include "node/api/views/renter_files.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/market_data/service.hpp"
#include "node/features/orders/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"

namespace {

using namespace velnar::node;
using velnar::core::Address;

// The node's manual clock starts here, and the seeded orders and events are dated back from it:
// order 1 was placed at kNow - 1, order 1000 at kNow - 1000.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr int kOrders = 1000;
constexpr int kSlots = 6;
constexpr int kEvents = 10000;
const std::string kMe = "0x" + std::string(40, 'a');
const std::string kHost = "0x" + std::string(40, 'b');

// A started node on a thread of its own; tasks are run there and waited for.
struct Env {
  // Members are built in this order: io and guard must exist before thread, whose lambda runs io
  // as soon as it starts.
  db::testing::TempDir dir;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no task is queued; without it the thread could finish
  // before the first call() and later tasks would never run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<app::Node> node;

  // Spawns the task on io and blocks the caller until it ends; an exception from the task is
  // rethrown here by get(). Must not be called from the io thread, which would then wait for
  // itself. The handler holds a reference to the local promise, which the wait keeps alive until
  // the answer is set.
  template <typename T>
  T call(Task<T> task) {
    std::promise<T> promise;
    auto answer = promise.get_future();
    boost::asio::co_spawn(io, std::move(task), [&promise](std::exception_ptr e, T v) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value(std::move(v));
      }
    });
    return answer.get();
  }

  // The io thread already runs when this body starts, so call() works here. The node comes first
  // because the wallet, the kv entry and the rows all go through it; a failed step aborts the
  // program, so no benchmark runs on a partly filled database.
  Env() {
    config::Config c;
    c.chain.rpc_url = "http://127.0.0.1:1";
    c.chain.chain_id = 412346;
    // 2^40, far above the seeded event blocks, which run from 1 to 10,000.
    c.chain.start_block = std::uint64_t{1} << 40;
    c.chain.poll_ms = 600'000;
    c.data_dir = dir.path() / "data";
    app::NodeOptions o;
    o.bind_ip = "127.0.0.1";
    o.clock = std::make_shared<clock::testing::ManualClock>(kNow);
    auto started = call(app::Node::start(std::move(c), std::move(o)));
    if (!started) {
      std::abort();
    }
    node = *started;
    // The same address as the owner of every seeded order and event.
    node->wallet->set_address(chain::parse_address(kMe));
    auto timing = call(db::kv_set(node->db, std::string("chain.timing"), std::string("1600000000,3600,600")));
    auto filled = call(node->db.run([](db::Connection& c) -> Result<void> {
      // One transaction holds all 18,000 inserts: 1,000 orders, 1,000 files, 6,000 slots and
      // 10,000 events.
      VELNAR_TRY(c.execute("BEGIN"));
      for (int o = 1; o <= kOrders; ++o) {
        // Prices spread over 1000 to 5999 without repeating: order 1 gets 1000 + 7919 % 5000 =
        // 3919, order 2 gets 1838. Every third order has a per_check of 0.
        VELNAR_TRY(c.execute(
            "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, "
            "placed_at) VALUES (?, ?, ?, 240, 4, 60, ?, ?, 2, ?, ?)",
            {o, kMe, std::to_string(1000 + (o * 7919) % 5000), o % 3 == 0 ? "0" : "17", 1 << 20, kSlots,
             static_cast<std::int64_t>(kNow) - o}));
        // Exactly one file per order; BM_RenterFiles relies on this when it expects kOrders
        // entries.
        VELNAR_TRY(c.execute("INSERT INTO local_files (order_id, name, size, created_at) VALUES (?, ?, 1000, 1)",
                             {o, "file-" + std::to_string(o) + ".bin"}));
        for (int s = 0; s < kSlots; ++s) {
          // Slots 0 and 1 of even orders get status 0 with no provider and no first period, 1,000
          // slots in all; the other 5,000 get status 1 and kHost. Only slot 5 of each order has a
          // last miss, at period 6, after its last proof at 5.
          const int status = (o % 2 == 0 && s < 2) ? 0 : 1;
          VELNAR_TRY(c.execute(
              "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral, first_period, "
              "last_proof_period, last_miss_period) VALUES (?, ?, ?, 2, ?, ?, '0', ?, 5, ?)",
              {o, s, "0x" + std::string(64, '0'), status == 0 ? db::Param(nullptr) : db::Param(kHost), status,
               status == 0 ? db::Param(nullptr) : db::Param(3), s == 5 ? db::Param(6) : db::Param(nullptr)}));
        }
      }
      // Each name gets 2,000 events. As kOrders is a multiple of 5, an order sees a single name:
      // order 1 takes e = 0, 1000, 2000 and so on, all PaymentReleased.
      const char* names[] = {"PaymentReleased", "OrderCancelled", "Slashed", "RetrievalOpened", "SlotMatched"};
      for (int e = 0; e < kEvents; ++e) {
        const std::string name = names[e % 5];
        // Block e + 1 gives each event its own position, since log index and hash are the same for
        // all. Timestamps fall as blocks rise. The one JSON body carries the fields for all five
        // names.
        VELNAR_TRY(c.execute(
            "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
            "VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?)",
            {e + 1, "0x" + std::string(64, 'c'), name, 1 + e % kOrders, kMe, kHost,
             R"({"amount":"12","refund":"3","amount_to_owner":"4","refund_to_owner":"1","kind":1,"collateral":"9"})",
             static_cast<std::int64_t>(kNow) - e}));
      }
      VELNAR_TRY(c.execute("COMMIT"));
      return {};
    }));
    if (!timing || !filled) {
      std::abort();
    }
  }
};

Env& env() {
  // Built by the first benchmark that asks, before its timed loop, then shared by the rest. It is
  // never deleted, so the node and its thread last until the process exits.
  static Env* shared = new Env();  // kept for the whole program
  return *shared;
}

void BM_Kpis(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto r = e.call(api::views::kpis(e.node));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Kpis)->Unit(benchmark::kMillisecond);

// The index reads of kpis alone: price, orders, each order's slots, the two event reads, hosted slots.
Task<std::size_t> kpis_reads(std::shared_ptr<app::Node> node) {
  std::size_t rows = 0;
  auto price = co_await node->market->market_price_with_source();
  std::string owner = kMe;
  auto orders = co_await node->chain_sync->orders_by_owner(std::move(owner));
  for (const auto& o : *orders) {
    // One read per order, so 1,000 separate awaits: this is where a change in the cost of a single
    // read shows most.
    auto slots = co_await node->chain_sync->slots(static_cast<std::uint64_t>(o.order_id));
    rows += slots->size();
  }
  std::optional<std::string> any;
  std::optional<std::string> party = kMe;
  // party is passed as a copy because the next read needs it again and moves it.
  auto all = co_await node->chain_sync->events(std::move(any), party, 0, 10000);
  std::optional<std::string> name = std::string("PaymentReleased");
  auto paid = co_await node->chain_sync->events(std::move(name), std::move(party), 0, 10000);
  std::string provider = kMe;
  // Seeded slots name kHost or nobody as provider, so none of them matches kMe here.
  auto hosted = co_await node->chain_sync->slots_of_provider(std::move(provider));
  co_return rows + all->size() + paid->size() + hosted->size() + (price ? 1 : 0);
}
void BM_KpisBareReads(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    // Goes through the same call() as BM_Kpis, so both carry the same thread hand-over and their
    // difference is the view's own work.
    benchmark::DoNotOptimize(e.call(kpis_reads(e.node)));
  }
}
BENCHMARK(BM_KpisBareReads)->Unit(benchmark::kMillisecond);

void BM_RenterFiles(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto r = e.call(api::views::renter_files(e.node, std::optional<std::string>()));
    if (!r || r->size() != kOrders) {
      state.SkipWithError("renter_files failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenterFiles)->Unit(benchmark::kMillisecond);

// The index reads of renter_files alone: events, pending uploads, the file list, each file's slots and order.
Task<std::size_t> renter_files_reads(std::shared_ptr<app::Node> node) {
  std::size_t rows = 0;
  std::optional<std::string> any;
  std::optional<std::string> party = kMe;
  auto events = co_await node->chain_sync->events(std::move(any), std::move(party), 0, 10000);
  std::optional<std::string> search;
  auto pending = co_await node->orders()->list_pending_uploads(std::move(search));
  auto files = co_await node->orders()->list_files();
  for (const auto& f : *files) {
    // Two reads per file, 2,000 awaits over the seeded list, where kpis_reads makes one per order.
    auto slots = co_await node->chain_sync->slots(static_cast<std::uint64_t>(f.order_id));
    auto order = co_await node->chain_sync->order(static_cast<std::uint64_t>(f.order_id));
    // The order read yields an optional inside its result; a file whose order is absent adds only
    // its slots.
    rows += slots->size() + (*order ? 1 : 0);
  }
  co_return rows + events->size() + pending->size();
}
void BM_RenterFilesBareReads(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.call(renter_files_reads(e.node)));
  }
}
BENCHMARK(BM_RenterFilesBareReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
