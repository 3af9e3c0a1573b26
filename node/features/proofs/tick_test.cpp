// The proof cycle and its loop over a scripted chain that counts its calls,
// fixed shards and a real node.db (outbox rows planted where a test needs a
// confirmed write).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/testing/proof_db.hpp"
#include "node/features/proofs/testing/scripted_proof_chain.hpp"
#include "node/features/proofs/testing/scripted_prover.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::proofs {
namespace {

using offers::SlotStatus;
using testing::FixedReceipts;
using testing::FixedShards;
using testing::ProofDb;
using testing::ScriptedProofChain;
using testing::ScriptedProver;

// The leading bytes decide the order of the two owners: kA starts with 0x00 and kB with 0xbb, so
// kA comes first in byte order even where a test lists kB first.
const std::string kA = "0x00000000000000000000000000000000000000aa";
const std::string kB = "0xbb000000000000000000000000000000000000bb";
// Minute periods from 0, a 30 s minimum window (step 10 has 30 s).
constexpr Timing kTickTiming{0, 60, 30};
// A three-check contract from period 100 is checked at 100, 110 and 120 and ends at 130. Check k
// closes 30 seconds into the period of the following check, so check 0 closes at 110 * 60 + 30 =
// 6630.
constexpr std::uint64_t kTickStep = 10;

// Dereferences the parsed owner without a check, so the text must be a well-formed address such as
// kA or kB.
core::Address owner_address(const std::string& text) { return *parse_owner(text); }
core::Bytes32 filled(std::uint8_t b) {
  core::Bytes32 s{};
  s.fill(b);
  return s;
}

// Wires a real proof service to scripted ports which the tests keep shared pointers to, so a test
// can change an answer between two cycles and read back what the service asked or sent. The usual
// order is to script the chain, hold shards, set the clock, tick, then inspect the report and the
// recorded calls.
class TickTest : public ::testing::Test {
 protected:
  // The clock starts at 6001, one second into period 100, which is the default first check of
  // shard().
  TickTest()
      : chain_(std::make_shared<ScriptedProofChain>()),
        shards_(std::make_shared<FixedShards>()),
        receipts_(std::make_shared<FixedReceipts>()),
        clock_(std::make_shared<clock::testing::ManualClock>(100 * 60 + 1)),
        prover_(std::make_shared<ScriptedProver>(clock_)),
        service_(build(db_.pool(), shards_, receipts_, chain_, prover_, clock_)) {
    chain_->timings = {kTickTiming};
    me_.fill(0x11);
    chain_->me_answer = me_;
    // Period 100 alone has a seed from the start, so proofs at the default time need no opening; a
    // test that moves to another check period has to supply one if it wants a proof.
    chain_->seeds[100] = filled(0x5e);
  }

  // A matched shard of `owner` whose contract runs checks first, first + 10, …
  static HostedShard shard(std::uint64_t order, std::uint32_t slot, std::string owner,
                           std::optional<std::uint64_t> first = 100, std::uint64_t checks = 3) {
    // With the defaults the shard is due at the starting clock. Passing 200 as the first period
    // puts its checks far ahead, which leaves just the slot's state on chain to act on.
    HostedShard s;
    s.order_id = order;
    s.slot = slot;
    s.owner = std::move(owner);
    // Gives shards different roots: order 1 slot 0 is filled with 7, order 2 slot 1 with 15, order
    // 3 slot 2 with 23.
    s.root.fill(static_cast<std::uint8_t>(order * 7 + slot));
    s.leaf_count = 2;
    s.path = "/data/" + std::to_string(order) + "/" + std::to_string(slot) + ".shard";
    s.state = "matched";
    s.step = kTickStep;
    s.checks = checks;
    s.first_period = first;
    return s;
  }
  // The slot on chain of a shard held by `provider`.
  void on_chain(const HostedShard& s, SlotStatus status, std::optional<core::Address> provider = std::nullopt,
                std::optional<std::uint64_t> first = std::nullopt) {
    // Unless told otherwise the slot belongs to this host and has the shard's own first period, or
    // 0 if the shard has none. A second call for the same order and slot replaces the earlier
    // state, which is how tests move a slot from one state to another.
    ChainSlot slot;
    slot.status = status;
    slot.provider = provider.value_or(me_);
    slot.first_period = first.value_or(s.first_period.value_or(0));
    chain_->slots[{s.order_id, s.slot}] = slot;
  }
  // Replaces the whole list of held shards; chain slots scripted for earlier ones stay in place.
  void hold(std::vector<HostedShard> shards) {
    for (const HostedShard& s : shards) {
      // A slot already scripted by on_chain() is left as it is, so a test may set a cancelled or
      // foreign slot first and hold the shard afterwards. The rest become matched slots of this
      // host.
      if (chain_->slots.count({s.order_id, s.slot}) == 0) {
        on_chain(s, SlotStatus::Matched);
      }
    }
    shards_->shards = std::move(shards);
  }
  // Puts the clock `seconds` into `period`.
  void at(std::uint64_t period, std::uint64_t seconds = 1) { clock_->set(period * 60 + seconds); }
  // The time at which a 3-check contract from 100 has ended (window of period 130 closed).
  void after_end() { at(130, 31); }

