// Proving one data owner over a scripted chain, a real node.db and a prover
// whose answers and timing the tests script.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/sampling.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/testing/proof_db.hpp"
#include "node/features/proofs/testing/scripted_proof_chain.hpp"
#include "node/features/proofs/testing/scripted_prover.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::proofs {
namespace {

using testing::FixedReceipts;
using testing::FixedShards;
using testing::ProofDb;
using testing::ScriptedProofChain;
using testing::ScriptedProver;

using testing::kOwner;
// Minute periods from 0 with a 30 s minimum window: step 10 has 30 s.
constexpr Timing kTiming{0, 60, 30};
// The check used by default is period 100 at step 10, so the previous check, whose receipt may be
// attached, is period 90.
constexpr std::uint64_t kPeriod = 100;
constexpr std::uint64_t kStep = 10;

// Dereferences the parse result without a check, so it takes only text that parse_owner accepts.
core::Address address_of(const std::string& text) { return *parse_owner(text); }

// prove() and expected() share this seed; if they differed, the prover's public values could not
// match the ones the tests compute.
core::Bytes32 seed() {
  core::Bytes32 s{};
  s.fill(0x5e);
  return s;
}

// Wires a ProofService to scripted collaborators and a database of its own. A test changes the
// scripts, calls prove() and then looks at the returned value, the stored row and what reached the
// chain or the prover.
class ProveOwnerTest : public ::testing::Test {
 protected:
  // The clock starts at 100 * 60 + 5 = 6005, five seconds into period 100, so by default the
  // submission window is still open.
  ProveOwnerTest()
      : chain_(std::make_shared<ScriptedProofChain>()),
        shards_(std::make_shared<FixedShards>()),
        receipts_(std::make_shared<FixedReceipts>()),
        clock_(std::make_shared<clock::testing::ManualClock>(kPeriod * 60 + 5)),
        prover_(std::make_shared<ScriptedProver>(clock_)),
        service_(build(db_.pool(), shards_, receipts_, chain_, prover_, clock_)) {
    chain_->timings = {kTiming};
    chain_->me_answer = me_;
    me_.fill(0x11);
    chain_->me_answer = me_;
    shards_->shards = std::vector<HostedShard>{shard(7, 1), shard(7, 2)};
    // The chain names slot 2 before slot 1, the reverse of the shard list above, so a proof built
    // in storage order would give another commitment and be noticed.
    chain_->datasets[{address_of(kOwner), kPeriod, kStep}] = {{7, 2}, {7, 1}};
  }

  // Root and leaf count follow from the slot: slot 1 has a root of 0x02 bytes and 5 leaves, slot 2
  // a root of 0x03 bytes and 6 leaves. Being different, they make a swapped or repeated shard
  // visible in the public values.
  static HostedShard shard(std::uint64_t order, std::uint32_t slot, std::string state = "matched") {
    HostedShard s;
    s.order_id = order;
    s.slot = slot;
    s.owner = kOwner;
    s.root.fill(static_cast<std::uint8_t>(slot + 1));
    s.leaf_count = 4 + slot;
    s.path = "/data/" + std::to_string(order) + "/" + std::to_string(slot) + ".shard";
    s.state = std::move(state);
    s.step = kStep;
    s.checks = 10;
    s.first_period = kPeriod;
    return s;
  }

  // Runs the coroutine to its end and returns its result. Only the period varies, so a test that
  // needs an untouched check picks another period.
  Result<std::optional<std::string>> prove(std::uint64_t period = kPeriod) {
    return db_.run(service_.prove_owner(seed(), kOwner, period, kStep, kTiming));
  }
  // A failed read is reported as a test failure and then looks like a missing row, so the caller
  // does not dereference an error.
  std::optional<ProofRecord> record(std::uint64_t period = kPeriod) {
    auto r = db_.run(repo::get(db_.pool(), kOwner, period, kStep));
    EXPECT_OK(r);
    return r ? *r : std::nullopt;
  }
  // Writes the row with plain SQL instead of repo::start, which lets a test choose a state and an
  // attempt count directly. The literal step 10 has to stay equal to kStep, or prove() would not
  // find the row.
  void plant(const std::string& state, int attempts, std::uint64_t period = kPeriod) {
    db_.plant("INSERT INTO proofs (owner, period, step, state, slots, receipt_points, attempts, updated_at) "
              "VALUES ('" + kOwner + "', " + std::to_string(period) + ", 10, '" + state + "', 2, 0, " +
              std::to_string(attempts) + ", 1)");
  }
  // The public values the dataset {7/2, 7/1} must give.
  static core::PublicValues expected() {
    // The commits stand in the order of the chain's dataset, 7/2 and then 7/1, because the service
    // builds its commitment in that order.
    std::vector<core::ShardCommit> commits{{shard(7, 2).root, shard(7, 2).leaf_count},
                                           {shard(7, 1).root, shard(7, 1).leaf_count}};
    return core::public_values(seed(), core::dataset_commitment(commits));
  }

