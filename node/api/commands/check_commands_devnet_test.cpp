// The claim command and the renter's loops on the development chain: a
// matched slot whose host misses a retrieval challenge or a proof, settled
// exactly once whether the background loop or the claim gets there first.
#include "node/api/commands/check_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/features/retrieval_challenge/service.hpp"
#include "node/features/retrieval_challenge/testing/scripted_challenge_chain.hpp"
#include "node/features/retrieval_challenge/testing/scripted_segment_probe.hpp"
#include "node/features/slashing_watch/service.hpp"
#include "node/features/slashing_watch/watch_on_chain.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/outbox/outbox_table.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;

// Counts the reports that reach the market adapter.
class CountingChallengeChain final : public retrieval_challenge::ChallengeChain {
 public:
  // Forwards every call to the wrapped adapter, which must not be null, so the tests still act on
  // the real market while counting.
  explicit CountingChallengeChain(std::shared_ptr<const ChallengeChain> inner) : inner_(std::move(inner)) {}
  Task<Result<std::uint64_t>> period_len() const override { return inner_->period_len(); }
  Task<Result<std::uint64_t>> open(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                                   std::uint32_t leaf_count) const override {
    return inner_->open(order_id, slot, first_leaf, leaf_count);
  }
  Task<Result<retrieval_challenge::ChallengeState>> challenge(std::uint64_t id) const override {
    return inner_->challenge(id);
  }
  Task<Result<std::string>> report_missed(std::uint64_t id) const override {
    // Counted before forwarding, so a report that the market rejects counts too. A total of 1
    // therefore means one attempt, not merely one success.
    ++reports;
    return inner_->report_missed(id);
  }
  // Mutable because the overridden methods are const, and atomic so that overlapping reporters
  // can't lose a count.
  mutable std::atomic<int> reports{0};

 private:
  const std::shared_ptr<const ChallengeChain> inner_;
};

// The same counting wrapper for the proof watcher: reads pass straight through, and report_missed
// is counted before it is forwarded.
class CountingWatchChain final : public slashing_watch::WatchChain {
 public:
  explicit CountingWatchChain(std::shared_ptr<const WatchChain> inner) : inner_(std::move(inner)) {}
  Task<Result<std::string>> my_address() const override { return inner_->my_address(); }
  Task<Result<slashing_watch::Timing>> timing() const override { return inner_->timing(); }
  Task<Result<bool>> proven(std::string o, std::string p, std::uint64_t period, std::uint64_t step) const override {
    return inner_->proven(std::move(o), std::move(p), period, step);
  }
  Task<Result<std::uint64_t>> due_slots(std::string o, std::string p, std::uint64_t period,
                                        std::uint64_t step) const override {
    return inner_->due_slots(std::move(o), std::move(p), period, step);
  }
  Task<Result<std::string>> report_missed(std::string o, std::string p, std::uint64_t period,
                                          std::uint64_t step) const override {
    ++reports;
    return inner_->report_missed(std::move(o), std::move(p), period, step);
  }
  mutable std::atomic<int> reports{0};

 private:
  const std::shared_ptr<const WatchChain> inner_;
};

