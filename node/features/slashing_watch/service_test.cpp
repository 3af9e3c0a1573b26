/*
 * Checks which proof checks count as closed, and how the service reports them over several passes.
 * The first test feeds closed_checks a table of schedules and times; the others run real passes
 * against a test database, a manual clock and a scripted market. Each of those places orders, sets
 * the market's answers under its mutex, runs tick and compares the returned count with the reports
 * and calls the market recorded. The call counts matter as much as the reports, since they show
 * which checks were settled without asking the market.
 */
#include "node/features/slashing_watch/service.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/features/slashing_watch/testing/scripted_watch_chain.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/db/testing/pool_test.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::slashing_watch {
namespace {

using testing::ScriptedWatchChain;
using Check = ScriptedWatchChain::Check;

constexpr const char* kMe = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr const char* kHostA = "0x00000000000000000000000000000000000000a1";
constexpr const char* kHostB = "0x00000000000000000000000000000000000000b2";

TEST(ClosedChecks, AreTheLastTenWhoseWindowHasClosed) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    core::Schedule schedule;
    std::uint64_t now;
    std::uint64_t genesis;
    V want;
  };
  // Every row runs with periods of 300 s and a window of 600 s. At 39000 the period is 130 and the
  // latest check, 124, closed at 37800. At 37300 that check is still open, so the list ends at
  // 112. At 30300 only check 100 has come up, and it closes at 30600, so nothing is returned.
  const Case cases[] = {
      {"three closed", {100, 12, 5}, 39000, 0, {100, 112, 124}},
      {"the latest still in its window", {100, 12, 5}, 37300, 0, {100, 112}},
      {"the first still open", {100, 12, 5}, 30300, 0, {}},
      {"long after the end", {100, 12, 5}, 10'000'000, 0, {100, 112, 124, 136, 148}},
      {"only the last ten", {0, 1, 20}, 10'000'000, 0, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"before genesis", {0, 1, 20}, 99, 100, {}},
      {"no checks", {0, 1, 0}, 10'000'000, 0, {}},
      {"before the start", {100, 12, 5}, 29000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closed_checks(c.schedule, c.now, c.genesis, 300, 600), c.want);
  }
}

class SlashingWatchTest : public db::testing::PoolTest {
 protected:
  // The base set-up must run first, because both builds below are handed *pool_.
  void SetUp() override {
    PoolTest::SetUp();
    sync_ = chain_sync::build(*pool_, clock_, 0);
    service_ = build(*pool_, sync_, chain_, clock_);
  }
  void TearDown() override {
    // Drops the fixture's service, and the pool handle it holds, before the base class tears down.
    service_.reset();
    PoolTest::TearDown();
  }


  // An order of the wallet with step 12 and 5 checks, one slot per entry of
  // `slots`: (provider or none, status, first period or none).
  struct Slot {
    std::optional<std::string> provider;
    // 1 is the status the service accepts as matched; a slot with 0 is passed over.
    int status = 1;
    std::optional<int> first_period = 100;
  };
  // Records the order through chain_sync, then sets each slot's status, provider and first period
  // directly in the table. A failed assertion in here returns from this helper only, not from the
  // calling test.
  void place(std::uint64_t id, std::vector<Slot> slots, std::string owner = kMe) {
    chain_sync::NewOrder o;
    o.order_id = id;
    o.owner = owner;
    o.step = 12;
    o.checks = 5;
    o.k = 1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      core::Bytes32 root{};
      // Gives each slot its own root: slot 0 is filled with 1, slot 1 with 2.
      root.fill(static_cast<std::uint8_t>(i + 1));
      o.roots.push_back(root);
      o.leaf_counts.push_back(1);
    }
    ASSERT_TRUE(run(sync_->record_placed(std::move(o))).has_value());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      // An absent provider or first period is written as NULL, which the service reads back as an
      // empty optional.
      exec("UPDATE chain_slots SET status = " + std::to_string(s.status) +
           ", provider = " + (s.provider ? "'" + *s.provider + "'" : std::string("NULL")) +
           ", first_period = " + (s.first_period ? std::to_string(*s.first_period) : std::string("NULL")) +
           " WHERE order_id = " + std::to_string(id) + " AND slot = " + std::to_string(i));
    }
  }

  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(39000);
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  // Shared with the service, so a test can change the script between passes; the fields are set
  // under the chain's mutex.
  std::shared_ptr<ScriptedWatchChain> chain_ = std::make_shared<ScriptedWatchChain>();
  std::shared_ptr<SlashingWatchService> service_;
};