  Result<TickReport> tick() { return db_.run(service_.tick()); }
  // Plants the outbox row that a confirmed transaction under `key` would have left. The key must
  // match the service's business key exactly, and it is spliced into the SQL text, so it must not
  // contain a quote.
  void confirm(const std::string& key) {
    db_.plant("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, attempts, created_at, updated_at) "
              "VALUES ('" + key + "', 'test', '', 'confirmed', '0xdone', 1, 1, 1)");
  }

  // Members are initialised in this order whatever the constructor's list says: the database and
  // the fakes must come before service_, which is built from them, and the clock before the prover
  // that takes it.
  ProofDb db_;
  core::Address me_{};
  std::shared_ptr<ScriptedProofChain> chain_;
  std::shared_ptr<FixedShards> shards_;
  std::shared_ptr<FixedReceipts> receipts_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  std::shared_ptr<ScriptedProver> prover_;
  // One service lives through a whole test, so what it remembers between cycles, such as settled
  // checks or warnings already given, carries over from one tick() to the next.
  ProofService service_;
};

// With genesis at 1,000,000 and the clock at 6001 no period exists yet. The cycle succeeds with an
// empty report and does not even list the held shards or ask for the host's own address.
TEST_F(TickTest, BeforeGenesisNothingElseIsRead) {
  chain_->timings = {Timing{1'000'000, 60, 30}};
  hold({shard(1, 0, kA)});
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(*report, TickReport{});
  EXPECT_EQ(shards_->matched_lists, 0);
  EXPECT_EQ(chain_->calls(), 0u);
  EXPECT_EQ(chain_->me_reads, 0);
}

TEST_F(TickTest, OwnersAreProvedOnceEachInByteOrder) {
  // Two shards of B (one order each) and one of A, all due at 100.
  hold({shard(1, 0, kB), shard(2, 1, kB), shard(3, 0, kA)});
  // The dataset is the chain's list of order and slot pairs to be proven for one owner, period and
  // step. Here it names both of kB's shards, so one proof has to cover two orders.
  chain_->datasets[{owner_address(kB), 100, kTickStep}] = {{1, 0}, {2, 1}};
  chain_->datasets[{owner_address(kA), 100, kTickStep}] = {{3, 0}};
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_TRUE(report->due);
  EXPECT_FALSE(report->opened);
  EXPECT_EQ(report->period, std::optional<std::uint64_t>(100));
  const std::vector<OwnerCheck> both = {{kA, 100, kTickStep}, {kB, 100, kTickStep}};
  EXPECT_EQ(report->submitted, both);
  ASSERT_EQ(chain_->sent_proofs.size(), 2u);
  EXPECT_EQ(chain_->sent_proofs[0].owner, owner_address(kA));
  EXPECT_EQ(chain_->sent_proofs[1].owner, owner_address(kB));
  // Input 1 is kB's, since kA was proved first; its two slots show that the shards were joined
  // into one proof.
  EXPECT_EQ(prover_->inputs[1].slots.size(), 2u);
  // One seed read for the period, however many owners are due in it.
  EXPECT_EQ(chain_->seed_reads, std::vector<std::uint64_t>{100});
}

// Two runs in one service: first the opening yields a seed and both owners are proved, then the
// opening leaves the seed at zero and the period is given up with one warning.
TEST_F(TickTest, AZeroSeedOpensThePeriod) {
  chain_->seeds.clear();
  hold({shard(1, 0, kA), shard(2, 0, kB)});
  chain_->datasets[{owner_address(kA), 100, kTickStep}] = {{1, 0}};
  chain_->datasets[{owner_address(kB), 100, kTickStep}] = {{2, 0}};
  {
    SCOPED_TRACE("the seed appears");
    // The seed the scripted chain shows once the period has been opened.
    chain_->opened_seed = filled(3);
    telemetry::LogCapture capture;
    const auto report = tick();
    ASSERT_OK(report);
    EXPECT_TRUE(report->opened);
    EXPECT_EQ(chain_->open_keys, std::vector<std::string>{"open_period:100"});
    EXPECT_EQ(report->submitted.size(), 2u);
    // One read finds zero and the read after the opening finds the seed. Two owners are due, yet
    // the count stays at two because the seed is shared within the period.
    EXPECT_EQ(chain_->seed_reads.size(), 2u);
    const auto info = capture.events(telemetry::Level::Info, kProofsTarget);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0].message, "đã mở kỳ");
    EXPECT_EQ(info[0].field("period"), "100");
  }
  {
    SCOPED_TRACE("the seed stays zero");
    // Period 110 is the next check of the contract from 100 and has no seed scripted. The opening
    // keys are cleared so that just this period's attempt is compared.
    at(110);
    chain_->open_keys.clear();
    chain_->opened_seed.reset();
    hold({shard(1, 0, kA)});
    chain_->datasets[{owner_address(kA), 110, kTickStep}] = {{1, 0}};
    // The proofs of the first run are still in the list, so the second run is measured against
    // this count.
    const std::size_t sent = chain_->sent_proofs.size();
    telemetry::LogCapture capture;
    const auto report = tick();
    ASSERT_OK(report);
    EXPECT_EQ(chain_->open_keys, std::vector<std::string>{"open_period:110"});
    // Without a seed no proof is attempted, so the owner is listed neither as failed nor as
    // submitted; the warning below is the trace that remains.
    EXPECT_TRUE(report->failed.empty());
    EXPECT_TRUE(report->submitted.empty());
    EXPECT_EQ(chain_->sent_proofs.size(), sent);
    const auto warn = capture.events(telemetry::Level::Warn, kProofsTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].message, "không mở được kỳ");
    EXPECT_EQ(warn[0].field("period"), "110");
    EXPECT_EQ(warn[0].field("error"), AppError::chain("Period 110 has no sampling seed yet.").display());
  }
}

