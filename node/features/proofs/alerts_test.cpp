/*
 * Runs ProofService::alerts against a test database, a scripted chain, a fixed shard list and a
 * manual clock. Each test plants proof records and shards, sets the clock, and compares the alerts
 * that come back. The fixture's one-second periods from 0 make the clock's time equal the period
 * number, which suits the age rules; late_setup switches to longer periods with a window for the
 * late-risk rules. Timing and shards must be in place before the call, since one alerts() call
 * reads them all.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/testing/proof_db.hpp"
#include "node/features/proofs/testing/scripted_proof_chain.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/integrations/prover/mock_prover.hpp"

namespace velnar::node::proofs {
namespace {

using testing::FixedReceipts;
using testing::FixedShards;
using testing::ProofDb;
using testing::ScriptedProofChain;

using testing::kOwner;
// Late risks come out of a set ordered by owner text, so the sharing test below needs this to sort
// after kOwner.
const std::string kOther = "0x00000000000000000000000000000000000000bb";

class ProofAlertsTest : public ::testing::Test {
 protected:
  ProofAlertsTest()
      : chain_(std::make_shared<ScriptedProofChain>()),
        shards_(std::make_shared<FixedShards>()),
        clock_(std::make_shared<clock::testing::ManualClock>(1000)),
        service_(build(db_.pool(), shards_, std::make_shared<FixedReceipts>(), chain_,
                       std::make_shared<prover::MockProver>(), clock_)) {
    // One-second periods from 0: the current period is the clock's time.
    chain_->timings = {Timing{0, 1, 0}};
  }

  // Returns void because ASSERT_TRUE needs it; a failed write ends only this helper, and the test
  // body goes on. The default `at` of 7 matters only where a test compares the alert's time.
  void record(const std::string& owner, std::uint64_t period, std::uint64_t step, ProofState state,
              std::optional<std::string> error = std::nullopt, std::uint64_t at = 7) {
    auto r = db_.run(repo::finish(db_.pool(), owner, period, step, state, std::nullopt, std::nullopt,
                                  std::move(error), at));
    ASSERT_TRUE(r) << r.error().display();
  }

  // The schedule has checks at periods 5 to 14: first period 5, step 1, ten checks. The 55 comes
  // back as the `at` of a slashed alert.
  static HostedShard shard(std::uint64_t order_id, std::uint32_t slot, std::string state,
                           std::optional<std::string> error = std::nullopt) {
    HostedShard s;
    s.order_id = order_id;
    s.slot = slot;
    s.owner = kOwner;
    s.state = std::move(state);
    s.step = 1;
    s.checks = 10;
    s.first_period = 5;
    s.error = std::move(error);
    s.updated_at = 55;
    return s;
  }

  // A failed call is reported here and gives an empty list, so a test that expects no alerts
  // cannot pass on an error.
  std::vector<Alert> alerts() {
    auto r = db_.run(service_.alerts());
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<Alert>{};
  }

  // Checks at periods 5, 6, … of 100-second periods from 1000, with a
  // 40-second window: check 7 opens at 1700, is at risk from 1720, closes at 1740.
  void late_setup() {
    chain_->timings = {Timing{1000, 100, 40}};
    shards_->shards = std::vector<HostedShard>{shard(1, 0, "matched")};
  }

  // Members are built in this order, and service_ takes the pool and the shared fakes, so it must
  // stay last. It is then also destroyed first, before the database.
  ProofDb db_;
  std::shared_ptr<ScriptedProofChain> chain_;
  std::shared_ptr<FixedShards> shards_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  ProofService service_;
};

TEST_F(ProofAlertsTest, AFailedProofStaysAnAlertForTenChecksOfItsSchedule) {
  struct Case {
    std::uint64_t step;
    std::uint64_t current;
    bool alert;
  };
  // The age is current minus 100 and must stay below ten times the step. Step 5 gives a limit of
  // 50: at 149 the age is 49 and alerts, at 150 it is 50 and does not. Step 0 counts as 1, so its
  // limit is 10.
  const std::vector<Case> cases = {
      {1, 100, true},  {1, 109, true}, {1, 110, false}, {5, 149, true}, {5, 150, false},
      {0, 109, true},  {0, 110, false}, {4, 139, true}, {4, 140, false}, {1, 50, true},  // a later period is age 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << c.step << " at " << c.current);
    // Without this, the records of earlier cases would add alerts of their own.
    db_.plant("DELETE FROM proofs");
    record(kOwner, 100, c.step, ProofState::Failed);
    clock_->set(c.current);
    const std::vector<Alert> got = alerts();
    ASSERT_EQ(got.size(), c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_EQ(got[0].kind, AlertKind::ProofMissed);
      EXPECT_EQ(got[0].period, 100u);
      EXPECT_EQ(got[0].step, c.step);
    }
  }
}

TEST_F(ProofAlertsTest, OnlyFailuresWithinTheLookBackAreRead) {
  // Ten checks of step 1000 would span 10000 periods; the look-back is 8640.
  record(kOwner, 100, 1000, ProofState::Failed);
  // 8740 - 8640 = 100, so the read still starts at the record's own period. One period later it
  // starts at 101 and misses the row, although an age of 8641 is well under the 10000 the step
  // would allow.
  clock_->set(8740);
  EXPECT_EQ(alerts().size(), 1u);
  clock_->set(8741);
  EXPECT_TRUE(alerts().empty());
}

TEST_F(ProofAlertsTest, AMissedProofCarriesItsRecordsErrorOwnerAndTime) {
  // Without an error text the alert falls back to the fixed message, spelled out below so that a
  // change of wording shows up here.
  record(kOwner, 100, 1, ProofState::Failed, std::nullopt, 40);
  record(kOther, 100, 1, ProofState::Failed, "prover crashed", 41);
  record(kOwner, 101, 1, ProofState::Accepted);
  record(kOwner, 102, 1, ProofState::Proving);
  clock_->set(103);
  const std::vector<Alert> got = alerts();
  ASSERT_EQ(got.size(), 2u);
  Alert first;
  first.kind = AlertKind::ProofMissed;
  first.period = 100;
  first.step = 1;
  first.owner = kOwner;
  first.message = "The periodic proof failed.";
  first.at = 40;
  // Comparing the whole record also checks that order_id and deadline stay unset for this kind.
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1].owner, kOther);
  EXPECT_EQ(got[1].message, "prover crashed");
  EXPECT_EQ(got[1].at, 41u);
}

TEST_F(ProofAlertsTest, ATerminatedReleaseGivesOneSlashedAlertPerSlot) {
  const std::string terminated(kReleaseTerminated);
  // The size counts UTF-8 bytes, not letters. Health compares this text byte for byte, so a change
  // in its length should fail here first.
  ASSERT_EQ(terminated.size(), 60u);
  // Only order 42 qualifies: 43 was released for another reason, 44 has no error text, and 45 has
  // the text but is still matched. The checks of 45 ended at period 14, long before the clock's
  // 1000, so it gives no late risk either.
  shards_->shards = std::vector<HostedShard>{
      shard(42, 1, "released", terminated), shard(42, 0, "released", terminated),
      shard(43, 0, "released", std::string(kReleaseExpired)), shard(44, 0, "released"),
      shard(45, 0, "matched", terminated),
  };
  const std::vector<Alert> got = alerts();
  ASSERT_EQ(got.size(), 2u);
  Alert want;
  want.kind = AlertKind::Slashed;
  want.order_id = 42;
  want.step = 1;
  want.owner = kOwner;
  want.message = "The contract was terminated after a second missed proof.";
  want.at = 55;
  EXPECT_EQ(got[0], want);
  // An alert has no slot field, so the two slots of one order give equal entries.
  EXPECT_EQ(got[1], want);
}

TEST_F(ProofAlertsTest, AnOpenCheckWithoutAProofWarnsFromTheMiddleOfItsWindowToItsEnd) {
  late_setup();
  struct Case {
    std::uint64_t now;
    bool alert;
  };
  // The start is inclusive and the end is not: 1000 + 7 * 100 + 40 / 2 = 1720 warns, 1740 does
  // not. At 1699 the period is still 6, whose window closed at 1640.
  const std::vector<Case> cases = {{1699, false}, {1700, false}, {1719, false}, {1720, true},
                                   {1739, true},  {1740, false}, {1750, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    clock_->set(c.now);
    const std::vector<Alert> got = alerts();
    ASSERT_EQ(got.size(), c.alert ? 1u : 0u);
    if (c.alert) {
      Alert want;
      want.kind = AlertKind::ProofLateRisk;
      want.period = 7;
      want.step = 1;
      want.owner = kOwner;
      want.deadline = 1740;
      want.message = "The proof for this check is not ready yet and the submission window closes soon.";
      want.at = 1720;
      EXPECT_EQ(got[0], want);
    }
  }
}

TEST_F(ProofAlertsTest, ALateRiskNeedsTheCheckUnprovenOrStillProving) {
  late_setup();
  clock_->set(1730);
  struct Case {
    ProofState state;
    bool alert;
  };
  const std::vector<Case> cases = {{ProofState::Proving, true},
                                   {ProofState::Submitted, false},
                                   {ProofState::Accepted, false},
                                   {ProofState::Failed, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(proof_state_text(c.state));
    db_.plant("DELETE FROM proofs");
    record(kOwner, 7, 1, c.state);
    // Only late risks are counted, because the Failed case also gives a missed-proof alert for the
    // same record.
    std::size_t late = 0;
    for (const Alert& a : alerts()) {
      late += a.kind == AlertKind::ProofLateRisk ? 1 : 0;
    }
    EXPECT_EQ(late, c.alert ? 1u : 0u);
  }
}

TEST_F(ProofAlertsTest, ShardsOfOneOwnerSharingACheckGiveOneLateRisk) {
  late_setup();
  HostedShard other = shard(9, 0, "matched");
  other.owner = kOther;
  HostedShard unscheduled = shard(10, 0, "matched");
  unscheduled.first_period.reset();
  HostedShard no_step = shard(11, 0, "matched");
  no_step.step = 0;
  HostedShard later = shard(12, 0, "matched");
  later.first_period = 8;
  // The first three shards share (kOwner, 7, 1) and collapse into one entry. The last three must
  // add nothing: one has no first period, one has step 0, and one starts at period 8 while 1725
  // lies in period 7.
  shards_->shards = std::vector<HostedShard>{shard(3, 0, "matched"), shard(1, 0, "matched"), shard(2, 1, "matched"),
                                             other, unscheduled, no_step, later};
  clock_->set(1725);
  const std::vector<Alert> got = alerts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].owner, kOwner);
  EXPECT_EQ(got[1].owner, kOther);
}

TEST_F(ProofAlertsTest, GroupsComeMissedThenSlashedThenLateRisk) {
  late_setup();
  // Appends to the list late_setup stored, so late_setup has to run first.
  shards_->shards->push_back(shard(42, 0, "released", std::string(kReleaseTerminated)));
  // Check 6 failed one period ago and is still recent, while check 7 has no record and is past the
  // middle of its window, so one call gives both kinds.
  record(kOwner, 6, 1, ProofState::Failed);
  clock_->set(1725);
  const std::vector<Alert> got = alerts();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, AlertKind::ProofMissed);
  EXPECT_EQ(got[1].kind, AlertKind::Slashed);
  EXPECT_EQ(got[2].kind, AlertKind::ProofLateRisk);
}

TEST_F(ProofAlertsTest, WithoutTimingOrBeforeGenesisOnlyTheLateRisksGo) {
  const auto setup = [this] {
    shards_->shards = std::vector<HostedShard>{shard(1, 0, "matched"),
                                               shard(42, 0, "released", std::string(kReleaseTerminated))};
    // Old enough to be out of any age limit: only kept while no period is known.
    record(kOwner, 0, 1, ProofState::Failed);
  };
  // A chain error does not fail the call: with no current period the failures are read from period
  // 0 and kept whatever their age.
  chain_->timings = {AppError::chain("node down")};
  setup();
  clock_->set(1725);
  std::vector<Alert> got = alerts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, AlertKind::ProofMissed);
  EXPECT_EQ(got[1].kind, AlertKind::Slashed);

  // Genesis at 5000 lies after the clock's 1725, so timing is known but no period has begun. The
  // records and shards from setup() are still in place.
  chain_->timings = {Timing{5000, 100, 40}};
  got = alerts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, AlertKind::ProofMissed);
  EXPECT_EQ(got[1].kind, AlertKind::Slashed);
}

TEST_F(ProofAlertsTest, AFailedShardOrProofReadFailsTheCall) {
  shards_->shards = AppError::storage("no list");
  auto r = db_.run(service_.alerts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::storage("no list"));

  // The shard list is readable again, so only the proof row can fail the second call.
  shards_->shards = std::vector<HostedShard>{};
  // Planted as SQL because ProofState has no value for 'lost'; parse_proof_state turns it into an
  // error. One such row fails the whole read.
  db_.plant("INSERT INTO proofs (owner, period, step, state, slots, receipt_points, attempts, updated_at) "
            "VALUES ('" + kOwner + "', 1, 1, 'lost', 0, 0, 0, 0)");
  r = db_.run(service_.alerts());
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace velnar::node::proofs
