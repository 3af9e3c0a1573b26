// Terms and the placement fee estimate against the development chain.
#include <gtest/gtest.h>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/features/orders/quoting.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::orders {
namespace {

class QuotingDevnet : public testing::MarketDevnetTest {};

TEST_F(QuotingDevnet, QuotesWithTheChainsPeriodAndEstimatesThePlacementFee) {
  const OrdersOnChain port(chain_of(3));
  // 60 s periods: a step of min(20 / 10, 259200 / 60) = 2 periods.
  auto t = run(terms(port, 1'000'000'000, 32, 20));
  ASSERT_OK(t);
  EXPECT_EQ(t->step, 2u);
  EXPECT_EQ(t->checks, 10u);
  EXPECT_TRUE(t->per_check == 1);

  chain_sync::testing::IndexDb db;
  auto index = chain_sync::build(db.pool(), std::make_shared<clock::testing::ManualClock>(1'700'000'000), 1);
  auto q = run(quote(port, *index, Pricing::manual(1'000'000'000), 32, 20, 1));
  ASSERT_OK(q);
  EXPECT_EQ(q->total_cost, "30");
  auto fee = run(estimate_place_fee(port, *q));
  ASSERT_OK(fee);
  auto gas_price = run(chain_of(3).gas_price());
  ASSERT_OK(gas_price);
  const auto wei = core::u128_from_decimal(*fee);
  ASSERT_TRUE(wei.has_value());
  // At least the approval and some order gas, at most the fixed fallbacks.
  EXPECT_GT(*wei, core::U128{21000} * *gas_price);
  EXPECT_LE(*wei, core::U128{kApproveGas + kPlaceOrderBaseGas + 3 * kPlaceOrderShardGas} * *gas_price);
}

}  // namespace
}  // namespace velnar::node::orders
