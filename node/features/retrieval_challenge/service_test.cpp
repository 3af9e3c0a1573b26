/*
 * Tests the leaf run and attempt plan as pure functions, then the service against a real database
 * pool, wallet and chain index with a scripted host and a scripted market. A test places an order,
 * scripts the probe's answers or the market's verdicts, runs `check` or `report_overdue`, and
 * compares the outcome with the stored rows and the recorded calls. Time comes from a manual
 * clock, so deadlines pass only when a test moves it. Some overdue rows and chain events are
 * inserted by SQL to set up states directly.
 */
#include "node/features/retrieval_challenge/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/retrieval_challenge/testing/scripted_challenge_chain.hpp"
#include "node/features/retrieval_challenge/testing/scripted_segment_probe.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/db/testing/pool_test.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::retrieval_challenge {
namespace {

using testing::ScriptedChallengeChain;
using testing::ScriptedSegmentProbe;
using Answer = ScriptedSegmentProbe::Answer;

constexpr const char* kWalletKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// The address the wallet gives for `kWalletKey`. It is written in lower case, the form in which
// events are matched to their owner.
constexpr const char* kMe = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr const char* kHost = "0x00000000000000000000000000000000000abc01";
// The manual clock's starting second; the deadlines near 1700000000 below are to be read against
// it.
constexpr std::uint64_t kNow = 1'700'000'000;

TEST(LeafRun, CoversTheShardWithUpToFourLeaves) {
  struct Case {
    std::int64_t leaf_count;
    std::uint64_t random;
    LeafRun want;
  };
  // With 10 leaves the starts are 0 to 6, so random 6 gives 6, 7 wraps to 0 and 13 gives 6 again.
  // Five leaves leave two starts, and the largest random value is odd, which gives 1.
  const Case cases[] = {
      {-5, 12345, {0, 1}}, {0, 99, {0, 1}},  {1, 77, {0, 1}},     {2, 3, {0, 2}},  {3, 8, {0, 3}},
      {10, 0, {0, 4}},     {10, 6, {6, 4}},  {10, 7, {0, 4}},     {10, 13, {6, 4}}, {5, ~0ull, {(~0ull) % 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.leaf_count) + " leaves, random " + std::to_string(c.random));
    EXPECT_EQ(leaf_run(c.leaf_count, c.random), c.want);
  }
  std::set<std::uint64_t> starts;
  // 7919 leaves 2 when divided by 7, so seven successive values of r already reach all seven
  // starts; a start of 7 or more would run past the last leaf.
  for (std::uint64_t r = 0; r < 100; ++r) {
    starts.insert(leaf_run(10, r * 7919).start);
  }
  EXPECT_EQ(starts, (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(AttemptPlan, ShortChecksProbeTwiceAndLongOnesThrice) {
  struct Case {
    std::int64_t step;
    std::uint64_t period;
    AttemptPlan want;
  };
  // 5 x 600 = 3000 s stays below the hour, while 6 x 600 and 12 x 300 hit 3600 exactly and count
  // as long. Steps 0 and -4 act as 1. The last case overflows 64 bits and must still choose the
  // long plan.
  const Case cases[] = {
      {5, 600, {2, std::chrono::seconds(10)}},  {6, 600, {3, std::chrono::seconds(30)}},
      {1, 300, {2, std::chrono::seconds(10)}},  {12, 300, {3, std::chrono::seconds(30)}},
      {0, 600, {2, std::chrono::seconds(10)}},  {-4, 3600, {3, std::chrono::seconds(30)}},
      {3, ~0ull, {3, std::chrono::seconds(30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + " period " + std::to_string(c.period));
    EXPECT_EQ(attempt_plan(c.step, c.period), c.want);
  }
}

// Sets up a node whose wallet owns the orders and one host with an offer. The probe reads from
// `host_`, so a valid answer carries the bytes that `place` stored, with a proof that matches the
// root recorded for the order.
class RetrievalChallengeTest : public db::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    // The low scrypt cost keeps the key import quick in every test.
    wallet_ = wallet::WalletService::build(*pool_, dir_.path(), clock_,
                                           wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    keys_ = keys::build(*pool_, dir_.path(), wallet_);
    // The wallet needs this key before it has an address; without one the deadline pass would
    // adopt nothing.
    ASSERT_TRUE(run(keys_->import_wallet(wallet::ImportWalletDto(kWalletKey, "password1"))).has_value());
    sync_ = chain_sync::build(*pool_, clock_, 0);
    host_ = std::make_shared<transport::testing::MemoryShardServer>();
    probe_ = std::make_shared<ScriptedSegmentProbe>(host_);
    // The offer supplies the endpoint that `check` looks up by provider and hands to the probe.
    exec(std::string("INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, "
                     "auto_match, active, endpoint, posted_at) VALUES ('") +
         kHost + "', '1', 1, 1, 0, 0, 1, 'host-endpoint', 0)");
  }
  // The service holds its own copy of the pool, so it is dropped before the base class takes the
  // database down.
  void TearDown() override {
    probe_->release();
    service_.reset();
    PoolTest::TearDown();
  }

  // A failed query is reported and answers -1, a value no COUNT can give, so the caller's
  // comparison fails as well.
  std::int64_t count(std::string sql) {
    auto r = run(pool_->run([sql](db::Connection& c) -> Result<std::int64_t> {
      VELNAR_TRY_ASSIGN(db::Row row, c.query_one(sql));
      return row.integer(0);
    }));
    EXPECT_TRUE(r.has_value());
    return r.value_or(-1);
  }

  // Pauses are off by default, since a plan would otherwise wait 10 or 30 real seconds between
  // probes. The service is also kept in `service_` for later calls in the same test.
  std::shared_ptr<RetrievalChallengeService> service(ChallengeOptions options = {.retry_pause = false}) {
    service_ = build(*pool_, sync_, chain_, probe_, wallet_, clock_, options);
    return service_;
  }

  // Order `id` of `leaves` leaves in one slot, matched to kHost, which stores
  // the shard; `step` is the order's check step.
  void place(std::uint64_t id, std::size_t leaves, std::uint64_t step = 5, bool matched = true) {
    std::string shard(leaves * 32, '\0');
    for (std::size_t i = 0; i < shard.size(); ++i) {
      // The bytes vary with position and order id, so neighbouring leaves differ and a run read
      // from the wrong place does not simply match. The pattern repeats after 256 bytes, that is
      // every eight leaves.
      shard[i] = static_cast<char>(i * 31 + id);
    }
    host_->store(id, 0, shard);
    chain_sync::NewOrder o;
    o.order_id = id;
    o.owner = kMe;
    o.step = step;
    o.checks = 10;
    o.k = 1;
    // The root comes from the host's own copy of the shard, which is what makes its honest answers
    // verify.
    o.roots = {*host_->root(id, 0)};
    o.leaf_counts = {leaves};
    o.manifest = {1};
    ASSERT_TRUE(run(sync_->record_placed(std::move(o))).has_value());
    if (matched) {
      // Recording an order leaves its slot unmatched, and `check` accepts only matched ones.
      // Setting the columns directly stands for the match on chain.
      exec(std::string("UPDATE chain_slots SET status = 1, first_period = 0, provider = '") + kHost +
           "' WHERE order_id = " + std::to_string(id));
    }
  }

  std::vector<ChallengeRecord> rows() { return run(service_->list()).value(); }

  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(kNow);
  std::shared_ptr<wallet::WalletService> wallet_;
  std::shared_ptr<keys::KeysService> keys_;
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<transport::testing::MemoryShardServer> host_;
  std::shared_ptr<ScriptedSegmentProbe> probe_;
  std::shared_ptr<ScriptedChallengeChain> chain_ = std::make_shared<ScriptedChallengeChain>();
  std::shared_ptr<RetrievalChallengeService> service_;
};

// Step 5 gives a plan of two attempts. The first fails and the second is valid, so the third
// scripted answer must stay unused.
TEST_F(RetrievalChallengeTest, AValidAnswerAtTheSecondAttemptEndsTheCheckWithoutAChallenge) {
  place(1, 10);
  probe_->script({Answer::Error, Answer::Valid, Answer::Valid});
  Result<ChallengeOut> out = run(service()->check(1, 0));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->outcome, kAnsweredOffchain);
  EXPECT_EQ(out->challenge_id, std::nullopt);
  EXPECT_EQ(out->leaf_count, 4u);
  // Four leaves out of ten can start at 6 at the latest.
  EXPECT_LE(out->leaf_start, 6u);
  const auto calls = probe_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.peer, "host-endpoint");
    EXPECT_EQ(c.start, out->leaf_start);  // the same run every attempt
    EXPECT_EQ(c.count, 4u);
    // The imported wallet can sign, so the permit is sent with each attempt.
    EXPECT_TRUE(c.permit);
  }
  // Neither the market nor the table may be touched when the host has answered.
  EXPECT_TRUE(chain_->opened().empty());
  EXPECT_TRUE(rows().empty());
}

// Short data, a wrong proof and an error must count as the same kind of failure, and the number of
// probes must follow each order's own step.
TEST_F(RetrievalChallengeTest, AFailedHostGetsAChallengeAfterThePlansAttempts) {
  place(1, 10, 5);   // 600 s x 5: two attempts
  place(2, 10, 6);   // 600 s x 6: three attempts
  place(3, 3, 5);
  // The slot row stays, so the check still runs; 1 x 600 s gives the short plan of two attempts.
  exec("DELETE FROM chain_orders WHERE order_id = 3");  // no order row: step 1
  struct Case {
    std::uint64_t order;
    std::vector<Answer> answers;
    std::size_t attempts;
  };
  const Case cases[] = {
      {1, {Answer::ShortData, Answer::WrongProof}, 2},
      {2, {Answer::Error, Answer::WrongProof, Answer::ShortData}, 3},
      {3, {Answer::Error, Answer::Error}, 2},
  };
  service();
  for (const Case& c : cases) {
    SCOPED_TRACE("order " + std::to_string(c.order));
    // The probe records calls across all cases, so each case counts from here.
    const std::size_t before = probe_->calls().size();
    // Probes beyond the scripted answers would be valid. One attempt too many would therefore end
    // as answered off chain instead of opened.
    probe_->script(c.answers, Answer::Valid);
    Result<ChallengeOut> out = run(service_->check(c.order, 0));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->outcome, kOpened);
    EXPECT_EQ(probe_->calls().size() - before, c.attempts);
    ASSERT_FALSE(chain_->opened().empty());
    const auto opened = chain_->opened().back();
    EXPECT_EQ(opened.order, c.order);
    // The challenge must name the same leaves that were probed and returned to the caller.
    EXPECT_EQ(opened.start, out->leaf_start);
    EXPECT_EQ(opened.count, out->leaf_count);
    const auto listed = rows();
    auto row = std::find_if(listed.begin(), listed.end(), [&](const ChallengeRecord& r) {
      return out->challenge_id && r.challenge_id == static_cast<std::int64_t>(*out->challenge_id);
    });
    ASSERT_NE(row, listed.end());
    EXPECT_EQ(row->order_id, static_cast<std::int64_t>(c.order));
    EXPECT_EQ(row->state, "open");
    EXPECT_EQ(row->deadline, static_cast<std::int64_t>(chain_->deadline_after_open));
    EXPECT_EQ(row->updated_at, static_cast<std::int64_t>(kNow));
    EXPECT_EQ(row->leaf_start, static_cast<std::int64_t>(out->leaf_start));
    EXPECT_EQ(row->leaf_count, static_cast<std::int64_t>(out->leaf_count));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM retrieval_challenges WHERE role = 'owner'"), 3);
  EXPECT_EQ(rows()[0].leaf_count, 3);  // order 3 has three leaves: all of them
}

TEST_F(RetrievalChallengeTest, AHostWithoutOfferOrThatStaysSilentIsChallenged) {
  place(1, 1);
  // Without an offer the endpoint is empty, and the check must still go through to a challenge.
  exec("DELETE FROM chain_offers");
  probe_->script({}, Answer::Silent);
  // The short timeout ends each of the two silent probes after 100 ms instead of the default 15 s.
  Result<ChallengeOut> out = run(service({.retry_pause = false, .probe_timeout = std::chrono::milliseconds(100)})->check(1, 0));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->outcome, kOpened);
  EXPECT_EQ(out->leaf_start, 0u);
  EXPECT_EQ(out->leaf_count, 1u);
  ASSERT_EQ(probe_->calls().size(), 2u);
  EXPECT_EQ(probe_->calls()[0].peer, "");
}

// Covers the ways a check ends without opening anything: a cooldown, another refusal by the
// market, and a slot that cannot be checked at all.
TEST_F(RetrievalChallengeTest, RefusalsAndMissingSlotsWriteNothing) {
  place(1, 10);
  place(2, 10, 5, false);  // open slot
  // No answers are scripted here. The cases that reach the market rely on the probe failing by
  // itself, as a valid answer would end the check before `open`.
  service();
  struct Case {
    const char* name;
    std::uint64_t order;
    std::uint32_t slot;
    std::optional<AppError> open_error;
    std::optional<AppError> want;  // none: outcome cooldown
    bool probed;
  };
  const Case cases[] = {
      {"cooldown, lower case", 1, 0, AppError::chain("execution reverted: cooldown"), std::nullopt, true},
      {"cooldown, mixed case", 1, 0, AppError::chain("execution reverted: CoolDown active"), std::nullopt, true},
      {"cooldown, upper case", 1, 0, AppError::rule(ErrorCode::Conflict, "COOLDOWN"), std::nullopt, true},
      {"another refusal", 1, 0, AppError::chain("execution reverted: not owner"),
       AppError::chain("execution reverted: not owner"), true},
      {"unmatched slot", 2, 0, std::nullopt, AppError::not_found(std::string(kSlotNotMatched)), false},
      {"no such slot", 1, 3, std::nullopt, AppError::not_found(std::string(kSlotNotMatched)), false},
      {"no such order", 9, 0, std::nullopt, AppError::not_found(std::string(kSlotNotMatched)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = probe_->calls().size();
    {
      // The market's script is changed under its own mutex, as the chain double is shared with the
      // service.
      std::lock_guard lock(chain_->mutex);
      chain_->open_error = c.open_error;
    }
    Result<ChallengeOut> out = run(service_->check(c.order, c.slot));
    if (c.want) {
      ASSERT_FALSE(out.has_value());
      // A refusal that does not name a cooldown reaches the caller unchanged, with its kind and
      // text.
      EXPECT_EQ(out.error(), *c.want);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().display();
      EXPECT_EQ(out->outcome, kCooldown);
      EXPECT_EQ(out->challenge_id, std::nullopt);
      EXPECT_EQ(out->leaf_count, 4u);
    }
    // Slots that are unmatched or unknown must be turned away before the host is contacted.
    EXPECT_EQ(probe_->calls().size() > before, c.probed);
  }
  EXPECT_TRUE(chain_->opened().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(RetrievalChallengeTest, AnOpenedChallengeKeepsItsRowWhenTheReadBackFailsAndIsSettledLater) {
  place(1, 10);
  // Lets `open` succeed and makes the one read after it fail, which leaves the row with deadline
  // 0.
  chain_->failing_reads = 1;
  Result<ChallengeOut> out = run(service()->check(1, 0));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->outcome, kOpened);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].deadline, 0);
  EXPECT_EQ(rows()[0].state, "open");

  // The next pass reads the deadline (still ahead): filled, not reported.
  chain_->deadline_after_open = 0;
  // The row is picked up because 0 lies before now. The market's deadline is 3600 s after the
  // start, so at 60 s it is stored and the row stays open.
  clock_->set(kNow + 60);
  Result<std::uint64_t> first = run(service_->report_overdue());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(rows()[0].deadline, 1'700'003'600);
  EXPECT_EQ(rows()[0].state, "open");
  EXPECT_TRUE(chain_->reports().empty());

  // One second past the deadline, the first moment at which the strict comparison lets the row be
  // judged.
  clock_->set(1'700'003'601);
  Result<std::uint64_t> second = run(service_->report_overdue());
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(rows()[0].state, "missed");
  EXPECT_EQ(chain_->reports(), std::vector<std::uint64_t>{*out->challenge_id});
}

TEST_F(RetrievalChallengeTest, TheDeadlinePassAdoptsIndexedChallengesOfTheWalletsOrdersOnly) {
  place(1, 10);
  // A challenge mined for the wallet's order, and one where the wallet is
  // only the host; neither has a row.
  exec(std::string("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                   "VALUES (5, 0, '0x01', 'RetrievalOpened', 1, '") +
       kMe + "', '" + kHost +
       "', '{\"challenge_id\":41,\"slot\":0,\"leaf_start\":2,\"leaf_count\":4,\"deadline\":1700000500,"
       "\"refund\":\"50000\"}', 1)");
  exec(std::string("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
                   "VALUES (6, 0, '0x02', 'RetrievalOpened', 8, '0x00000000000000000000000000000000000000aa', '") +
       kMe + "', '{\"challenge_id\":42,\"slot\":0,\"leaf_start\":0,\"leaf_count\":1,\"deadline\":1700000500}', 1)");
  // The adopted deadline is 500 s ahead, so this pass writes the row and then finds nothing
  // overdue.
  Result<std::uint64_t> early = run(service()->report_overdue());
  ASSERT_TRUE(early.has_value()) << early.error().display();
  EXPECT_EQ(*early, 0u);
  EXPECT_EQ(chain_->calls(), 0);  // adopted, not yet due
  ASSERT_EQ(rows().size(), 1u);
  // The leaf run and deadline come from the event's data, the order id from its column, and the
  // last field is the time of adoption.
  EXPECT_EQ(rows()[0], (ChallengeRecord{41, 1, 0, 2, 4, 1'700'000'500, "open", static_cast<std::int64_t>(kNow)}));

  clock_->set(1'700'000'501);
  Result<std::uint64_t> due = run(service_->report_overdue());
  ASSERT_TRUE(due.has_value()) << due.error().display();
  EXPECT_EQ(*due, 1u);
  EXPECT_EQ(rows()[0].state, "missed");
  // A settled row is never adopted again.
  EXPECT_EQ(run(service_->report_overdue()).value(), 0u);
  // The event is still in the index and is read again by each pass; the insert that ignores
  // existing rows keeps the settled state.
  EXPECT_EQ(rows()[0].state, "missed");
}

TEST_F(RetrievalChallengeTest, ReportOverdueSettlesByTheMarketsVerdictAndStopsAtTheFirstError) {
  service();
  // Nothing overdue: a deadline equal to now is not yet past.
  exec("INSERT INTO retrieval_challenges VALUES (1, 1, 0, 'owner', 0, 1, 1700000000, 'open', 5)");
  // This row and the next are long past their deadline but must be passed over: one belongs to the
  // provider role, the other is already answered.
  exec("INSERT INTO retrieval_challenges VALUES (2, 1, 0, 'provider', 0, 1, 10, 'open', 5)");
  exec("INSERT INTO retrieval_challenges VALUES (3, 1, 0, 'owner', 0, 1, 10, 'answered', 5)");
  EXPECT_EQ(run(service_->report_overdue()).value(), 0u);
  EXPECT_EQ(chain_->calls(), 0);

  exec("INSERT INTO retrieval_challenges VALUES (10, 1, 0, 'owner', 0, 1, 100, 'open', 5)");
  exec("INSERT INTO retrieval_challenges VALUES (11, 1, 0, 'owner', 0, 1, 100, 'open', 5)");
  exec("INSERT INTO retrieval_challenges VALUES (12, 1, 0, 'owner', 0, 1, 100, 'open', 5)");
  // The three verdicts in turn: answered, already missed, and none yet. Only the last leads to a
  // report, hence the count of 1 and the single id 12.
  chain_->challenges[10] = ChallengeState{100, 1};
  chain_->challenges[11] = ChallengeState{100, 2};
  chain_->challenges[12] = ChallengeState{100, 0};
  EXPECT_EQ(run(service_->report_overdue()).value(), 1u);
  auto state_of = [this](std::int64_t id) {
    for (const ChallengeRecord& r : rows()) {
      if (r.challenge_id == id) {
        return r.state;
      }
    }
    return std::string("absent");
  };
  EXPECT_EQ(state_of(10), "answered");
  EXPECT_EQ(state_of(11), "missed");
  EXPECT_EQ(state_of(12), "missed");
  // Its deadline equals the clock, so it is left open although other rows are settled in the same
  // pass.
  EXPECT_EQ(state_of(1), "open");
  EXPECT_EQ(chain_->reports(), std::vector<std::uint64_t>{12});

  // The chain failing mid-pass: the first row settled, the error answered,
  // the rest left for the next pass.
  exec("INSERT INTO retrieval_challenges VALUES (20, 1, 0, 'owner', 0, 1, 100, 'open', 5)");
  exec("INSERT INTO retrieval_challenges VALUES (21, 1, 0, 'owner', 0, 1, 100, 'open', 5)");
  chain_->challenges[20] = ChallengeState{100, 1};
  // One more read may succeed. It goes to challenge 20, and the read for 21 then fails.
  chain_->reads_before_failure = chain_->reads() + 1;
  Result<std::uint64_t> failed = run(service_->report_overdue());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Chain);
  // Settled rows are not rolled back when a later one fails.
  EXPECT_EQ(state_of(20), "answered");
  EXPECT_EQ(state_of(21), "open");
}

TEST_F(RetrievalChallengeTest, OverlappingPassesReportAMissOnce) {
  service();
  exec("INSERT INTO retrieval_challenges VALUES (5, 1, 0, 'owner', 0, 1, 100, 'open', 5)");
  chain_->challenges[5] = ChallengeState{100, 0};
  // The delay holds the first pass inside its report while the second one is started. Without the
  // lock both would have read the row as open and reported it.
  chain_->report_delay = std::chrono::milliseconds(200);
  auto both = [](std::shared_ptr<RetrievalChallengeService> s)
      -> Task<std::tuple<Result<std::uint64_t>, Result<std::uint64_t>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = s->report_overdue();
    auto b = s->report_overdue();
    // Both passes run at once and are awaited together.
    co_return co_await (std::move(a) && std::move(b));
  };
  auto [a, b] = run(both(service_));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  // Either pass may come first, so only the sum is fixed: one reports the miss and the other finds
  // nothing open.
  EXPECT_EQ(*a + *b, 1u);
  EXPECT_EQ(chain_->reports().size(), 1u);
}

// The rows are given in the table's column order: id, order, slot, role, start, count, deadline,
// state, time of update.
TEST_F(RetrievalChallengeTest, ListAnswersTheOwnersRowsHighestIdFirst) {
  service();
  EXPECT_TRUE(rows().empty());
  exec("INSERT INTO retrieval_challenges VALUES (3, 1, 0, 'owner', 0, 1, 10, 'open', 5)");
  exec("INSERT INTO retrieval_challenges VALUES (9, 2, 1, 'owner', 4, 4, 20, 'missed', 6)");
  // The highest id belongs to the provider role, so it would come first if the list did not filter
  // by role.
  exec("INSERT INTO retrieval_challenges VALUES (12, 2, 1, 'provider', 4, 4, 20, 'open', 6)");
  const auto listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (ChallengeRecord{9, 2, 1, 4, 4, 20, "missed", 6}));
  EXPECT_EQ(listed[1], (ChallengeRecord{3, 1, 0, 0, 1, 10, "open", 5}));
}

}  // namespace
}  // namespace velnar::node::retrieval_challenge
