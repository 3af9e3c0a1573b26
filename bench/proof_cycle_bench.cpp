// bench-libs: velnar_node_proofs velnar_node_proofs_storage velnar_node_storage velnar_node_prover velnar_node_db velnar_node_clock
// An idle proof cycle: tick over 1,000 matched shards of 100 owners with
// nothing due, on a real node.db and an in-process ProofChain that answers at
// once, against the floor it cannot go below (one matched-shard listing and
// one slot read per shard), interleaved in one run. The ratio shows what the
// cycle adds; its caches must keep settlement from reading the chain again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "node/features/proofs/adapters/storage/storage_shards.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/storage/build.hpp"
#include "node/features/storage/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace {

using namespace velnar::node;
using namespace velnar::node::proofs;
using velnar::node::runtime::testing::run_task;
namespace core = velnar::core;

// Orders 1 to 1,000 are dealt round the 100 owners, ten shards each. With a first period of 100
// and a step of 10, the checks fall at 100, 110, 120 and so on.
constexpr std::uint64_t kShards = 1000;
constexpr std::uint64_t kOwners = 100;
constexpr std::uint64_t kFirst = 100;
constexpr std::uint64_t kStep = 10;

// Both me() and the provider of every matched slot return this address, so the chain's slots
// belong to the host that asks.
core::Address host() {
  core::Address a{};
  a.fill(0x11);
  return a;
}

// Every slot matched to this host from kFirst; answers at once.
class InstantChain final : public ProofChain {
 public:
  Task<Result<core::Address>> me() const override { co_return host(); }
  // The fixture's clock value relies on the 60 here: it is written as 125 * 60 + 31.
  Task<Result<Timing>> timing() const override { co_return Timing{0, 60, 30}; }
  Task<Result<core::Bytes32>> period_seed(std::uint64_t) const override { co_return core::Bytes32{}; }
  Task<Result<std::string>> open_period(std::string, std::uint64_t) const override { co_return std::string(); }
  Task<Result<std::vector<DatasetSlot>>> dataset_slots(core::Address, core::Address, std::uint64_t,
                                                       std::uint64_t) const override {
    co_return std::vector<DatasetSlot>{};
  }
  // No proof is ever on record, whichever owner, root or period is asked about.
  Task<Result<bool>> proven(core::Address, core::Address, std::uint64_t, std::uint64_t) const override {
    co_return false;
  }
  Task<Result<std::string>> submit_proof(std::string, core::Address, std::uint64_t, std::uint64_t,
                                         std::vector<std::uint8_t>, std::uint64_t,
                                         std::vector<std::uint8_t>) const override {
    co_return std::string();
  }
  // Mutable because the chain's methods are const. The benchmark reads it before and after a tick
  // and uses the difference.
  mutable std::uint64_t slot_reads = 0;
  // Ignores the order number, so each order looks alike. Only slot 0 is filled, which is the one
  // slot the fixture records per order; other slots give an empty optional, not an error. The
  // count goes up before that test, so such reads are counted too.
  Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t, std::uint32_t slot) const override {
    ++slot_reads;
    if (slot != 0) {
      co_return std::optional<ChainSlot>();
    }
    ChainSlot s;
    s.status = offers::SlotStatus::Matched;
    s.provider = host();
    s.first_period = kFirst;
    co_return s;
  }
  Task<Result<core::U128>> reward_pool(std::uint64_t, std::uint64_t) const override { co_return core::U128{0}; }
  Task<Result<std::string>> settle_rewards(std::string, std::uint64_t, std::uint64_t) const override {
    co_return std::string();
  }
  Task<Result<std::string>> withdraw_collateral(std::string, std::uint64_t, std::uint32_t) const override {
    co_return std::string();
  }
  Task<Result<std::string>> report_missed_proof(std::string, core::Address, core::Address, std::uint64_t,
                                                std::uint64_t) const override {
    co_return std::string();
  }
};

// Forty zero-padded hex digits and the terminator fill the 41 bytes exactly. The + 1 keeps the
// zero address out: order 100 gives 0 + 1, ending in 01, while order 99 gives 100, ending in 64.
std::string owner_of(std::uint64_t i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040llx", static_cast<unsigned long long>(i % kOwners + 1));
  return std::string("0x") + buf;
}

// Members are destroyed in reverse order, so the service goes first and the temporary folder last,
// after the pool and the store that work inside it. The pool and the service are optional because
// the constructor body creates them, once what they depend on is ready.
struct Fixture {
  db::testing::TempDir dir;
  std::shared_ptr<clock::testing::ManualClock> clock = std::make_shared<clock::testing::ManualClock>(0);
  std::optional<db::Pool> pool;
  std::shared_ptr<storage::StorageService> store;
  std::shared_ptr<InstantChain> chain = std::make_shared<InstantChain>();
  std::optional<ProofService> service;