  // Members are initialised in the order declared here: the prover needs the clock, and the
  // service needs the pool and the other collaborators, so service_ stays last. Destruction runs
  // the other way, and the service goes before the database.
  ProofDb db_;
  core::Address me_{};
  std::shared_ptr<ScriptedProofChain> chain_;
  std::shared_ptr<FixedShards> shards_;
  std::shared_ptr<FixedReceipts> receipts_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  std::shared_ptr<ScriptedProver> prover_;
  ProofService service_;
};

TEST(ParseOwner, AcceptsFortyHexDigitsWithAnOptionalPrefix) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A repeated prefix and a leading space are refused here, although decode_hex accepts both. The
  // other refusals are 39 digits, 41 digits, a letter outside hex and empty text.
  const std::vector<Case> cases = {
      {"0x00000000000000000000000000000000000000aA", true},
      {"0X00000000000000000000000000000000000000aa", true},
      {"00000000000000000000000000000000000000aa", true},
      {"0x0x000000000000000000000000000000000000aa", false},
      {"0x00000000000000000000000000000000000000a", false},
      {"0x00000000000000000000000000000000000000aaa", false},
      {"0x00000000000000000000000000000000000000ag", false},
      {" 0x00000000000000000000000000000000000000aa", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<core::Address> a = parse_owner(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      // Forty digits make 20 bytes, so index 19 is the last one; the case ending in "aA" shows
      // that both letter cases are read alike.
      EXPECT_EQ((*a)[19], 0xaa);
      EXPECT_EQ((*a)[0], 0);
    } else {
      EXPECT_EQ(a.error().kind(), AppError::Kind::Storage);
      // The message repeats the text exactly as given, including a leading space or nothing at
      // all.
      EXPECT_EQ(a.error().public_message(), "Invalid data owner address: " + c.text + ".");
    }
  }
}

TEST(DecodeHex, TrimsSpacesAndEveryLeadingLowerCasePrefix) {
  struct Case {
    std::string text;
    // No value marks input that must be refused, while an empty vector marks input that decodes to
    // zero bytes.
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // "  \t0x0x01\n" is first trimmed to "0x0x01", then loses both prefixes and gives the single
  // byte 0x01. Three digits fail because they do not fill whole bytes, and a space between digits
  // fails because only the ends are trimmed.
  const std::vector<Case> cases = {
      {"0xAbcd", std::vector<std::uint8_t>{0xab, 0xcd}},
      {"  \t0x0x01\n", std::vector<std::uint8_t>{0x01}},
      {"", std::vector<std::uint8_t>{}},
      {"0x", std::vector<std::uint8_t>{}},
      {"0X01", std::nullopt},
      {"0x123", std::nullopt},
      {"0x1 2", std::nullopt},
      {"zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = decode_hex(c.text);
    if (c.bytes) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), AppError::Kind::Prover);
      EXPECT_EQ(got.error().public_message(), "The prover returned non-hex output.");
    }
  }
}