// Fixture holding a node's database, index, wallet and clock against the development chain. A test
// calls renter() before using deps_, since that fills it, and calls catch_up() after each chain
// change the services should see, because the index and the clock move only there.
class ClaimDevnet : public orders::testing::MarketDevnetTest {
 protected:
  void SetUp() override {
    pool_.emplace(db::testing::run_blocking(db::connect(dir_.path() / "node.db")).value());
    // A low scrypt cost, N = 1024, keeps any key derivation in these tests quick.
    wallet_ = wallet::WalletService::build(*pool_, dir_.path(), clock_,
                                           wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    auto head = run(chain().block_number());
    ASSERT_OK(head);
    // Indexing begins one block past the present head, so events mined before SetUp stay out of
    // this test's index and can't disturb its counts.
    sync_ = chain_sync::build(*pool_, clock_, *head + 1);
    probe_ = std::make_shared<retrieval_challenge::testing::ScriptedSegmentProbe>(
        std::make_shared<transport::testing::MemoryShardServer>());
  }
  void TearDown() override { db::testing::run_blocking(pool_->close()); }

  // The renter's services for `account`, over the real market adapters.
  void renter(std::size_t account) {
    // The wallet's address and both adapters come from the same account, so the balance that
    // claim_compensation compares belongs to the account sending the reports.
    wallet_->set_address(address(account));
    challenge_chain_ = std::make_shared<CountingChallengeChain>(
        std::make_shared<retrieval_challenge::ChallengeOnChain>(chain_of(account)));
    watch_chain_ =
        std::make_shared<CountingWatchChain>(std::make_shared<slashing_watch::WatchOnChain>(chain_of(account)));
    deps_.challenges = retrieval_challenge::build(*pool_, sync_, challenge_chain_, probe_, wallet_, clock_,
                                                  {.retry_pause = false});
    deps_.watch = slashing_watch::build(*pool_, sync_, watch_chain_, clock_);
    deps_.chain_sync = sync_;
    deps_.wallet = wallet_;
    deps_.chain = chain();
  }

  // Indexes the chain up to its head and sets the node's clock to the head's time.
  void catch_up() {
    std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain());
    for (int i = 0; i < 20; ++i) {
      // A step that advances by 0 means the index has reached the head. The limit of 20 steps
      // keeps a chain that goes on growing from holding the test here.
      Result<std::uint64_t> advanced = run(sync_->step(source));
      ASSERT_OK(advanced);
      if (*advanced == 0) {
        break;
      }
    }
    const json block = rpc("eth_getBlockByNumber", {"latest", false});
    // The timestamp arrives as hex text, which base 16 reads with its prefix: "0x3c" gives 60.
    // Deadlines are judged by this clock, so it has to follow the chain's own time.
    clock_->set(std::stoull(block["timestamp"].get<std::string>(), nullptr, 16));
  }

  // Runs `loop` in the background while one claim runs, then stops the loop
  // once `settled` holds (or after five seconds): the claim's answer.
  template <typename Loop, typename Settled>
  Result<json> claim_beside(Loop loop, Settled settled) {
    // The lambda captures nothing and takes all it needs by value. Its parameters live in the
    // coroutine frame, so they last across every suspension, which captures of a temporary closure
    // would not.
    auto body = [](CheckDeps deps, Loop loop, Settled settled) -> Task<Result<json>> {
      runtime::CancelToken token;
      auto executor = co_await boost::asio::this_coro::executor;
      // Started detached on the claim's own executor, so the loop and the claim can interleave at
      // their awaits and race for the same miss.
      boost::asio::co_spawn(executor, loop(token), boost::asio::detached);
      Task<Result<json>> claiming = claim_compensation(deps, nullptr);
      Result<json> out = co_await std::move(claiming);
      for (int i = 0; i < 100; ++i) {
        // The claim may return while the loop is still settling the miss it took first, so the
        // outcome is polled: 100 tries, 50 ms apart. The callable may be a coroutine lambda that
        // reads its captures after suspending; held in this frame, it outlives each task it
        // returns.
        Task<bool> checking = settled();
        const bool done = co_await std::move(checking);
        if (done) {
          break;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(50));
      }
      // Only asks the loop to stop; nothing here waits until it has ended.
      token.cancel();
      co_return out;
    };
    return run(body(deps_, std::move(loop), std::move(settled)));
  }

  std::optional<db::Pool> pool_;
  db::testing::TempDir dir_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(0);
  std::shared_ptr<wallet::WalletService> wallet_;
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<retrieval_challenge::testing::ScriptedSegmentProbe> probe_;
  std::shared_ptr<CountingChallengeChain> challenge_chain_;
  std::shared_ptr<CountingWatchChain> watch_chain_;
  CheckDeps deps_;
};