// A prover error does not fail the cycle: tick() still returns a report, with the owner's check
// under `failed` and one warning naming owner and step.
TEST_F(TickTest, AFailedProofIsListedAndLogged) {
  hold({shard(1, 0, kA)});
  chain_->datasets[{owner_address(kA), 100, kTickStep}] = {{1, 0}};
  prover_->failure = AppError::prover("The prover failed.");
  telemetry::LogCapture capture;
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(report->failed, (std::vector<OwnerCheck>{{kA, 100, kTickStep}}));
  const auto warn = capture.events(telemetry::Level::Warn, kProofsTarget);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message, "bằng chứng định kỳ lỗi");
  EXPECT_EQ(warn[0].field("owner"), kA);
  EXPECT_EQ(warn[0].field("step"), "10");
}

TEST_F(TickTest, AZeroPoolIsSettledWithoutATransaction) {
  // Checks 0 and 1 of a contract from 100 have closed at 120 + window.
  hold({shard(1, 0, kA)});
  // At 7231 check 1 has been closed for one second (120 * 60 + 30 = 7230), while check 2 stays
  // open until 7830. No pool is scripted, so both closed checks have nothing to pay out.
  at(120, 31);
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_TRUE(chain_->settle_keys.empty());
  // The answer is the contract's first period, 100 for check 0 and check 1 alike, not the period
  // of the check itself.
  EXPECT_EQ(service_.settled_check(1, 0), std::optional<std::uint64_t>(100));
  EXPECT_EQ(service_.settled_check(1, 1), std::optional<std::uint64_t>(100));
  EXPECT_FALSE(service_.settled_check(1, 2));
  // The second cycle must not read the pools again: a check found empty is remembered as settled.
  chain_->pool_reads.clear();
  ASSERT_OK(tick());
  EXPECT_TRUE(chain_->pool_reads.empty());
}

