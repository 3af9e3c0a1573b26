/*
 * Tests the timing cell, the contract list, the slot reading and the caches of ProofService over
 * scripted ports. The fixture builds the service on a test proof table with fixed shards and
 * receipts, a scripted chain and a manual clock, and keeps pointers to these so that a test can
 * change the inputs between calls. Periods last one second from time 0 and the clock starts at
 * 1000, so the current period is 1000 unless a test sets another timing or time. Single calls run
 * to their end through db_.run, while race starts several readers at once and holds the chain's
 * answer back.
 */
#include "node/features/proofs/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/testing/proof_db.hpp"
#include "node/features/proofs/testing/scripted_proof_chain.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::proofs {
namespace {

using testing::FixedReceipts;
using testing::FixedShards;
using testing::ProofDb;
using testing::ScriptedProofChain;

using testing::kOwner;
constexpr core::U128 kU128Max = core::kU128Max;

class ProofServiceTest : public ::testing::Test {
 protected:
  ProofServiceTest()
      : chain_(std::make_shared<ScriptedProofChain>()),
        shards_(std::make_shared<FixedShards>()),
        receipts_(std::make_shared<FixedReceipts>()),
        clock_(std::make_shared<clock::testing::ManualClock>(1000)),
        service_(build(db_.pool(), shards_, receipts_, chain_, std::make_shared<prover::MockProver>(), clock_)) {
    // One-second periods from 0: the current period is the clock's time.
    chain_->timings = {Timing{0, 1, 0}};
  }

  // A schedule of ten checks at 100, 110 up to 190, ending before 200. Each accepted check pays
  // 10000, of which the host gets 9000; tests change single fields from here.
  static HostedShard shard(std::uint64_t order_id, std::string state) {
    HostedShard s;
    s.order_id = order_id;
    s.slot = 0;
    s.owner = kOwner;
    s.size = 1000;
    s.state = std::move(state);
    s.price = 5;
    s.duration = 100;
    s.step = 10;
    s.checks = 10;
    s.per_check = 10000;
    // Differs from the 99 that slot() sets, so the collateral in a result tells whether it came
    // from storage or from the chain.
    s.collateral = 77;
    s.first_period = 100;
    return s;
  }

  // With the defaults of 0 the slot has neither a first period nor a miss, so the stored first
  // period applies.
  static ChainSlot slot(offers::SlotStatus status, std::uint64_t first = 0, std::uint64_t last_miss = 0) {
    ChainSlot s;
    s.status = status;
    s.first_period = first;
    s.last_miss_period = last_miss;
    s.collateral = 99;
    return s;
  }

  // Relies on finish creating the row when there is none, so no start is needed first.
  void accept(std::uint64_t period, std::uint64_t step = 10) {
    auto r = db_.run(repo::finish(db_.pool(), kOwner, period, step, ProofState::Accepted, std::nullopt,
                                  std::nullopt, std::nullopt, 1));
    ASSERT_TRUE(r) << r.error().display();
  }

  Result<std::vector<HostedContract>> list() { return db_.run(service_.list_contracts()); }

  HostedContract only(HostedShard s) {
    shards_->shards = std::vector<HostedShard>{std::move(s)};
    auto r = list();
    EXPECT_TRUE(r) << r.error().display();
    if (!r || r->size() != 1) {
      // ADD_FAILURE is used because ASSERT macros return without a value and do not compile in a
      // function that returns one. The caller gets an empty contract and the test goes on, already
      // failed.
      ADD_FAILURE() << "expected one contract";
      return {};
    }
    return r->front();
  }

