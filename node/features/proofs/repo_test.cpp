/*
 * Drives the proofs repository through a test database and checks what a later read gives back.
 * The fixture's helpers wrap get, start and finish for one owner and usually step 10, so a test
 * reads as a run of state changes followed by a comparison of the whole record. Rows that need
 * unusual values are planted as raw SQL, which goes around the repository's own checks. The last
 * test touches no database and covers the text form of the states.
 */
#include "node/features/proofs/repo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/features/proofs/testing/proof_db.hpp"

namespace velnar::node::proofs {
namespace {

using testing::ProofDb;

using testing::kOwner;
// 2^63, one more than the largest signed 64-bit value, so it is the smallest number that to_i64
// refuses.
constexpr std::uint64_t kTooLarge = 9223372036854775808ull;

class ProofRepoTest : public ::testing::Test {
 protected:
  // A failed read is reported here and then looks like an absent row, so a caller that expects
  // nullopt still fails on a database error.
  std::optional<ProofRecord> get(std::uint64_t period, std::uint64_t step = 10) {
    auto r = db_.run(repo::get(db_.pool(), kOwner, period, step));
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }
  // The ASSERT returns from this helper only; the calling test is marked failed but goes on with
  // its next line.
  void start(std::uint64_t period, std::uint64_t slots, std::uint64_t points, std::uint64_t at) {
    auto r = db_.run(repo::start(db_.pool(), kOwner, period, 10, slots, points, at));
    ASSERT_TRUE(r) << r.error().display();
  }
  void finish(std::uint64_t period, ProofState state, std::optional<std::uint64_t> ms,
              std::optional<std::string> tx, std::optional<std::string> error, std::uint64_t at) {
    auto r = db_.run(repo::finish(db_.pool(), kOwner, period, 10, state, ms, tx, error, at));
    ASSERT_TRUE(r) << r.error().display();
  }

  ProofDb db_;
};

TEST_F(ProofRepoTest, FinishWithoutARowCreatesOne) {
  // With no start before it, the new row has 0 slots, 0 points and 0 attempts: only start counts
  // an attempt.
  finish(100, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt, 7);
  EXPECT_EQ(get(100), (ProofRecord{kOwner, 100, 10, ProofState::Accepted, std::nullopt, std::nullopt, std::nullopt,
                                   0, 0, 0, 7}));
  // The step is part of the key, so the row for step 10 is not found under step 5.
  EXPECT_EQ(get(100, 5), std::nullopt);
}

TEST_F(ProofRepoTest, AnAttemptsLifeKeepsTimeAndHash) {
  start(100, 3, 40, 1);
  EXPECT_EQ(get(100), (ProofRecord{kOwner, 100, 10, ProofState::Proving, std::nullopt, std::nullopt, std::nullopt, 3,
                                   40, 1, 1}));
  finish(100, ProofState::Submitted, 1500, std::nullopt, std::nullopt, 2);
  finish(100, ProofState::Accepted, 1500, "0xt1", std::nullopt, 3);
  // A later state change without time or hash keeps both; no error clears one.
  finish(100, ProofState::Failed, std::nullopt, std::nullopt, "Proof generation failed: x", 4);
  EXPECT_EQ(get(100)->error, "Proof generation failed: x");
  finish(100, ProofState::Failed, std::nullopt, std::nullopt, std::nullopt, 5);
  // Slots 3, points 40 and attempt 1 still come from the single start; the four finish calls
  // changed only state, time, hash, error and the update time.
  EXPECT_EQ(get(100), (ProofRecord{kOwner, 100, 10, ProofState::Failed, 1500, "0xt1", std::nullopt, 3, 40, 1, 5}));
}

TEST_F(ProofRepoTest, StartingAgainCountsTheAttempt) {
  start(100, 3, 40, 1);
  finish(100, ProofState::Submitted, 900, std::nullopt, std::nullopt, 2);
  finish(100, ProofState::Failed, std::nullopt, "0xt0", "boom", 3);
  // Restarting replaces slots and points and clears "boom", but the 900 ms and the hash of the
  // first attempt stay.
  start(100, 4, 41, 4);
  ASSERT_EQ(get(100)->attempts, 2u);
  finish(100, ProofState::Failed, std::nullopt, std::nullopt, "boom again", 5);
  start(100, 5, 42, 6);
  // Three starts make 3 attempts. 900 and "0xt0" survive because no later finish gave a new value
  // for either.
  EXPECT_EQ(get(100), (ProofRecord{kOwner, 100, 10, ProofState::Proving, 900, "0xt0", std::nullopt, 5, 42, 3, 6}));
}

TEST_F(ProofRepoTest, ReadsRefuseUnknownStatesAndClampNegativeNumbers) {
  // A stored prove_ms of -5 reads as 0, not as absent: clamping changes the number but keeps the
  // fact that there is one.
  db_.plant("INSERT INTO proofs (owner, period, step, state, prove_ms, slots, receipt_points, attempts, updated_at) "
            "VALUES ('" + kOwner + "', 100, 10, 'accepted', -5, -1, -2, -3, -4)");
  EXPECT_EQ(get(100), (ProofRecord{kOwner, 100, 10, ProofState::Accepted, 0, std::nullopt, std::nullopt, 0, 0, 0, 0}));
  // State texts are matched by exact case. Period 90 puts this row below the bound of the
  // since(95) call further down.
  db_.plant("INSERT INTO proofs (owner, period, step, state) VALUES ('" + kOwner + "', 90, 10, 'Accepted')");
  auto got = db_.run(repo::get(db_.pool(), kOwner, 90, 10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::storage("Unknown proof state: Accepted."));
  // One row that does not decode fails the whole list; it is not skipped.
  auto listed = db_.run(repo::list(db_.pool(), 10));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), AppError::storage("Unknown proof state: Accepted."));
  // This succeeds because only the row of period 100 is selected, so the unreadable one at 90 is
  // never decoded.
  auto later = db_.run(repo::since(db_.pool(), 95));
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->size(), 1u);
  auto all = db_.run(repo::since(db_.pool(), 0));
  ASSERT_FALSE(all);
  // A column of the wrong type fails with the database layer's error.
  db_.plant("UPDATE proofs SET slots = 'many' WHERE period = 100");
  auto typed = db_.run(repo::get(db_.pool(), kOwner, 100, 10));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().kind(), AppError::Kind::Db);
}