TEST_F(TickTest, AFailedSettlementIsTriedAgainNextCycle) {
  hold({shard(1, 0, kA)});
  // At 6631 check 0 has closed and check 1 has not, so a single settlement is expected per cycle.
  // Its pool of 500 makes a transaction necessary.
  at(110, 31);
  chain_->pools[{1, 0}] = 500;
  chain_->settle_answer = AppError::chain("reverted");
  ASSERT_OK(tick());
  EXPECT_EQ(chain_->settle_keys, std::vector<std::string>{"settle_rewards:1:0:100"});
  ASSERT_OK(tick());
  // The same check was sent in both cycles: a failed send leaves it unsettled, and the retry needs
  // no new period, unlike a failed withdrawal.
  EXPECT_EQ(chain_->settle_keys.size(), 2u);
  // Once it goes through, the check is left alone.
  chain_->settle_answer = std::string("0xsettled");
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(report->settled, (std::vector<OrderCheck>{{1, 0}}));
  ASSERT_OK(tick());
  EXPECT_EQ(chain_->settle_keys.size(), 3u);
}

// The outbox outranks the send's answer: the chain port reports an error, but the row under the
// same business key is confirmed, so the check counts as settled and is not tried again.
TEST_F(TickTest, AConfirmedSettlementIsRecordedEvenWhenTheSendFails) {
  hold({shard(1, 0, kA)});
  at(110, 31);
  chain_->pools[{1, 0}] = 500;
  chain_->settle_answer = AppError::chain("already settled");
  confirm("settle_rewards:1:0:100");
  ASSERT_OK(tick());
  EXPECT_EQ(service_.settled_check(1, 0), std::optional<std::uint64_t>(100));
}

// The held slot is cancelled, which would release the shard if the host's address were known. With
// the address locked the pool is still read, but the shard stays and no warning is logged.
TEST_F(TickTest, WithoutAWalletSettlementRunsAndTheLifecycleIsSkippedSilently) {
  const HostedShard s = shard(1, 1, kA);
  hold({s});
  on_chain(s, SlotStatus::Cancelled);
  chain_->me_answer = AppError::rule(ErrorCode::Locked, "No wallet.");
  at(110, 31);
  telemetry::LogCapture capture;
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(chain_->pool_reads.size(), 1u);
  EXPECT_TRUE(shards_->releases.empty());
  // Only the settlement's read of the order's other slots.
  for (const auto& read : chain_->slot_reads) {
    // The held shard is in slot 1, so a read of slot 1 would mean that the lifecycle had looked at
    // it after all.
    EXPECT_NE(read.second, 1u);
  }
  EXPECT_TRUE(capture.events(telemetry::Level::Warn, kProofsTarget).empty());
}