  // Declared before service_ because members are initialised in this order and the service takes
  // the pool and the ports; on destruction the service's handle goes first.
  ProofDb db_;
  std::shared_ptr<ScriptedProofChain> chain_;
  std::shared_ptr<FixedShards> shards_;
  std::shared_ptr<FixedReceipts> receipts_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  ProofService service_;
};

// Takes the service by value, so the coroutine frame owns a handle. The two pointers must stay
// valid until `done` has been raised.
Task<void> read_timing(ProofService service, Result<Timing>* out, int* done) {
  *out = co_await service.timing();
  ++*done;
}

// Starts `n` racing first readers, holds the chain read until they all wait,
// then lets it answer. Returns what each reader got.
std::vector<Result<Timing>> race(ProofService service, ScriptedProofChain& chain, int n, int* reads_while_held) {
  // Filled with an error in advance, so a reader that never ran shows up as a failure. The full
  // size is fixed here because the readers keep pointers to the elements.
  std::vector<Result<Timing>> out(static_cast<std::size_t>(n), AppError::chain("not run"));
  // Captures nothing: parameters are copied into the coroutine frame, whereas captures would stay
  // in the lambda object.
  auto body = [](ProofService svc, ScriptedProofChain* c, int count, std::vector<Result<Timing>>* results,
                 int* held) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Must come before the readers are started, or the first read could finish before the others
    // arrive.
    c->close_gate(ex);
    int done = 0;
    for (int i = 0; i < count; ++i) {
      boost::asio::co_spawn(ex, read_timing(svc, &(*results)[static_cast<std::size_t>(i)], &done),
                            boost::asio::detached);
    }
    // Gives the readers time to reach the gate or the permit; the number of chain reads noted next
    // is the one made while all of them wait.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    *held = c->timing_reads;
    c->open_gate();
    // The readers are detached and write to `done` in this frame and to the caller's results, so
    // this coroutine may not end before they have all finished.
    while (done < count) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    // The gate's timer must go before the io_context it was made on.
    c->gate.reset();
  };
  db::testing::run_blocking(body(std::move(service), &chain, n, &out, reads_while_held));
  return out;
}

TEST_F(ProofServiceTest, RacingFirstReadersShareOneChainRead) {
  chain_->timings = {Timing{5, 60, 30}};
  int held = 0;
  const auto results = race(service_, *chain_, 8, &held);
  // Seven of the eight readers were waiting for the permit while one stood at the gate.
  EXPECT_EQ(held, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (Timing{5, 60, 30}));
  }
  // Held for the rest of the service's life, also by its copies.
  const ProofService copy = service_;
  EXPECT_EQ(*db_.run(copy.timing()), (Timing{5, 60, 30}));
  // Still one read, after eight readers and a further call through a copy.
  EXPECT_EQ(chain_->timing_reads, 1);
}

TEST_F(ProofServiceTest, AFailedTimingReadIsNotKept) {
  // One entry answers each read: the first two readers fail, the third succeeds and fills the
  // cell, the fourth takes the value from there.
  chain_->timings = {AppError::chain("down"), AppError::chain("down"), Timing{0, 60, 30}};
  int held = 0;
  const auto results = race(service_, *chain_, 4, &held);
  EXPECT_EQ(held, 1);
  int failed = 0;
  for (const auto& r : results) {
    failed += r ? 0 : 1;
  }
  // The first reader gets the failure, the next one reads again, and so on.
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(chain_->timing_reads, 3);
  EXPECT_EQ(*db_.run(service_.timing()), (Timing{0, 60, 30}));
  // The last call added no read, so a success after failures is kept like any other.
  EXPECT_EQ(chain_->timing_reads, 3);
}

TEST_F(ProofServiceTest, CurrentPeriodFollowsTheClockAndStaysAbsentWithoutTiming) {
  // The failure answers the first call. The second call reads again and gets a timing that starts
  // at 400, which a clock at 399 has not reached.
  chain_->timings = {AppError::chain("down"), Timing{400, 60, 30}};
  EXPECT_EQ(db_.run(service_.current_period()), std::nullopt);
  clock_->set(399);
  EXPECT_EQ(db_.run(service_.current_period()), std::nullopt);
  // 479 seconds after the start is the last second of period 7, since 7 * 60 + 59 = 479; one
  // second later would be period 8.
  clock_->set(400 + 60 * 7 + 59);
  EXPECT_EQ(db_.run(service_.current_period()), 7u);
}