TEST_F(SlashingWatchTest, ReportsEachUnprovenDueCheckOnceAcrossSlotsAndPasses) {
  // Proof window max(600, min(3600, 12 * 300 / 72)) = 600 s: at 39000 checks
  // 100, 112 and 124 have closed.
  place(1, {{kHostA}, {kHostB}, {std::nullopt}, {kHostB, 0}, {kHostB, 1, std::nullopt}});
  place(2, {{kHostA}});  // same host, periods and step as order 1's slot 0
  place(3, {{kHostB}}, "0x00000000000000000000000000000000000000ee");  // not the wallet's
  {
    std::lock_guard lock(chain_->mutex);
    chain_->proven_checks = {{kHostA, 112, 12}};
    chain_->not_due = {{kHostB, 100, 12}};
  }
  Result<std::uint64_t> first = run(service_->tick());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // Two hosts with three closed checks each make six candidates; one is proven and one is not due,
  // which leaves four. The last three slots of order 1 add none, lacking a provider, the matched
  // status or a first period.
  EXPECT_EQ(*first, 4u);
  // The order is part of the expectation: candidates are sorted by provider, then by period.
  EXPECT_EQ(chain_->reports(),
            (std::vector<Check>{{kHostA, 100, 12}, {kHostA, 124, 12}, {kHostB, 112, 12}, {kHostB, 124, 12}}));
  for (const auto& [provider, period, step] : chain_->reports()) {
    SCOPED_TRACE(provider + " " + std::to_string(period));
    Result<std::optional<outbox::OutboxRow>> row = run(outbox::find(*pool_, missed_proof_key(provider, period, step)));
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->kind, "report_missed_proof");
    EXPECT_EQ((*row)->state, "confirmed");
    EXPECT_EQ((*row)->payload, "");
    // The stamp comes from the manual clock, which does not move during the pass.
    EXPECT_EQ((*row)->created_at, 39000);
    EXPECT_TRUE((*row)->tx_hash.has_value());
  }

  // The next pass settles every check from its marker or the market; the
  // one after that costs the address and timing reads only.
  Result<std::uint64_t> second = run(service_->tick());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 0u);
  const int calls = chain_->calls();
  EXPECT_EQ(run(service_->tick()).value(), 0u);
  EXPECT_EQ(chain_->calls(), calls + 2);
  EXPECT_EQ(chain_->reports().size(), 4u);
}

// With 112 and 124 proven, check 100 would be the one miss to report, so an empty report list
// shows that its marker was honoured.
TEST_F(SlashingWatchTest, AMarkerSurvivesARestartAndCostsNoChainCall) {
  place(1, {{kHostA}});
  ASSERT_TRUE(run(outbox::record_confirmed(*pool_, missed_proof_key(kHostA, 100, 12), "report_missed_proof",
                                           "0x01", 5))
                  .value());
  {
    std::lock_guard lock(chain_->mutex);
    chain_->proven_checks = {{kHostA, 112, 12}, {kHostA, 124, 12}};
  }
  // A fresh service has an empty memory: 100 is settled from its marker
  // without asking the market, 112 and 124 by the market.
  auto restarted = build(*pool_, sync_, chain_, clock_);
  EXPECT_EQ(run(restarted->tick()).value(), 0u);
  EXPECT_EQ(chain_->calls(), 2 + 2 * 2);  // address, timing, then due and proven for 112 and 124
  EXPECT_TRUE(chain_->reports().empty());
}

TEST_F(SlashingWatchTest, AFailedReportIsTriedAgainAndAFailedReadEndsThePass) {
  place(1, {{kHostA}});
  {
    std::lock_guard lock(chain_->mutex);
    chain_->report_error = AppError::chain("insufficient funds for gas");
  }
  Result<std::uint64_t> failing = run(service_->tick());
  ASSERT_TRUE(failing.has_value()) << failing.error().display();
  // All three reports fail, yet the pass itself succeeds and counts none of them.
  EXPECT_EQ(*failing, 0u);
  {
    std::lock_guard lock(chain_->mutex);
    chain_->report_error.reset();
    // The first candidate now fails at due_slots, and that error comes back as the result of the
    // whole pass.
    chain_->due_error = AppError::chain("rpc down");
  }
  Result<std::uint64_t> broken = run(service_->tick());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), AppError::chain("rpc down"));
  {
    std::lock_guard lock(chain_->mutex);
    chain_->due_error.reset();
  }
  // All of 100, 112 and 124 are reported, so neither earlier pass had marked a check as settled.
  EXPECT_EQ(run(service_->tick()).value(), 3u);
}

TEST_F(SlashingWatchTest, WithoutAWalletEveryPassFailsAtTheAddress) {
  place(1, {{kHostA}});
  {
    std::lock_guard lock(chain_->mutex);
    chain_->address.reset();
  }
  Result<std::uint64_t> pass = run(service_->tick());
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().code(), ErrorCode::Locked);
  // The single call is the address read; the pass stops before it asks for the timing.
  EXPECT_EQ(chain_->calls(), 1);
}

TEST_F(SlashingWatchTest, OverlappingPassesReportAMissOnce) {
  place(1, {{kHostA}});
  clock_->set(37300);  // checks 100 and 112 have closed
  {
    std::lock_guard lock(chain_->mutex);
    // Keeps the first pass suspended inside a report long enough for the second to overlap it if
    // the lock did not hold it back.
    chain_->report_delay = std::chrono::milliseconds(200);
  }
  // The service is passed as a parameter so that the coroutine's frame owns a reference while both
  // passes run.
  auto both = [](std::shared_ptr<SlashingWatchService> s)
      -> Task<std::tuple<Result<std::uint64_t>, Result<std::uint64_t>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto a = s->tick();
    auto b = s->tick();
    // The && operator runs both passes concurrently and waits for both results.
    co_return co_await (std::move(a) && std::move(b));
  };
  auto [a, b] = run(both(service_));
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Only the sum is fixed, as either pass may take the lock first; the other then finds the
  // markers and reports nothing.
  EXPECT_EQ(*a + *b, 2u);  // 100 and 112
  EXPECT_EQ(chain_->reports(), (std::vector<Check>{{kHostA, 100, 12}, {kHostA, 112, 12}}));
}

}  // namespace
}  // namespace velnar::node::slashing_watch