// No order is matched for this account, so both passes find nothing and the balance stays level.
// The second half swaps in a failing market to show that the error replaces the whole answer.
TEST_F(ClaimDevnet, NothingDueAnswersZeroAndAFailingPassAnswersItsError) {
  renter(3);
  catch_up();
  Result<json> nothing = run(claim_compensation(deps_, json{{"ignored", true}}));
  ASSERT_OK(nothing);
  EXPECT_EQ(*nothing, json::parse(R"({"received": "0", "reported": 0, "tx_hashes": []})"));

  // The market failing in the settlement pass: its error, never a count of 0.
  auto failing = std::make_shared<retrieval_challenge::testing::ScriptedChallengeChain>();
  // Allows no successful read, so the settlement pass fails the first time it asks this chain.
  failing->reads_before_failure = 0;
  deps_.challenges = retrieval_challenge::build(*pool_, sync_, failing, probe_, wallet_, clock_, {});
  ASSERT_OK(run(pool_->run([](db::Connection& c) {
    return c.execute("INSERT INTO retrieval_challenges VALUES (1, 1, 0, 'owner', 0, 1, 10, 'open', 5)");
  })));
  Result<json> failed = run(claim_compensation(deps_, nullptr));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Chain);
  // The watch pass ran and had nothing to report, so the error can only come from settlement.
  EXPECT_EQ(watch_chain_->reports.load(), 0);
}

TEST_F(ClaimDevnet, TheDeadlineLoopAndAClaimReportAMissedChallengeOnce) {
  const std::size_t owner = 1;
  renter(owner);
  const std::uint64_t order = matched_order(owner, 5, 31);
  catch_up();
  Result<retrieval_challenge::ChallengeOut> opened = run(deps_.challenges->check(order, 0));
  ASSERT_OK(opened);
  ASSERT_EQ(opened->outcome, "opened");
  ASSERT_EQ(probe_->calls().size(), 2u);  // 60 s periods, step 2: two probes

  advance(1900);  // past the longest answer time
  // Moving the chain's time is not enough: until catch_up sets the node's clock to the new head,
  // the challenge does not look overdue to the node.
  catch_up();
  auto challenges = deps_.challenges;
  // Both callables capture the service handle by value, so the detached loop shares ownership and
  // doesn't depend on the test's locals.
  Result<json> claimed = claim_beside(
      [challenges](runtime::CancelToken token) {
        return retrieval_challenge::run_deadlines(challenges, std::chrono::milliseconds(20), token);
      },
      [challenges]() -> Task<bool> {
        Result<std::vector<retrieval_challenge::ChallengeRecord>> rows = co_await challenges->list();
        co_return rows && !rows->empty() && (*rows)[0].state == "missed";
      });
  ASSERT_OK(claimed);
  // Holds whichever side wins. The loop and the claim both see the overdue row, and the loser must
  // not send a second report.
  EXPECT_EQ(challenge_chain_->reports.load(), 1);
  const auto rows = run(deps_.challenges->list());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "missed");

  catch_up();
  auto slashed = run(sync_->events(std::string("Slashed"), address_text(owner), 0, 10));
  ASSERT_OK(slashed);
  // The claim's watch pass may also report the proofs missed meanwhile;
  // the retrieval miss is slashed once, unless those proofs ended the slot
  // (its second miss) before the report landed, leaving nothing to slash.
  int retrieval_misses = 0;
  bool ended_by_proofs = false;
  for (const auto& e : *slashed) {
    const json data = json::parse(e.data);
    // Cause 1 marks a slash for a missed retrieval. Other causes matter only if they are this
    // slot's second miss, which ends it.
    if (data["cause"] == 1) {
      ++retrieval_misses;
      EXPECT_EQ(e.order_id, static_cast<std::int64_t>(order));
    } else if (e.order_id == static_cast<std::int64_t>(order) && data["slot"] == 0 && data["miss_number"] == 2) {
      ended_by_proofs = true;
    }
  }
  // With one retrieval slash the test passes outright; with none it passes only if proofs had
  // already ended the slot; two fail it, since that would mean one challenge was punished twice.
  EXPECT_TRUE(retrieval_misses == 1 || (retrieval_misses == 0 && ended_by_proofs))
      << retrieval_misses << " retrieval slashes";
}