TEST_F(ProofServiceTest, ListsMatchingMatchedAndReleasedShardsInStorageOrder) {
  HostedShard received = shard(1, "received");
  HostedShard matching = shard(2, "matching");
  HostedShard rejected = shard(3, "rejected");
  HostedShard released = shard(4, "released");
  released.error = std::string(kReleaseTerminated);
  HostedShard matched = shard(5, "matched");
  // The skipped states stand between the listed ones, so the result shows both the filter and the
  // kept order: 2, 4, 5.
  shards_->shards = std::vector<HostedShard>{received, matching, rejected, released, matched};
  chain_->slots[{2, 0}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Open));
  chain_->slots[{5, 0}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Matched, 150));
  auto r = list();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].order_id, 2u);
  EXPECT_EQ((*r)[0].status, "open");
  EXPECT_EQ((*r)[1].order_id, 4u);
  EXPECT_EQ((*r)[2].order_id, 5u);
  // The released shard is not read from the chain.
  EXPECT_EQ(chain_->slot_reads, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{2, 0}, {5, 0}}));
  const HostedContract& gone = (*r)[1];
  // Without a chain view there is no status, and the next two values are the stored 77 and 100.
  EXPECT_EQ(gone.status, std::nullopt);
  EXPECT_EQ(gone.collateral, "77");
  EXPECT_EQ(gone.first_period, 100u);
  EXPECT_EQ(gone.health, ContractHealth::Terminated);
  const HostedContract& live = (*r)[2];
  EXPECT_EQ(live.state, "matched");
  EXPECT_EQ(live.price, "5");
  EXPECT_EQ(live.collateral, "99");
  // The chain's first period of 150 takes precedence over the stored 100.
  EXPECT_EQ(live.first_period, 150u);
  EXPECT_EQ(live.health, ContractHealth::Active);
}