  Fixture() {
    pool.emplace(*db::testing::run_blocking(db::connect(dir.path() / "node.db")));
    store = *storage::build(*pool, dir.path() / "velnar-storage", std::uint64_t{1} << 40, clock);
    for (std::uint64_t order = 1; order <= kShards; ++order) {
      storage::NewShard s;
      s.order_id = order;
      s.slot = 0;
      s.owner = owner_of(order);
      // The cast keeps the low byte, so roots repeat every 256 orders: orders 1 and 257 share one.
      // Shards are told apart by order and slot, the pair that mark_matched takes.
      s.root.fill(static_cast<std::uint8_t>(order));
      s.leaf_count = 2;
      s.size = 64;
      // Only the path goes into the record; this constructor puts no shard file there.
      s.path = store->shard_path(order, 0);
      s.price = 5;
      // The terms agree with each other: 10 checks at a step of 10 span the duration of 100, and
      // 10 checks at 7 each make the collateral of 70.
      s.duration = 100;
      s.step = kStep;
      s.checks = 10;
      s.per_check = 7;
      s.collateral = 70;
      // The shard has to be recorded before it can be marked matched, and || keeps that order. A
      // failure aborts, since a shorter list would make both the tick and the floor look cheaper.
      if (!run_task(store->record(s)) || !run_task(store->mark_matched(order, 0, "0xmatch", kFirst))) {
        std::abort();
      }
    }
    // Checks 100 and 110 have closed; the check of 120 is past its window.
    clock->set(125 * 60 + 31);
    // The service gets the same store and chain objects that the fixture keeps, so slot_reads sees
    // the service's reads and floor_pass lists the same shards.
    service.emplace(build(*pool, shard_source(store), nullptr, chain, std::make_shared<prover::MockProver>(), clock));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The shared pointers are taken by value, so the coroutine frame keeps both objects alive while it
// is suspended. A shard counts as seen only when the read succeeded and the optional inside it
// holds a slot.
Task<std::size_t> floor_pass(std::shared_ptr<storage::StorageService> store, std::shared_ptr<InstantChain> chain) {
  auto listed = co_await store->list_by_state(storage::ShardState::Matched);
  std::size_t seen = 0;
  for (const storage::StoredShard& s : *listed) {
    auto slot = co_await chain->get_slot(s.order_id, s.slot);
    seen += slot && *slot ? 1 : 0;
  }
  co_return seen;
}

void BM_IdleTickAgainstSlotReads(benchmark::State& state) {
  Fixture& f = fixture();
  // The first cycle settles the closed checks and fills the caches.
  auto warm = run_task(f.service->tick());
  // A due check would put proving work into the cycles that follow, and they would no longer be
  // idle.
  if (!warm || warm->due) {
    state.SkipWithError("the warm-up cycle failed or found a due check");
    return;
  }
  double tick_s = 0;
  double floor_s = 0;
  for (auto _ : state) {
    // floor_pass reads the same counter, so the tick's share is taken as a difference before that
    // pass runs.
    const std::uint64_t reads_before = f.chain->slot_reads;
    const auto t0 = std::chrono::steady_clock::now();
    auto report = run_task(f.service->tick());
    const auto t1 = std::chrono::steady_clock::now();
    const std::uint64_t tick_reads = f.chain->slot_reads - reads_before;
    const std::size_t seen = run_task(floor_pass(f.store, f.chain));
    const auto t2 = std::chrono::steady_clock::now();
    // Exactly 1,000 reads means one per shard. A higher count would show the cycle going back to
    // the chain for something its caches should hold, and a lower one that it skipped shards, so
    // the ratio to the floor would not compare like with like.
    if (!report || report->due || seen != kShards || tick_reads != kShards) {
      state.SkipWithError("an idle cycle did something");
      return;
    }
    const double a = std::chrono::duration<double>(t1 - t0).count();
    tick_s += a;
    floor_s += std::chrono::duration<double>(t2 - t1).count();
    // Reports the tick alone as the iteration's time; the floor pass shows up only in the
    // counters.
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  // Mean per iteration in milliseconds: 0.8 s summed over 200 iterations gives 4 ms.
  state.counters["tick_ms"] = tick_s / n * 1e3;
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["ratio"] = floor_s > 0 ? tick_s / floor_s : 0;
}
// UseManualTime makes the library take the value given to SetIterationTime instead of timing the
// loop body, which also holds the floor pass.
BENCHMARK(BM_IdleTickAgainstSlotReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
