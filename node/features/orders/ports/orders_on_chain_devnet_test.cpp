// OrdersOnChain against the development chain: real allowances, balances,
// placed, pending and reverted orders, and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/ports/testing/market_devnet.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::orders {
namespace {

using ::testing::HasSubstr;
using testing::small_order;

class OrdersDevnet : public testing::MarketDevnetTest {
 protected:
  std::shared_ptr<OrdersChain> port(std::size_t account) { return std::make_shared<OrdersOnChain>(chain_of(account)); }
  // The account's mined transaction count.
  std::uint64_t mined_count(std::size_t account) {
    return std::stoull(rpc("eth_getTransactionCount", {address_text(account), "latest"}).get<std::string>(), nullptr,
                       16);
  }
  // A port that keeps origins in a database of its own, with the allowance given.
  std::shared_ptr<OrdersChain> noting_port(std::size_t account, const db::Pool& pool) {
    auto p = std::make_shared<OrdersOnChain>(chain_of(account), kBrief, pool);
    EXPECT_OK(run(p->ensure_allowance(30)));
    return p;
  }
  static constexpr chain::ReceiptWait kBrief{3, std::chrono::milliseconds(5)};
};

TEST_F(OrdersDevnet, PlacesAnOrderAndFollowsItWhilePending) {
  const std::size_t renter = 1;
  auto p = port(renter);
  EXPECT_EQ(run(p->period_len()), std::uint64_t{60});
  EXPECT_EQ(run(p->my_address()), address_text(renter));
  EXPECT_FALSE(run(p->needs_confirmation()));

  // The fee of the first order includes the approval; once approved it is the
  // order's own estimate, below the fixed fallback.
  const PlaceOrderCall call = small_order(1).call;
  const core::U128 need = 30;  // 3 slots of 10 checks at 1 token each
  auto price = run(chain_of(renter).gas_price());
  ASSERT_OK(price);
  auto before = run(p->place_fee(call, need));
  ASSERT_OK(before);
  ASSERT_OK(run(p->ensure_allowance(need)));
  auto after = run(p->place_fee(call, need));
  ASSERT_OK(after);
  EXPECT_LT(*after, *before);
  EXPECT_LT(*after, core::U128{258000 + 3 * 68000} * *price);

  std::string hash;
  {
    ManualMining paused(this);
    auto submitted = run(p->submit_place_order(call));
    ASSERT_OK(submitted);
    hash = *submitted;
    EXPECT_THAT(hash, ::testing::MatchesRegex("0x[0-9a-f]{64}"));
    EXPECT_EQ(run(p->placed_order(hash)), PlaceStatus::pending());
    rpc("evm_mine", nlohmann::json::array());
  }
  auto placed = run(p->placed_order(hash));
  ASSERT_OK(placed);
  ASSERT_EQ(placed->kind(), PlaceStatus::Kind::Placed);
  auto order = run(chain_of(renter).market_view(chain::market::GetOrder{*placed->order_id()}));
  ASSERT_OK(order);
  EXPECT_EQ(order->owner, address(renter));
  EXPECT_EQ(order->n, 3u);

  // The waiting form gives the next id and the same answer when followed.
  auto second = run(p->place_order(small_order(2).call));
  ASSERT_OK(second);
  EXPECT_EQ(second->first, *placed->order_id() + 1);
  EXPECT_EQ(run(p->placed_order(second->second)), PlaceStatus::placed(second->first));

  // Cancelling returns every unmatched slot; a second cancel has nothing left.
  auto cancelled = run(p->cancel_unmatched(second->first));
  ASSERT_OK(cancelled);
  EXPECT_NE(*cancelled, second->second);
  auto again = run(p->cancel_unmatched(second->first));
  EXPECT_ERR(again, AppError::Kind::Chain);
  // Another wallet may not cancel the order.
  EXPECT_ERR(run(port(2)->cancel_unmatched(*placed->order_id())), AppError::Kind::Chain);
}

TEST_F(OrdersDevnet, RevertedAndUnknownOrdersAndBalances) {
  // anvil signs for its unlocked accounts; a fixed gas limit skips the
  // estimate, so the refused order (k = 0) is mined and fails.
  PlaceOrderCall bad = small_order(3).call;
  bad.k = 0;
  const std::string hash = rpc("eth_sendTransaction", {{{"from", address_text(3)},
                                                        {"to", chain::to_hex(net().market())},
                                                        {"data", chain::to_hex(place_call(bad).encode())},
                                                        {"gas", "0x100000"}}})
                               .get<std::string>();
  EXPECT_EQ(run(port(3)->placed_order(hash)), PlaceStatus::reverted());

  // The waiting form reports the sender's refusal unchanged.
  auto placed = run(port(3)->place_order(bad));
  EXPECT_ERR(placed, AppError::Kind::Chain);

  // A hash the chain never saw is pending, with or without a wallet.
  const std::string unknown = "0x" + std::string(64, 'e');
  EXPECT_EQ(run(std::make_shared<OrdersOnChain>(chain())->placed_order(unknown)), PlaceStatus::pending());

  // Balances are the wallet's own.
  auto p = port(4);
  auto balances = run(p->balances());
  ASSERT_OK(balances);
  const chain::Chain c = chain();
  auto tokens = run(c.token_view(chain::token::BalanceOf{address(4)}));
  ASSERT_OK(tokens);
  auto native = run(c.balance(address(4)));
  ASSERT_OK(native);
  EXPECT_EQ(balances->first, tokens->saturate_u128());
  EXPECT_EQ(balances->second, native->saturate_u128());
  EXPECT_GT(balances->first, core::U128{0});
}

// A stored placement hash is settled by the shared broadcast rules; the
// wallet counts as quiet only with nothing of it in the pool.
TEST_F(OrdersDevnet, SettlesAStoredPlacementAndTellsAQuietWallet) {
  const std::size_t renter = 5;
  const chain::ReceiptWait brief{3, std::chrono::milliseconds(5)};
  auto p = std::make_shared<OrdersOnChain>(chain_of(renter), brief);
  ASSERT_OK(run(p->ensure_allowance(30)));
  std::string hash;
  {
    ManualMining paused(this);
    auto submitted = run(p->submit_place_order(small_order(4).call));
    ASSERT_OK(submitted);
    hash = *submitted;
    // In the pool: neither quiet nor settled.
    auto busy = run(p->wallet_quiet());
    ASSERT_OK(busy);
    EXPECT_EQ(*busy, std::optional<std::uint64_t>());
    EXPECT_EQ(run(p->settle_placement(hash, 3)), (PlaceSettlement{PlaceSettlement::Kind::Unconfirmed, 0}));
    rpc("evm_mine", nlohmann::json::array());
  }
  auto settled = run(p->settle_placement(hash, 3));
  ASSERT_OK(settled);
  EXPECT_EQ(settled->kind, PlaceSettlement::Kind::Placed);
  EXPECT_EQ(run(p->placed_order(hash)), PlaceStatus::placed(settled->order_id));
  auto quiet = run(p->wallet_quiet());
  ASSERT_OK(quiet);
  ASSERT_TRUE(quiet->has_value());
  EXPECT_EQ(**quiet, run(chain_of(renter).block_number()).value());

  // A hash the endpoint never saw proves nothing: it may sit in another pool,
  // and nothing can ever tell.
  EXPECT_EQ(run(p->settle_placement("0x" + std::string(64, 'e'), 3)),
            (PlaceSettlement{PlaceSettlement::Kind::Unseen, 0}));
  EXPECT_ERR(run(p->settle_placement("0x12", 3)), AppError::Kind::Invalid);
  // Without a wallet there is no pool to look at.
  EXPECT_ERR(run(std::make_shared<OrdersOnChain>(chain())->wallet_quiet()), ErrorCode::Locked);
}

// A placement the pool dropped could still be mined from another pool while
// its nonce is free: it counts as gone only once the wallet's nonce has passed
// it, which a node restarted over the same database can still tell.
TEST_F(OrdersDevnet, ADroppedPlacementIsGoneOnlyOnceItsNonceIsUsed) {
  const std::size_t renter = 6;
  const chain::ReceiptWait brief = kBrief;
  db::testing::TempDir dir;
  auto pool = db::testing::run_blocking(db::connect(dir.path() / "node.db"));
  ASSERT_OK(pool);
  auto p = noting_port(renter, *pool);
  const auto count = [&] { return mined_count(renter); };
  std::string hash;
  {
    ManualMining paused(this);
    auto submitted = run(p->submit_place_order(small_order(5).call));
    ASSERT_OK(submitted);
    hash = *submitted;
    const std::uint64_t nonce = count();
    rpc("anvil_dropTransaction", {hash});
    ASSERT_TRUE(rpc("eth_getTransactionByHash", {hash}).is_null());

    // Another transaction of the wallet takes the nonce.
    rpc("eth_sendTransaction", {{{"from", address_text(renter)}, {"to", address_text(renter)}, {"value", "0x0"}}});
    rpc("evm_mine", nlohmann::json::array());
    ASSERT_EQ(count(), nonce + 1);
  }
  auto restarted = std::make_shared<OrdersOnChain>(chain_of(renter), brief, *pool);
  EXPECT_EQ(run(restarted->settle_placement(hash, 3)), (PlaceSettlement{PlaceSettlement::Kind::Dropped, 0}));
  // With nothing kept of it, nothing proves it gone, and nothing ever will.
  auto forgetful = std::make_shared<OrdersOnChain>(chain_of(renter), brief);
  EXPECT_EQ(run(forgetful->settle_placement(hash, 3)), (PlaceSettlement{PlaceSettlement::Kind::Unseen, 0}));
  db::testing::run_blocking(pool->close());
}

// A placement of the node's own key that the pool evicted while its nonce is
// free is broadcast again unchanged by the settling: the same hash at the
// same nonce, so it is placed once and nothing else is mined.
TEST_F(OrdersDevnet, AnEvictedPlacementOfTheNodesKeyIsBroadcastAgainAtItsNonce) {
  const std::size_t renter = 7;
  db::testing::TempDir dir;
  auto pool = db::testing::run_blocking(db::connect(dir.path() / "node.db"));
  ASSERT_OK(pool);
  auto p = noting_port(renter, *pool);
  const std::uint64_t nonce = mined_count(renter);
  std::string hash;
  {
    ManualMining paused(this);
    auto submitted = run(p->submit_place_order(small_order(6).call));
    ASSERT_OK(submitted);
    hash = *submitted;
    rpc("anvil_dropTransaction", {hash});
    ASSERT_TRUE(rpc("eth_getTransactionByHash", {hash}).is_null());
    EXPECT_EQ(run(p->settle_placement(hash, 1)), (PlaceSettlement{PlaceSettlement::Kind::Unconfirmed, 0}));
    EXPECT_FALSE(rpc("eth_getTransactionByHash", {hash}).is_null());
    rpc("evm_mine", nlohmann::json::array());
  }
  auto settled = run(p->settle_placement(hash, 3));
  ASSERT_OK(settled);
  EXPECT_EQ(settled->kind, PlaceSettlement::Kind::Placed);
  EXPECT_EQ(mined_count(renter), nonce + 1);
  db::testing::run_blocking(pool->close());
}

}  // namespace
}  // namespace velnar::node::orders