TEST_F(ClaimDevnet, AChallengeMinedWithoutItsRowIsAdoptedFromTheIndex) {
  const std::size_t owner = 0;
  renter(owner);
  const std::uint64_t order = matched_order(owner, 5, 33);
  // The node stopped between the mined transaction and its row.
  auto id = run(challenge_chain_->open(order, 0, 0, 1));
  ASSERT_OK(id);
  catch_up();
  // The challenge's deadline is still ahead, so this pass reports nothing, yet it writes the row
  // that the listing below finds.
  auto pass = run(deps_.challenges->report_overdue());
  ASSERT_OK(pass);
  EXPECT_EQ(*pass, 0u);
  auto rows = run(deps_.challenges->list());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto state = run(challenge_chain_->challenge(*id));
  ASSERT_OK(state);
  // The adopted row must equal what the chain holds: its id, order, slot 0, first leaf 0, one leaf
  // and the market's deadline. The last field is the node's clock at adoption, not the time of the
  // opening transaction.
  EXPECT_EQ((*rows)[0], (retrieval_challenge::ChallengeRecord{static_cast<std::int64_t>(*id),
                                                              static_cast<std::int64_t>(order), 0, 0, 1,
                                                              static_cast<std::int64_t>(state->deadline), "open",
                                                              static_cast<std::int64_t>(clock_->now())}));

  advance(1900);
  catch_up();
  pass = run(deps_.challenges->report_overdue());
  ASSERT_OK(pass);
  // Once the deadline has passed, the adopted row is settled like one that the node wrote itself.
  EXPECT_EQ(*pass, 1u);
  EXPECT_EQ(run(deps_.challenges->list())->at(0).state, "missed");
}

TEST_F(ClaimDevnet, TheWatchLoopAndAClaimReportAMissedProofOnceAndAClaimIsPaid) {
  const std::size_t owner = 2;
  renter(owner);
  const std::uint64_t order = matched_order(owner, 6, 32);
  catch_up();
  auto slot = run(chain().market_view(chain::market::GetSlot{order, 0}));
  ASSERT_OK(slot);
  // Past the first check's proof window only (60 s periods, a 30 s window).
  const std::uint64_t closes = net().genesis() + slot->first_period * 60 + 30;
  // Lands one second past the window's end: if it closes at 1000 and the clock reads 990, time
  // moves by 11. When it is already past, the other branch avoids an unsigned underflow and still
  // moves by 1.
  advance(closes > clock_->now() ? closes - clock_->now() + 1 : 1);
  catch_up();

  auto watch = deps_.watch;
  auto pool = *pool_;
  // Built from the host's address, the slot's first period and the step of 2, this key names one
  // missed proof. Its confirmation in the outbox is the sign that the report was completed.
  const std::string key = slashing_watch::missed_proof_key(address_text(6), slot->first_period, 2);
  Result<json> claimed = claim_beside(
      [watch](runtime::CancelToken token) {
        return slashing_watch::run_watch(watch, std::chrono::milliseconds(20), token);
      },
      [pool, key]() -> Task<bool> {
        Result<bool> marked = co_await outbox::is_confirmed(pool, key);
        // A failed read counts as not settled yet, so polling simply tries again.
        co_return marked && *marked;
      });
  ASSERT_OK(claimed);
  // One attempt in total, though the loop and the claim both looked at the same missed proof.
  EXPECT_EQ(watch_chain_->reports.load(), 1);

  // The next check missed too: a claim alone reports it and is paid.
  advance(120);
  catch_up();
  Result<json> paid = run(claim_compensation(deps_, nullptr));
  ASSERT_OK(paid);
  // No loop is left to compete, so the claim itself makes the one new report, taking the counter
  // from 1 to 2. The received amount is checked only for being above zero, since its size is the
  // market's to decide.
  EXPECT_EQ((*paid)["reported"], 1);
  EXPECT_NE((*paid)["received"], "0") << paid->dump();
  EXPECT_EQ(watch_chain_->reports.load(), 2);
}

}  // namespace
}  // namespace velnar::node::api::commands