TEST_F(ProofServiceTest, HealthFollowsTheChainTheMissesAndTheReleaseReason) {
  struct Case {
    std::string name;
    std::string state;
    // Three layers: empty means nothing is scripted for the slot, an error is a failed read, and
    // the inner optional is the slot itself.
    std::optional<Result<std::optional<ChainSlot>>> chain;
    std::optional<std::string> error;
    ContractHealth health;
  };
  using offers::SlotStatus;
  const auto view = [](ChainSlot s) { return std::optional<Result<std::optional<ChainSlot>>>(std::optional(s)); };
  // At period 1000 with step 10 the miss window is 100 periods, which puts its edge between a miss
  // at 901 and one at 900. The first case also carries an unrelated error, to show that the
  // chain's status decides alone.
  const std::vector<Case> cases = {
      {"terminated on chain", "matched", view(slot(SlotStatus::Terminated)), "something else",
       ContractHealth::Terminated},
      {"missed at 901", "matched", view(slot(SlotStatus::Matched, 100, 901)), std::nullopt, ContractHealth::MissedOnce},
      {"missed at 900", "matched", view(slot(SlotStatus::Matched, 100, 900)), std::nullopt, ContractHealth::Active},
      {"missed in the future", "matched", view(slot(SlotStatus::Matched, 100, 5000)), std::nullopt,
       ContractHealth::MissedOnce},
      {"last miss 0", "matched", view(slot(SlotStatus::Matched, 100, 0)), std::nullopt, ContractHealth::Active},
      {"last miss none", "matched", view(slot(SlotStatus::Matched, 100, UINT64_MAX)), std::nullopt,
       ContractHealth::Active},
      {"released as terminated", "released", std::nullopt, std::string(kReleaseTerminated),
       ContractHealth::Terminated},
      {"released as expired", "released", std::nullopt, std::string(kReleaseExpired), ContractHealth::Active},
      {"failed chain read, terminated reason", "matching",
       std::optional<Result<std::optional<ChainSlot>>>(AppError::chain("down")), std::string(kReleaseTerminated),
       ContractHealth::Terminated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the slot of the case before, so that cases without a chain entry really have none.
    chain_->slots.clear();
    if (c.chain) {
      chain_->slots[{1, 0}] = *c.chain;
    }
    HostedShard s = shard(1, c.state);
    s.error = c.error;
    const HostedContract got = only(s);
    EXPECT_EQ(got.health, c.health);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST_F(ProofServiceTest, AMissCountsForTenChecksOfTheStep) {
  // Step 4, last miss at period 100: missed once up to period 139.
  chain_->slots[{1, 0}] = std::optional(slot(offers::SlotStatus::Matched, 100, 100));
  HostedShard s = shard(1, "matched");
  // The window is 10 * 4 = 40 periods: at 139 the miss is 39 periods old and counts, at 140 it is
  // 40 old and no longer does.
  s.step = 4;
  for (const auto& [now, health] : std::vector<std::pair<std::uint64_t, ContractHealth>>{
           {139, ContractHealth::MissedOnce}, {140, ContractHealth::Active}}) {
    SCOPED_TRACE(now);
    clock_->set(now);
    EXPECT_EQ(only(s).health, health);
  }
}

TEST_F(ProofServiceTest, AFailedSlotReadLeavesTheEntryWithoutAChainView) {
  // The error must not reach the caller: the entry stays in the list with the stored collateral
  // and first period.
  chain_->slots[{1, 0}] = AppError::chain("down");
  const HostedContract got = only(shard(1, "matched"));
  EXPECT_EQ(got.status, std::nullopt);
  EXPECT_EQ(got.collateral, "77");
  EXPECT_EQ(got.first_period, 100u);
  // A slot that does not exist on chain, likewise.
  chain_->slots.clear();
  EXPECT_EQ(only(shard(1, "matched")).status, std::nullopt);
}

TEST_F(ProofServiceTest, EarnsTheHostsPartOfEachAcceptedCheckAsTheMarketPaysIt) {
  accept(100);
  accept(110);
  accept(200);  // past the tenth check (190)
  accept(105);  // not a check period
  // The market keeps floor(10 %) of each payment for the reward pool.
  const core::U128 max_share = kU128Max - kU128Max / 10;
  struct Case {
    core::U128 per_check;
    std::string earned;
  };
  // Two checks count, 100 and 110, so each expected value is twice the host's part: 10000 leaves
  // 9000 and gives 18000. For the largest payment, twice nine tenths would pass the maximum, so
  // the result stays at it.
  const std::vector<Case> cases = {
      {10000, "18000"},
      {0, "0"},
      {1, "2"},   // the least payment goes to the host whole
      {3, "6"},
      {19, "36"},  // 19 - 1 per check
      {kU128Max, core::u128_to_decimal(kU128Max)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earned);
    HostedShard s = shard(1, "released");
    s.per_check = c.per_check;
    EXPECT_EQ(only(s).earned, c.earned);
  }
  // A single check of the largest payment still fits, so the host's exact part shows here; with
  // 10001 checks the product saturates.
  EXPECT_EQ(earned(kU128Max, 1), max_share);
  EXPECT_EQ(earned(kU128Max, 10001), kU128Max);
}

TEST_F(ProofServiceTest, EarningsOfThreeAndOfFiveAcceptedChecks) {
  for (std::uint64_t p : {100, 110, 120}) {
    accept(p);
  }
  // Neither of these two rows counts, so three accepted checks remain.
  accept(90);       // before the first period
  accept(130, 5);   // another step
  HostedShard s = shard(1, "matched");
  s.per_check = 1000;
  // 1000 per check leaves the host 900, and 3 * 900 = 2700.
  EXPECT_EQ(only(s).earned, "2700");
  accept(130);
  accept(140);
  s.per_check = 3;  // the pool's tenth of 3 rounds down to 0
  // Five checks now count, 100 to 140, and each pays the full 3, which makes 15.
  EXPECT_EQ(only(s).earned, "15");
}

TEST_F(ProofServiceTest, ShowsTheSpeedPointsOfTheLatestCheckOrTheOneBefore) {
  // Checks at 100, 110, … 190; at period 1000 the latest is 190.
  receipts_->receipts[{kOwner, 180, 10}] = BestReceipt{33, {}};
  EXPECT_EQ(only(shard(1, "released")).speed_points, 33u);
  // Now both checks have a receipt, and the latest one is used rather than the higher or the
  // older.
  receipts_->receipts[{kOwner, 190, 10}] = BestReceipt{44, {}};
  EXPECT_EQ(only(shard(1, "released")).speed_points, 44u);
  // The check before the first is never asked for.
  receipts_->reads.clear();
  HostedShard fresh = shard(1, "released");
  // The first check is the current period itself, so the only lookup is for 1000 and 990 is left
  // out.
  fresh.first_period = 1000;
  EXPECT_EQ(only(fresh).speed_points, 0u);
  EXPECT_EQ(receipts_->reads, (decltype(receipts_->reads){{kOwner, 1000, 10}}));
  // Before the first check there is no latest check to ask about.
  receipts_->reads.clear();
  fresh.first_period = 1001;
  EXPECT_EQ(only(fresh).speed_points, 0u);
  EXPECT_TRUE(receipts_->reads.empty());
}

TEST_F(ProofServiceTest, WithoutACurrentPeriodNoPointsAndNoRecentMiss) {
  chain_->timings = {AppError::chain("down")};
  accept(100);
  receipts_->receipts[{kOwner, 190, 10}] = BestReceipt{44, {}};
  // A miss at 999 would be recent at period 1000, but without a current period the rule cannot
  // apply. The first period of 0 makes the list use the stored 100.
  chain_->slots[{1, 0}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Matched, 0, 999));
  const HostedContract got = only(shard(1, "matched"));
  EXPECT_EQ(got.speed_points, 0u);
  EXPECT_EQ(got.health, ContractHealth::Active);
  // Counting accepted proofs needs only the schedule, not the current period, so the one check at
  // 100 still earns 9000.
  EXPECT_EQ(got.earned, "9000");
  EXPECT_TRUE(receipts_->reads.empty());
}

TEST_F(ProofServiceTest, AStoredStepOfZeroCountsAsOne) {
  accept(100, 1);
  accept(101, 1);
  HostedShard s = shard(1, "released");
  s.step = 0;
  s.first_period = 100;
  // With a step of 1 the 2000 checks run from 100 to 2099, so the latest check at period 1000 is
  // 1000 itself.
  s.checks = 2000;
  const HostedContract got = only(s);
  // The list shows the stored 0, while the earnings and the receipt lookup below work with a step
  // of 1.
  EXPECT_EQ(got.step, 0u);
  EXPECT_EQ(got.earned, "18000");
  EXPECT_EQ(receipts_->reads.front(), (std::tuple<std::string, std::uint64_t, std::uint64_t>{kOwner, 1000, 1}));
}

TEST_F(ProofServiceTest, AScheduleEndingPastTheLargestStoredPeriodCountsNoProofs) {
  accept(100);
  HostedShard far = shard(1, "released");
  far.first_period = 9223372036854775800ull;  // its schedule ends past the largest stored number
  // An ordinary shard is listed beside the extreme one, to show that it keeps its earnings of 9000
  // and that the call succeeds.
  shards_->shards = std::vector<HostedShard>{shard(2, "released"), far};
  auto r = list();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].earned, "9000");
  EXPECT_EQ((*r)[1].earned, "0");
  EXPECT_EQ((*r)[1].first_period, 9223372036854775800ull);
}