// The first period of 200 lies far ahead of the clock, so no check is due or closed and the
// release follows from the slot's status alone.
TEST_F(TickTest, SlotsOverOnChainReleaseTheirShards) {
  struct Case {
    SlotStatus status;
    std::string_view reason;
  };
  const std::vector<Case> cases = {{SlotStatus::Terminated, kReleaseTerminated},
                                   {SlotStatus::Cancelled, kReleaseNotProvider},
                                   {SlotStatus::Withdrawn, kReleaseExpired}};
  std::uint64_t order = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    // A fresh order number per case gives each its own chain slot, and hold() drops the shard of
    // the case before.
    ++order;
    const HostedShard s = shard(order, 0, kA, 200);
    on_chain(s, c.status);
    hold({s});
    shards_->releases.clear();
    const auto report = tick();
    ASSERT_OK(report);
    EXPECT_EQ(report->released, (std::vector<OrderSlot>{{order, 0}}));
    ASSERT_EQ(shards_->releases.size(), 1u);
    EXPECT_EQ(std::get<2>(shards_->releases[0]), c.reason);
  }
}

// The first period tells a match apart from a later one. Order 1 has 200 on both sides, so it is
// the same match under another address and the shard is kept. Order 2 has 200 here and 205 on
// chain, so the slot was matched anew and the shard is released. Order 3 has no first period to
// compare, so it is kept too.
TEST_F(TickTest, AnotherAddressOnTheSameMatchKeepsTheShard) {
  core::Address previous{};
  previous.fill(0x22);
  const HostedShard kept = shard(1, 0, kA, 200);
  const HostedShard taken = shard(2, 0, kA, 200);
  const HostedShard unknown = shard(3, 0, kA, std::nullopt);
  on_chain(kept, SlotStatus::Matched, previous, 200);
  on_chain(taken, SlotStatus::Matched, previous, 205);
  on_chain(unknown, SlotStatus::Matched, previous, 205);
  hold({kept, taken, unknown});
  telemetry::LogCapture capture;
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(report->released, (std::vector<OrderSlot>{{2, 0}}));
  ASSERT_EQ(shards_->releases.size(), 1u);
  EXPECT_EQ(std::get<2>(shards_->releases[0]), kReleaseNotProvider);
  const auto warn = capture.events(telemetry::Level::Warn, kProofsTarget);
  // One warning for each kept shard, orders 1 and 3; the released order 2 gives none.
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[1].field("order_id"), "3");
  EXPECT_EQ(warn[0].message, "chỗ đang thuộc địa chỉ khác với ví hiện tại, giữ lại mảnh");
  EXPECT_EQ(warn[0].field("order_id"), "1");
  EXPECT_EQ(warn[0].field("slot"), "0");
  EXPECT_EQ(warn[0].field("provider"), "0x2222222222222222222222222222222222222222");
}

// The warning is tied to the provider last seen, not to the cycle. A new address warns again, and
// so does a known one after the slot was back with this host in between, as the last step shows.
TEST_F(TickTest, AKeptShardOfAnotherAddressIsReportedOncePerState) {
  core::Address previous{};
  previous.fill(0x22);
  core::Address other{};
  other.fill(0x33);
  const HostedShard kept = shard(1, 0, kA, 200);
  hold({kept});
  struct Step {
    const char* name;
    std::optional<core::Address> provider;  // none: the slot is back with this host
    std::size_t warnings;
  };
  const std::vector<Step> steps = {{"first sight", previous, 1},
                                   {"next cycle, same state", previous, 0},
                                   {"third cycle, same state", previous, 0},
                                   {"another address", other, 1},
                                   {"unchanged again", other, 0},
                                   {"back with this host", std::nullopt, 0},
                                   {"kept once more", other, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.provider) {
      on_chain(kept, SlotStatus::Matched, *step.provider, 200);
    } else {
      on_chain(kept, SlotStatus::Matched);
    }
    // A new capture per step counts the warnings of that one cycle.
    telemetry::LogCapture capture;
    const auto report = tick();
    ASSERT_OK(report);
    EXPECT_TRUE(report->released.empty());
    const auto warn = capture.events(telemetry::Level::Warn, kProofsTarget);
    EXPECT_EQ(warn.size(), step.warnings);
  }
}