TEST_F(ProofRepoTest, ListsInTheirOrders) {
  // Inserted in an order that matches neither expected result, so the sorting has to come from the
  // queries.
  for (const auto& [owner, period, step] : std::vector<std::tuple<std::string, int, int>>{
           {"0xb", 100, 10}, {"0xa", 100, 20}, {"0xa", 100, 10}, {"0xa", 90, 10}, {"0xa", 110, 10}}) {
    auto r = db_.run(repo::start(db_.pool(), owner, period, step, 1, 0, 1));
    ASSERT_TRUE(r);
  }
  auto newest = db_.run(repo::list(db_.pool(), 4));
  ASSERT_TRUE(newest);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> keys;
  for (const ProofRecord& r : *newest) {
    keys.emplace_back(r.owner, r.period, r.step);
  }
  // The limit of 4 drops period 90, the oldest. Within period 100 the owner and then the step
  // still rise, although the periods fall.
  EXPECT_EQ(keys, (decltype(keys){{"0xa", 110, 10}, {"0xa", 100, 10}, {"0xa", 100, 20}, {"0xb", 100, 10}}));
  // The bound is inclusive: the rows of period 100 are returned and the one of period 90 is not.
  auto from = db_.run(repo::since(db_.pool(), 100));
  ASSERT_TRUE(from);
  keys.clear();
  for (const ProofRecord& r : *from) {
    keys.emplace_back(r.owner, r.period, r.step);
  }
  EXPECT_EQ(keys, (decltype(keys){{"0xa", 100, 10}, {"0xa", 100, 20}, {"0xb", 100, 10}, {"0xa", 110, 10}}));
}

TEST_F(ProofRepoTest, CountsAcceptedChecksOfTheSchedule) {
  auto plant = [&](std::string owner, int period, int step, std::string state) {
    db_.plant("INSERT INTO proofs (owner, period, step, state) VALUES ('" + owner + "', " + std::to_string(period) +
              ", " + std::to_string(step) + ", '" + state + "')");
  };
  // Counting from 100 in steps of 10 below 130 takes 100, 110 and 120; 105 is off the schedule and
  // 130 is the excluded end.
  for (int period : {100, 105, 110, 120, 130}) {
    plant(kOwner, period, 10, "accepted");
  }
  // These four must not count: one lies before the first check, one has another step, one is only
  // submitted (and off the schedule), one belongs to another owner.
  plant(kOwner, 90, 10, "accepted");
  plant(kOwner, 100, 5, "accepted");
  plant(kOwner, 115, 10, "submitted");
  plant("0xother", 110, 10, "accepted");
  auto n = db_.run(repo::count_accepted(db_.pool(), kOwner, 100, 10, 130));
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3);
  // A step of 0 gives a count of 0, not an error.
  auto none = db_.run(repo::count_accepted(db_.pool(), kOwner, 100, 0, 130));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(ProofRepoTest, RefusesNumbersTooLargeBeforeTouchingTheDatabase) {
  const AppError too_large = AppError::invalid("The number is too large.");
  EXPECT_EQ(db_.run(repo::get(db_.pool(), kOwner, kTooLarge, 1)).error(), too_large);
  EXPECT_EQ(db_.run(repo::start(db_.pool(), kOwner, 1, 1, 1, kTooLarge, 1)).error(), too_large);
  EXPECT_EQ(db_.run(repo::finish(db_.pool(), kOwner, 1, 1, ProofState::Accepted, kTooLarge, std::nullopt,
                                 std::nullopt, 1))
                .error(),
            too_large);
  EXPECT_EQ(db_.run(repo::count_accepted(db_.pool(), kOwner, 1, 1, kTooLarge)).error(), too_large);
  // The refused start and finish both named period 1, step 1; finding no row shows that the
  // numbers were checked before any write.
  EXPECT_EQ(get(1, 1), std::nullopt);
  EXPECT_EQ(*repo::to_i64(kTooLarge - 1), INT64_MAX);
}

TEST(ProofStateText, ParsesExactlyTheFourTexts) {
  for (ProofState s : {ProofState::Proving, ProofState::Submitted, ProofState::Accepted, ProofState::Failed}) {
    EXPECT_EQ(*parse_proof_state(proof_state_text(s)), s);
  }
  // Near misses: wrong case, a trailing space, no text at all and an unknown word. Nothing is
  // trimmed or folded before matching.
  for (const char* bad : {"Accepted", "accepted ", "", "done"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_proof_state(bad).error(), AppError::storage("Unknown proof state: " + std::string(bad) + "."));
  }
}

}  // namespace
}  // namespace velnar::node::proofs