TEST_F(ProofServiceTest, AFailedCountReceiptOrShardListFailsTheWholeList) {
  shards_->shards = std::vector<HostedShard>{shard(2, "released")};
  // The latest check is 190, so a receipt is looked up after the count has succeeded, and its
  // error replaces the whole list.
  receipts_->failure = AppError::storage("disk");
  auto r = list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::storage("disk"));

  shards_->shards = AppError::storage("no list");
  r = list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::storage("no list"));
}

TEST_F(ProofServiceTest, ReadsTheLatestFirstPeriodOfTheOrdersOtherSlots) {
  chain_->slots[{7, 0}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Matched, 50));
  chain_->slots[{7, 1}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Matched, 999));  // own: not read
  chain_->slots[{7, 2}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Matched, 70));
  // The own first period is 60 and the own slot is 1. The highest of 60, 50 and 70 is 70; reading
  // the own slot would have given 999.
  auto latest = db_.run(service_.read_latest_first(7, 60, 1000, 1));
  ASSERT_TRUE(latest) << latest.error().display();
  EXPECT_EQ(*latest, 70u);
  // Slot 3 is not scripted, and its absence is what ends the loop.
  EXPECT_EQ(chain_->slot_reads, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{7, 0}, {7, 2}, {7, 3}}));
  EXPECT_EQ(service_.order_first(7), (OrderFirst{1000, 70}));

  // Slots that are not matched do not count; the own first period may be the latest.
  chain_->slots[{7, 2}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Withdrawn, 900));
  EXPECT_EQ(*db_.run(service_.read_latest_first(7, 60, 1001, 1)), 60u);
  // The cached value fell from 70 to 60: a new reading replaces the old one even when it is lower.
  EXPECT_EQ(service_.order_first(7), (OrderFirst{1001, 60}));

  // A failed read returns its error and leaves the cache alone.
  chain_->slots[{7, 2}] = AppError::chain("down");
  EXPECT_EQ(db_.run(service_.read_latest_first(7, 60, 1002, 1)).error(), AppError::chain("down"));
  // The entry still has period 1001, not 1002, although slot 0 had been read before slot 2 failed.
  EXPECT_EQ(service_.order_first(7), (OrderFirst{1001, 60}));
  EXPECT_EQ(service_.order_first(8), std::nullopt);
}