// None of the three checks was proven, yet no miss is reported: the confirmed withdrawal row
// already closes the contract, so the cycle lists it as withdrawn and releases the shard without
// sending anything.
TEST_F(TickTest, AnEndedContractWithAConfirmedWithdrawalIsReleasedWithoutATransaction) {
  hold({shard(1, 0, kA)});
  confirm("withdraw_collateral:1:0");
  after_end();
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(report->withdrawn, (std::vector<OrderSlot>{{1, 0}}));
  EXPECT_EQ(report->released, (std::vector<OrderSlot>{{1, 0}}));
  EXPECT_TRUE(chain_->withdraw_keys.empty());
  EXPECT_TRUE(chain_->report_keys.empty());
  EXPECT_EQ(std::get<2>(shards_->releases.at(0)), kReleaseExpired);
}

TEST_F(TickTest, AContractIsNotWithdrawnBeforeItsLastWindowCloses) {
  hold({shard(1, 0, kA)});
  // The contract ends at period 130 and its last window closes at 130 * 60 + 30 = 7830. At 7829
  // nothing may be withdrawn; at 7830 exactly the withdrawal goes out, so the boundary counts as
  // closed.
  at(130, 29);
  ASSERT_OK(tick());
  EXPECT_TRUE(chain_->withdraw_keys.empty());
  at(130, 30);
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(chain_->withdraw_keys, std::vector<std::string>{"withdraw_collateral:1:0"});
  EXPECT_EQ(report->released, (std::vector<OrderSlot>{{1, 0}}));
}

// A withdrawal is tried at most once per period: the second cycle, still in period 130, sends
// nothing, and the next attempt comes in 131.
TEST_F(TickTest, AFailedWithdrawalWaitsForTheNextPeriod) {
  hold({shard(1, 0, kA)});
  chain_->withdraw_answer = AppError::chain("reverted");
  after_end();
  telemetry::LogCapture capture;
  ASSERT_OK(tick());
  EXPECT_EQ(chain_->withdraw_keys.size(), 1u);
  const auto warn = capture.events(telemetry::Level::Warn, kProofsTarget);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].message, "theo dõi hợp đồng lỗi");
  EXPECT_EQ(warn[0].field("order_id"), "1");
  ASSERT_OK(tick());
  EXPECT_EQ(chain_->withdraw_keys.size(), 1u);
  // The new period alone permits the retry; the answer is changed as well so that this one
  // succeeds.
  at(131, 1);
  chain_->withdraw_answer = std::string("0xw");
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(chain_->withdraw_keys.size(), 2u);
  EXPECT_EQ(report->withdrawn, (std::vector<OrderSlot>{{1, 0}}));
}

// Each of the first three checks is ruled out by a different source: the node's own proof record,
// a confirmed outbox row, and the chain's answer. The fourth remains and is reported, before the
// collateral is withdrawn.
TEST_F(TickTest, OwnMissesSkipAcceptedConfirmedAndProvenChecks) {
  // Four checks at 100, 110, 120, 130: accepted, reported already, proven, missed.
  const HostedShard s = shard(1, 0, kA, 100, 4);
  hold({s});
  ASSERT_OK(db_.run(repo::finish(db_.pool(), kA, 100, kTickStep, ProofState::Accepted, std::nullopt, std::nullopt,
                                 std::nullopt, 1)));
  confirm("report_missed_proof:" + kA + ":110:10");
  chain_->proven_checks.emplace(owner_address(kA), 120, kTickStep);
  // Four checks from 100 end at 140, so the last window closed at 8430, one second before this.
  at(140, 31);
  telemetry::LogCapture capture;
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_EQ(chain_->report_keys, std::vector<std::string>{"report_missed_proof:" + kA + ":130:10"});
  EXPECT_EQ(report->reported_misses, (std::vector<OwnerCheck>{{kA, 130, kTickStep}}));
  // The chain is asked only about the checks the node cannot rule out itself.
  std::vector<std::uint64_t> asked;
  for (const auto& [owner, p, step] : chain_->proven_reads) {
    asked.push_back(p);
  }
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{120, 130}));
  bool logged = false;
  // The cycle may log other events at this level, so the report's own message is searched for
  // rather than expected at an index.
  for (const auto& e : capture.events(telemetry::Level::Info, kProofsTarget)) {
    if (e.message == "đã tự kích hoạt xử phạt cho lần kiểm mình trượt") {
      logged = true;
      EXPECT_EQ(e.field("period"), "130");
      EXPECT_EQ(e.field("tx"), "0xreport");
    }
  }
  EXPECT_TRUE(logged);
  // The withdrawal follows the reports.
  EXPECT_EQ(chain_->withdraw_keys.size(), 1u);
}