TEST_F(ProveOwnerTest, ADoneOrAbandonedCheckReadsNothing) {
  struct Case {
    std::string state;
    int attempts;
    bool tried;
  };
  // The limit is three attempts: a failed row with 3 is given up, one with 2 gets its last try,
  // and an accepted row is left alone whatever its count.
  const std::vector<Case> cases = {{"accepted", 1, false}, {"failed", 3, false}, {"failed", 2, true}};
  std::uint64_t period = kPeriod;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + std::to_string(c.attempts));
    // Each case moves ten periods on, to 110, 120 and 130, so no case meets the row of an earlier
    // one.
    period += kStep;
    clock_->set(period * 60 + 1);
    // The skipped cases get a dataset too; otherwise an empty dataset could explain why nothing
    // was proven.
    chain_->datasets[{address_of(kOwner), period, kStep}] = {{7, 1}};
    plant(c.state, c.attempts, period);
    // The chain and the prover keep counting across cases, so the checks compare against the
    // counts from just before the call.
    const std::size_t calls = chain_->calls();
    const int me_reads = chain_->me_reads;
    const int runs = prover_->runs;
    const auto got = prove(period);
    ASSERT_OK(got);
    EXPECT_EQ(got->has_value(), c.tried);
    if (!c.tried) {
      EXPECT_EQ(chain_->calls(), calls);
      EXPECT_EQ(chain_->me_reads, me_reads);
      EXPECT_EQ(prover_->runs, runs);
    } else {
      EXPECT_EQ(prover_->runs, runs + 1);
      EXPECT_EQ(record(period)->state, ProofState::Accepted);
      // The planted 2 plus the one added by repo::start; repo::finish does not touch the count.
      EXPECT_EQ(record(period)->attempts, 3u);
    }
  }
}

TEST_F(ProveOwnerTest, ProvenOnChainIsRecordedAcceptedWithoutTheProver) {
  chain_->proven_checks.emplace(address_of(kOwner), kPeriod, kStep);
  const auto got = prove();
  ASSERT_OK(got);
  // Success without a transaction hash means that this call submitted nothing.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(prover_->runs, 0);
  const auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, ProofState::Accepted);
  // The row comes from repo::finish alone, whose insert does not name slots, points or attempts,
  // so they stay at zero.
  EXPECT_EQ(rec->slots, 0u);
  EXPECT_EQ(rec->receipt_points, 0u);
  EXPECT_EQ(rec->attempts, 0u);
  // The proven question comes before the dataset is read, which spares that read for a finished
  // check.
  EXPECT_EQ(chain_->dataset_reads, 0);
}

TEST_F(ProveOwnerTest, AnEmptyDatasetWritesNoRecord) {
  chain_->datasets.clear();
  const auto got = prove();
  ASSERT_OK(got);
  EXPECT_FALSE(got->has_value());
  // An owner with nothing to prove returns before the first write, so no failed row appears for
  // it.
  EXPECT_FALSE(record());
  EXPECT_EQ(prover_->runs, 0);
}

TEST_F(ProveOwnerTest, ASlotNotMatchedHereFailsTheOwnerWithoutCountingAnAttempt) {
  // Slot 2 is present but still "matching", and the service asks storage for matched shards only.
  shards_->shards = std::vector<HostedShard>{shard(7, 1), shard(7, 2, "matching")};
  plant("failed", 1);
  const auto got = prove();
  EXPECT_ERR(got, AppError::Kind::Storage);
  EXPECT_EQ(got.error().public_message(), "Shard 7/2 is missing, so the proof cannot be generated.");
  const auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, ProofState::Failed);
  EXPECT_EQ(rec->error, "Shard 7/2 is missing, so the proof cannot be generated.");
  // The shards are gathered before repo::start, so the count stays at the planted 1. A missing
  // shard can therefore be tried again without using up the three attempts.
  EXPECT_EQ(rec->attempts, 1u);
  EXPECT_EQ(prover_->runs, 0);
}