TEST_F(ProofServiceTest, ReadsAtMostTheFirst1024Slots) {
  // More slots than the bound, so the loop is stopped by its limit and not by an absent slot.
  for (std::uint32_t i = 0; i < 1100; ++i) {
    chain_->slots[{9, i}] = std::optional<ChainSlot>(slot(offers::SlotStatus::Matched, i));
  }
  // The own slot 5000 lies outside the range, so none is skipped and 1024 reads are made. Each
  // first period equals its slot's index, so 1023 names the last slot read.
  EXPECT_EQ(*db_.run(service_.read_latest_first(9, 0, 1, 5000)), 1023u);
  EXPECT_EQ(chain_->slot_reads.size(), 1024u);
}

TEST_F(ProofServiceTest, KeepsTheCycleCaches) {
  EXPECT_TRUE(service_.mark_withdraw_attempt("withdraw_collateral:7:1:1000"));
  // The same mark a second time returns false, which tells the caller that the attempt was made
  // before.
  EXPECT_FALSE(service_.mark_withdraw_attempt("withdraw_collateral:7:1:1000"));
  EXPECT_EQ(service_.settled_check(7, 2), std::nullopt);
  service_.set_settled_check(7, 2, 150);
  // Asked through a copy of the service, which sees the value because both handles share one
  // record.
  EXPECT_EQ(ProofService(service_).settled_check(7, 2), 150u);
}

}  // namespace
}  // namespace velnar::node::proofs