// The chain knows a first period of 100, but the shard's own record has none. No check can be
// worked out from it, so no dataset or pool is read even at 150; the slot is still read once and
// its cancelled state releases the shard.
TEST_F(TickTest, AShardWithoutAFirstPeriodIsOnlyFollowed) {
  const HostedShard s = shard(1, 0, kA, std::nullopt);
  on_chain(s, SlotStatus::Cancelled, std::nullopt, 100);
  hold({s});
  at(150, 31);
  const auto report = tick();
  ASSERT_OK(report);
  EXPECT_FALSE(report->due);
  EXPECT_EQ(chain_->dataset_reads, 0);
  EXPECT_TRUE(chain_->pool_reads.empty());
  EXPECT_EQ(chain_->slot_reads, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 0}}));
  EXPECT_EQ(report->released, (std::vector<OrderSlot>{{1, 0}}));
}

// Guards the cost of a cycle with nothing to do. The first cycle reads the pools of the closed
// checks and remembers them as settled; the second makes five calls for five shards, one slot read
// each.
TEST_F(TickTest, AnIdleCycleReadsOneSlotPerShardAndNoPool) {
  // Three orders whose first two checks have closed, two with a second slot
  // held here too; nothing is due at 120 + 31.
  std::vector<HostedShard> shards = {shard(1, 0, kA), shard(1, 2, kA), shard(2, 0, kB), shard(3, 1, kB),
                                     shard(3, 2, kB)};
  hold(shards);
  at(120, 31);
  const auto first = tick();
  ASSERT_OK(first);
  EXPECT_FALSE(first->due);
  EXPECT_FALSE(chain_->pool_reads.empty());
  chain_->pool_reads.clear();
  chain_->slot_reads.clear();
  // Taken after the lists are cleared, so the difference measured below belongs to the second
  // cycle.
  const std::size_t calls = chain_->calls();
  clock_->advance(5);
  const auto second = tick();
  ASSERT_OK(second);
  EXPECT_TRUE(chain_->pool_reads.empty());
  EXPECT_EQ(chain_->slot_reads.size(), shards.size());
  EXPECT_EQ(chain_->calls(), calls + shards.size());
}

TEST_F(TickTest, ACycleCancelledWhileProvingSendsOneProofWhenRunAgain) {
  hold({shard(1, 0, kA)});
  chain_->datasets[{owner_address(kA), 100, kTickStep}] = {{1, 0}};
  prover_->hang = true;
  runtime::CancelToken token;
  // The coroutine gets everything as parameters, which are kept in its own frame, rather than
  // through captures, which would live in the lambda object.
  auto body = [](ProofService service, ScriptedProver* prover, runtime::CancelToken t) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run_proofs(service, t, std::chrono::milliseconds(1)), boost::asio::detached);
    // Sleeping between looks hands the executor back, so the loop can run on until the prover
    // hangs; cancelling earlier would not hit the proof itself.
    while (!prover->waiting) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    t.cancel();
    // Leaves the detached loop time to notice the cancel and unwind before the run ends.
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  };
  Task<void> cancelled = body(service_, prover_.get(), token);
  db_.run(std::move(cancelled));
  EXPECT_EQ(prover_->runs, 1);
  EXPECT_TRUE(chain_->sent_proofs.empty());

  prover_->hang = false;
  const auto again = tick();
  ASSERT_OK(again);
  EXPECT_EQ(chain_->sent_proofs.size(), 1u);
  EXPECT_EQ(again->submitted.size(), 1u);
  const auto rec = db_.run(repo::get(db_.pool(), kA, 100, kTickStep)).value();
  EXPECT_EQ(rec->state, ProofState::Accepted);
  // The cancelled run counted as the first attempt although it sent nothing, so the proof that
  // goes through is the second.
  EXPECT_EQ(rec->attempts, 2u);
  // A third cycle finds the check accepted.
  ASSERT_OK(tick());
  EXPECT_EQ(chain_->sent_proofs.size(), 1u);
}