TEST_F(ProveOwnerTest, ThePreviousChecksReceiptIsAttachedOnlyWhenItIsProven) {
  const core::Address owner = address_of(kOwner);
  receipts_->receipts[{kOwner, kPeriod - kStep, kStep}] = BestReceipt{42, {1, 2, 3}};
  // A decoy at period 0. Period 5 is smaller than the step and has no previous check; code that
  // clamped 5 - 10 to 0 would pick up these 9 points.
  receipts_->receipts[{kOwner, 5 - 5, kStep}] = BestReceipt{9, {9}};
  struct Case {
    std::string name;
    std::uint64_t period;
    bool previous_proven;
    std::uint64_t points;
    std::vector<std::uint8_t> signature;
  };
  const std::vector<Case> cases = {
      {"90 proven", kPeriod, true, 42, {1, 2, 3}},
      {"90 not proven", kPeriod, false, 0, {}},
      {"period 5", 5, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases use period 100, and the accepted row left by the first would make the second
    // return early.
    db_.plant("DELETE FROM proofs");
    chain_->sent_proofs.clear();
    chain_->proven_checks.clear();
    chain_->proven_reads.clear();
    if (c.previous_proven) {
      chain_->proven_checks.emplace(owner, c.period - kStep, kStep);
    }
    chain_->datasets[{owner, c.period, kStep}] = {{7, 1}};
    clock_->set(c.period * 60 + 1);
    ASSERT_OK(prove(c.period));
    ASSERT_EQ(chain_->sent_proofs.size(), 1u);
    EXPECT_EQ(chain_->sent_proofs[0].points, c.points);
    EXPECT_EQ(chain_->sent_proofs[0].signature, c.signature);
    // The points stored when the attempt starts must be the ones sent to the chain.
    EXPECT_EQ(record(c.period)->receipt_points, c.points);
    if (c.period < kStep) {
      // Only this check's own question is asked.
      EXPECT_EQ(chain_->proven_reads.size(), 1u);
    }
  }
}

TEST_F(ProveOwnerTest, AFailedReceiptReadFailsBeforeTheAttemptIsCounted) {
  // Without a proven previous check the service would not ask for a receipt, and the scripted
  // failure would not be reached.
  chain_->proven_checks.emplace(address_of(kOwner), kPeriod - kStep, kStep);
  receipts_->failure = AppError::storage("Receipts cannot be read.");
  plant("failed", 2);
  EXPECT_ERR(prove(), AppError::Kind::Storage);
  // Planted one below the limit: had the attempt been counted, the row would stand at 3 and the
  // check would be given up.
  EXPECT_EQ(record()->attempts, 2u);
  EXPECT_EQ(record()->error, "Receipts cannot be read.");
  EXPECT_EQ(prover_->runs, 0);
}

TEST_F(ProveOwnerTest, PublicValuesMustBeTheDatasetsByteForByte) {
  // Neither the seed nor the dataset depends on the period, so this one value serves all the cases
  // below. The prefix is cut off so that each case can add its own.
  const std::string hex = chain::to_hex(expected()).substr(2);
  struct Case {
    std::string name;
    std::string pv;
    bool ok;
  };
  std::string changed = hex;
  // Changes a single hex digit, the eleventh, which lies in the sixth byte; the length stays right
  // and only the comparison of contents can fail.
  changed[10] = changed[10] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"prefixed", "0x" + hex, true},
      {"spaces", "  " + hex + " \n", true},
      {"95 bytes", "0x" + hex.substr(0, 190), false},
      {"97 bytes", "0x" + hex + "00", false},
      {"one byte changed", "0x" + changed, false},
      {"not hex", "0xzz", false},
  };
  std::uint64_t period = kPeriod;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    period += kStep;
    clock_->set(period * 60 + 1);
    chain_->datasets[{address_of(kOwner), period, kStep}] = {{7, 2}, {7, 1}};
    const std::string pv = c.pv;
    // The closure stays in the prover after this iteration, so it holds its own copy of the text.
    prover_->rewrite = [pv](prover::ProofOut& out) { out.public_values = pv; };
    const std::size_t sent = chain_->sent_proofs.size();
    const auto got = prove(period);
    if (c.ok) {
      ASSERT_OK(got);
      EXPECT_EQ(chain_->sent_proofs.size(), sent + 1);
      EXPECT_EQ(record(period)->state, ProofState::Accepted);
      continue;
    }
    EXPECT_ERR(got, AppError::Kind::Prover);
    EXPECT_EQ(chain_->sent_proofs.size(), sent);
    const std::string sentence = c.name == "not hex" ? "The prover returned non-hex output."
                                                     : "The proof's public values do not match the dataset.";
    EXPECT_EQ(got.error().public_message(), sentence);
    const auto rec = record(period);
    EXPECT_EQ(rec->state, ProofState::Failed);
    EXPECT_EQ(rec->error, sentence);
    EXPECT_EQ(rec->attempts, 1u);
    // The time was stored when the answer arrived, and the later failure passes none, which
    // repo::finish takes as keeping the old one.
    EXPECT_TRUE(rec->prove_ms.has_value());
  }
}

