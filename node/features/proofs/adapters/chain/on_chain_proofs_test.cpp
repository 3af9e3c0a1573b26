// OnChainProofs over a scripted endpoint: reward pools at the 128-bit edge,
// unequal dataset lists, and timing stopping at its first failed read.
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"

#include <gtest/gtest.h>

#include "node/features/offers/adapters/chain/testing/scripted_market.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/outbox/outbox_table.hpp"

namespace velnar::node::proofs {
namespace {

using chain::AbiWriter;
using chain::U256;
using db::testing::run_blocking;
using offers::testing::hex_result;
using offers::testing::ScriptedMarket;
using offers::testing::selector;
namespace market = chain::market;

// Gives each test its own database file and builds the adapter over a scripted endpoint, so no
// real chain is needed.
class OnChainProofsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  // Closes the pool while the temporary directory still exists, so the database is not open when
  // its file is removed.
  void TearDown() override { run_blocking(pool_->close()); }

  // Each call builds a new adapter and replaces transport_, so call counts must be read from the
  // transport of the latest one. The clock stands at 5, which is the time rows are stamped with.
  std::shared_ptr<ProofChain> port(ScriptedMarket& market) {
    transport_ = market.transport();
    auto on = offers::OnChain::build(chain::Chain::over(offers::testing::scripted_settings(), transport_), *pool_,
                                     std::make_shared<clock::testing::ManualClock>(5));
    return proof_chain(std::move(on));
  }

  // Declared first and so destroyed last, after the pool whose file lives in it.
  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::shared_ptr<chain::testing::FakeTransport> transport_;
};

TEST_F(OnChainProofsTest, RewardPoolFitsOneHundredTwentyEightBits) {
  ScriptedMarket market;
  market.calls.emplace(selector<market::RewardPool>(), hex_result(AbiWriter().uint(U256(core::kU128Max)).encode()));
  EXPECT_EQ(run_blocking(port(market)->reward_pool(1, 0)), core::kU128Max);

  // Assignment is needed here: emplace would keep the answer already stored for this selector.
  // U256(1, 0) has 1 in its high half, which is 2^128, the first value that no longer fits.
  market.calls[selector<market::RewardPool>()] = hex_result(AbiWriter().uint(U256(1, 0)).encode());
  auto too_large = run_blocking(port(market)->reward_pool(1, 0));
  EXPECT_ERR(too_large, AppError::Kind::Chain);
  EXPECT_EQ(too_large.error().text(), kRewardPoolTooLarge);
}

TEST_F(OnChainProofsTest, DatasetPairsUpToTheShorterList) {
  struct Case {
    std::vector<std::uint64_t> orders;
    std::vector<std::uint32_t> slots;
    std::vector<DatasetSlot> expect;
  };
  // Covers a longer id list, a longer slot list and two empty ones. Empty lists give an empty
  // result, not an error.
  const std::vector<Case> cases = {
      {{7, 8, 9}, {0, 4}, {{7, 0}, {8, 4}}},
      {{7}, {1, 2}, {{7, 1}}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orders.size());
    ScriptedMarket market;
    market.calls.emplace(selector<market::DatasetSlots>(),
                         hex_result(AbiWriter().uint64_array(c.orders).uint32_array(c.slots).encode()));
    // The script answers by selector alone, so the zero addresses, period and step have no effect
    // on the result.
    auto slots = run_blocking(port(market)->dataset_slots({}, {}, 3, 1));
    ASSERT_OK(slots);
    EXPECT_EQ(*slots, c.expect);
  }
}

TEST_F(OnChainProofsTest, TimingStopsAtTheFirstFailedRead) {
  ScriptedMarket market;
  market.calls.emplace(selector<market::Genesis>(), hex_result(AbiWriter().uint(std::uint64_t{100}).encode()));
  // The window length is scripted although it should not be read. Only the call count can then
  // show that timing stopped early.
  market.calls.emplace(selector<market::WindowLen>(), hex_result(AbiWriter().uint(std::uint64_t{30}).encode()));
  auto proofs = port(market);
  auto failed = run_blocking(proofs->timing());
  EXPECT_ERR(failed, AppError::Kind::Chain);
  EXPECT_EQ(transport_->count("eth_call"), 2u);  // genesis, periodLen; no windowLen

  // Supplying the one missing answer makes the same read succeed, which confirms that it alone
  // caused the failure.
  market.calls.emplace(selector<market::PeriodLen>(), hex_result(AbiWriter().uint(std::uint64_t{60}).encode()));
  EXPECT_EQ(run_blocking(port(market)->timing()), (Timing{100, 60, 30}));
}

TEST_F(OnChainProofsTest, WithoutWalletCallsFailAndTheirRowsSaySo) {
  ScriptedMarket market;
  auto proofs = port(market);
  EXPECT_ERR(run_blocking(proofs->me()), ErrorCode::Locked);
  // The row is written even though signing is impossible, so a failed send leaves a trace under
  // its key.
  auto settled = run_blocking(proofs->settle_rewards("settle_rewards:1:0:7", 1, 0));
  EXPECT_ERR(settled, ErrorCode::Locked);
  auto row = run_blocking(outbox::find(*pool_, "settle_rewards:1:0:7"));
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->kind, "settle_rewards");
  EXPECT_EQ((*row)->state, "failed");
  EXPECT_EQ((*row)->error, std::string(chain::kNoWalletMessage));
  EXPECT_EQ((*row)->created_at, 5);
  // The missing wallet is noticed before any request goes out, so the endpoint sees no traffic at
  // all.
  EXPECT_TRUE(transport_->calls().empty());
}

}  // namespace
}  // namespace velnar::node::proofs