// Both parts run the real loop with a 1 ms pause and stop it after a fake's counter reaches 3:
// timing reads for the failing cycles, shard listings for the working ones.
TEST_F(TickTest, TheLoopLogsOnlyCyclesThatSentOrFailed) {
  telemetry::LogCapture capture;
  // Runs the loop until `*counter` reaches 3.
  auto loop = [](ProofService service, const int* counter, runtime::CancelToken t) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, run_proofs(service, t, std::chrono::milliseconds(1)), boost::asio::detached);
    while (*counter < 3) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    t.cancel();
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  };
  {
    SCOPED_TRACE("a failing timing read");
    chain_->timings = {Result<Timing>(AppError::chain("down"))};
    runtime::CancelToken token;
    Task<void> run = loop(service_, &chain_->timing_reads, token);
    db_.run(std::move(run));
    const auto warn = capture.events(telemetry::Level::Warn, kProofsTarget);
    // The third timing read can be seen before its cycle has logged, so two warnings are the
    // number to rely on.
    ASSERT_GE(warn.size(), 2u);
    EXPECT_EQ(warn[0].message, "vòng bằng chứng lỗi");
    EXPECT_EQ(warn[0].field("error"), AppError::chain("down").display());
  }
  capture.clear();
  {
    SCOPED_TRACE("one proof, then idle cycles");
    chain_->timings = {kTickTiming};
    chain_->timing_reads = 0;
    hold({shard(1, 0, kA)});
    chain_->datasets[{owner_address(kA), 100, kTickStep}] = {{1, 0}};
    runtime::CancelToken token;
    // By the third listing the proving cycle and one idle cycle are over, so a summary logged for
    // idle cycles would show up in the count below.
    Task<void> run = loop(service_, &shards_->matched_lists, token);
    db_.run(std::move(run));
    EXPECT_EQ(chain_->sent_proofs.size(), 1u);
    std::vector<telemetry::CapturedEvent> cycles;
    for (const auto& e : capture.events(telemetry::Level::Info, kProofsTarget)) {
      // The proof's own events share this target and level; the message picks out the cycle
      // summaries.
      if (e.message == "vòng bằng chứng") {
        cycles.push_back(e);
      }
    }
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].field("period"), "100");
    EXPECT_EQ(cycles[0].field("submitted"), "1");
    EXPECT_EQ(cycles[0].field("failed"), "0");
  }
}

// The pause is an hour, so the loop can end within the test only if the cancel interrupts the wait
// itself.
TEST_F(TickTest, CancellingDuringThePauseEndsTheLoopAtOnce) {
  auto body = [](ProofService service, ScriptedProofChain* chain, runtime::CancelToken t) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    bool ended = false;
    auto loop = [](ProofService s, runtime::CancelToken tk, bool* done) -> Task<void> {
      co_await run_proofs(std::move(s), std::move(tk), std::chrono::hours(1));
      *done = true;
    };
    boost::asio::co_spawn(ex, loop(service, t, &ended), boost::asio::detached);
    // The first timing read shows that a cycle has begun; the 5 ms after it let the cycle finish
    // and the loop enter its pause. No shard is held, so that cycle is short.
    while (chain->timing_reads < 1) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
    t.cancel();
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended);
  };
  runtime::CancelToken token;
  // Real time is measured here because the manual clock stands still unless a test moves it.
  const auto began = std::chrono::steady_clock::now();
  Task<void> run = body(service_, chain_.get(), token);
  db_.run(std::move(run));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velnar::node::proofs