TEST_F(ProveOwnerTest, TheWindowClosesAtItsEnd) {
  const std::uint64_t end = window_end(kTiming, kPeriod, kStep);
  // The service refuses at now >= end, so finishing exactly at the end is already late.
  prover_->finish_at = end;
  const auto late = prove();
  EXPECT_ERR(late, AppError::Kind::Prover);
  EXPECT_TRUE(chain_->sent_proofs.empty());
  const auto rec = record();
  ASSERT_TRUE(rec && rec->prove_ms);
  // The duration comes from the monotonic clock, not the manual one, so the sentence is built from
  // the recorded number instead of a fixed one.
  EXPECT_EQ(late.error().public_message(), "Generating the proof took " + std::to_string(*rec->prove_ms) +
                                               " ms and missed the submission window.");
  EXPECT_EQ(rec->state, ProofState::Failed);

  // The next try, finishing a second before the end, is sent.
  clock_->set(kPeriod * 60 + 1);
  prover_->finish_at = end - 1;
  const auto in_time = prove();
  ASSERT_OK(in_time);
  EXPECT_EQ(*in_time, std::optional<std::string>("0xproof"));
  // The late run counted as the first attempt, since the prover had been started; its failed row
  // is below the limit and allows this second one.
  EXPECT_EQ(record()->attempts, 2u);
}

TEST_F(ProveOwnerTest, ASubmissionIsRecordedAndLogged) {
  receipts_->receipts[{kOwner, kPeriod - kStep, kStep}] = BestReceipt{42, {7}};
  chain_->proven_checks.emplace(address_of(kOwner), kPeriod - kStep, kStep);
  // Has to exist before prove() runs in order to catch the event.
  telemetry::LogCapture capture;
  const auto got = prove();
  ASSERT_OK(got);
  EXPECT_EQ(*got, std::optional<std::string>("0xproof"));

  ASSERT_EQ(chain_->sent_proofs.size(), 1u);
  const testing::SentProof& sent = chain_->sent_proofs[0];
  EXPECT_EQ(sent.key, "submit_proof:" + kOwner + ":100:10");
  EXPECT_EQ(sent.owner, address_of(kOwner));
  EXPECT_EQ(sent.period, kPeriod);
  EXPECT_EQ(sent.step, kStep);
  EXPECT_EQ(sent.proof.size(), 32u);
  const core::Hash proof = core::keccak256(expected());
  // The scripted proof is the Keccak-256 hash of the public values, so equality also shows that
  // the prover worked on the right dataset.
  EXPECT_EQ(sent.proof, std::vector<std::uint8_t>(proof.begin(), proof.end()));

  ASSERT_EQ(prover_->inputs.size(), 1u);
  const prover::ProveInput& input = prover_->inputs[0];
  EXPECT_EQ(input.seed, seed());
  ASSERT_EQ(input.slots.size(), 2u);
  // The chain's order again: 7/2 comes first although storage lists 7/1 first.
  EXPECT_EQ(input.slots[0].shard_path, shard(7, 2).path);
  EXPECT_EQ(input.slots[1].leaf_count, shard(7, 1).leaf_count);

  const auto rec = record();
  ASSERT_TRUE(rec && rec->prove_ms);
  EXPECT_EQ(rec->state, ProofState::Accepted);
  EXPECT_EQ(rec->tx_hash, "0xproof");
  EXPECT_EQ(rec->slots, 2u);
  EXPECT_EQ(rec->receipt_points, 42u);
  EXPECT_EQ(rec->attempts, 1u);
  EXPECT_FALSE(rec->error);

  const auto events = capture.events(telemetry::Level::Info, kProofsTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "đã nộp bằng chứng định kỳ");
  EXPECT_EQ(events[0].field("owner"), kOwner);
  EXPECT_EQ(events[0].field("period"), "100");
  EXPECT_EQ(events[0].field("step"), "10");
  EXPECT_EQ(events[0].field("prove_ms"), std::to_string(*rec->prove_ms));
  EXPECT_EQ(events[0].field("slots"), "2");
  EXPECT_EQ(events[0].field("tx"), "0xproof");
}

TEST_F(ProveOwnerTest, FailuresBeforeTheDatasetLeaveNoRecord) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Both failures happen before prove_and_submit, the part whose errors prove_owner writes down. A
  // locked wallet thus leaves no failed row and costs no attempt.
  const std::vector<Case> cases = {
      {"no wallet", [&] { chain_->me_answer = AppError::rule(ErrorCode::Locked, "locked"); }},
      {"proven fails", [&] { chain_->proven_fails.emplace(address_of(kOwner), kPeriod, kStep); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, so that each one meets only its own failure.
    chain_->me_answer = me_;
    chain_->proven_fails.clear();
    c.arrange();
    EXPECT_FALSE(prove().has_value());
    EXPECT_FALSE(record());
  }
}

}  // namespace
}  // namespace velnar::node::proofs
