// The index step against the development chain: what the market's own
// transactions leave in the index.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/chain_sync/testing/market_driver.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"

namespace velnar::node::chain_sync {
namespace {

using chain::U128;
using chain::U256;

// Joins the two bases the checks need: a running chain from DevnetTest and a database from
// IndexDb. Chain calls and index calls both go through DevnetTest::run, so each one finishes
// before the next statement starts.
class IndexDevnet : public chain::testing::DevnetTest, protected testing::IndexDb {
 protected:
  // Steps until the cursor reaches the head.
  void catch_up(ChainSyncService& service, const std::shared_ptr<const chain::SyncSource>& source) {
    // step() returns how many blocks the cursor moved, and 0 means it has reached the head. At
    // most nine steps can move the cursor here, since the tenth must return 0 or the loop ends in
    // the failure below.
    for (int i = 0; i < 10; ++i) {
      auto advanced = DevnetTest::run(service.step(source));
      ASSERT_OK(advanced);
      if (*advanced == 0) {
        return;
      }
    }
    // A fatal check in a void helper leaves only the helper, so the calling test still runs its
    // own checks after this.
    FAIL() << "the index did not catch up";
  }
};

TEST_F(IndexDevnet, MarketTransactionsAppearAsRows) {
  const std::size_t renter_account = 3;
  const std::size_t host_account = 4;
  const chain::Chain renter = chain(local_sender(renter_account));
  const chain::Chain host = chain(local_sender(host_account));
  // The head is read before any transaction is sent. The service later starts at this block plus
  // one, so the window holds this test's transactions and not what the chain had before.
  auto first = DevnetTest::run(renter.block_number());
  ASSERT_OK(first);

  const U256 price(U128{1'000'000'000});
  ASSERT_OK(DevnetTest::run(testing::fund(renter, U256(U128{1} << 90))));
  ASSERT_OK(DevnetTest::run(testing::fund(host, U256(U128{1} << 90))));
  chain::market::MarketCall post = chain::market::PostOffer{price, 1 << 30, 1000, 0, false, "host-endpoint"};
  auto posted = DevnetTest::run(host.send_market(std::move(post)));
  ASSERT_OK(posted);
  auto placed = DevnetTest::run(testing::place_order(renter, 7001, 1, price, 20, chain::Bytes{0xde, 0xad, 0xbe}));
  ASSERT_OK(placed);
  // Only slot 1 of the three is matched, so the slot loop below can compare a matched row with
  // open ones in the same order.
  auto matched = DevnetTest::run(testing::match_slot(host, *placed, 1));
  ASSERT_OK(matched);
  core::Bytes32 key{};
  key.fill(0x4B);
  chain::market::MarketCall mark = chain::market::MarkPublic{placed->order_id, key};
  auto marked = DevnetTest::run(renter.send_market(std::move(mark)));
  ASSERT_OK(marked);

  auto service = build(pool(), std::make_shared<clock::SystemClock>(), *first + 1);
  const std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain());
  catch_up(*service, source);
  // The version rises once for a step that finds logs, not once per log. A lower bound is enough
  // because the number of steps depends on how the blocks fall into windows.
  EXPECT_GE(service->version(), 1u);
  EXPECT_FALSE(service->lagging());

  const std::string renter_text = chain::to_hex(address(renter_account));
  const std::string host_text = chain::to_hex(address(host_account));
  auto order = DevnetTest::run(service->order(placed->order_id));
  ASSERT_OK(order);
  ASSERT_TRUE(order->has_value());
  EXPECT_EQ((*order)->owner, renter_text);
  // Prices are stored as decimal text, so the 256-bit 1'000'000'000 posted above is compared as a
  // string.
  EXPECT_EQ((*order)->price, "1000000000");
  EXPECT_EQ((*order)->k, 1);
  EXPECT_EQ((*order)->n, 3);
  EXPECT_EQ((*order)->shard_bytes, 4096);
  EXPECT_EQ((*order)->manifest, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe}));
  EXPECT_EQ((*order)->file_key, chain::to_hex(key));
  // The test does not calculate the per-check amount, so it asks only that the market's value is
  // not zero.
  EXPECT_NE((*order)->per_check, "0");

  auto slots = DevnetTest::run(service->slots(placed->order_id));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SlotRow& s = (*slots)[i];
    EXPECT_EQ(s.root, chain::to_hex(testing::test_root(placed->leaves[i])));
    EXPECT_EQ(s.leaf_count, 1);
    if (i == 1) {
      EXPECT_EQ(s.provider, host_text);
      EXPECT_EQ(s.status, kSlotMatched);
      EXPECT_TRUE(s.matched_at.has_value());
      EXPECT_NE(s.collateral, "0");
      // value_or(0) turns a missing period into 0, so an absent value fails here just as a zero
      // does.
      EXPECT_GT(s.first_period.value_or(0), 0);
    } else {
      EXPECT_EQ(s.provider, std::nullopt);
      EXPECT_EQ(s.status, kSlotOpen);
      EXPECT_EQ(s.matched_at, std::nullopt);
    }
  }
  auto held = DevnetTest::run(service->slots_of_provider(host_text));
  ASSERT_OK(held);
  EXPECT_EQ(held->size(), 1u);

  auto offer = DevnetTest::run(service->offer(host_text));
  ASSERT_OK(offer);
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->price, "1000000000");
  EXPECT_EQ((*offer)->endpoint, "host-endpoint");
  EXPECT_TRUE((*offer)->active);
  EXPECT_EQ((*offer)->capacity_bytes, 1 << 30);

  auto rows = DevnetTest::run(service->events(std::nullopt, std::nullopt, 0, kI64Max));
  ASSERT_OK(rows);
  // Returns the first row with the name, or null when there is none. The pointers refer into rows,
  // which therefore has to stay unchanged while they are used.
  auto find = [&](std::string_view name) -> const EventRow* {
    for (const EventRow& r : *rows) {
      if (r.name == name) {
        return &r;
      }
    }
    return nullptr;
  };
  const EventRow* offer_row = find("OfferPosted");
  const EventRow* placed_row = find("OrderPlaced");
  const EventRow* matched_row = find("SlotMatched");
  const EventRow* public_row = find("MarkedPublic");
  // This has to be a fatal check, since the lines below dereference all four pointers.
  ASSERT_TRUE(offer_row && placed_row && matched_row && public_row);
  EXPECT_EQ(offer_row->provider, host_text);
  EXPECT_EQ(offer_row->tx_hash, chain::to_hex(posted->transaction_hash));
  EXPECT_EQ(placed_row->order_id, static_cast<std::int64_t>(placed->order_id));
  EXPECT_EQ(placed_row->owner, renter_text);
  EXPECT_EQ(placed_row->block, static_cast<std::int64_t>(placed->receipt.block_number));
  EXPECT_GT(placed_row->ts, 0);
  EXPECT_EQ(placed_row->tx_hash, chain::to_hex(placed->receipt.transaction_hash));
  EXPECT_NE(placed_row->data.find("\"n\":3"), std::string::npos);
  EXPECT_EQ(matched_row->provider, host_text);
  EXPECT_NE(matched_row->data.find("\"slot\":1"), std::string::npos);
  // The key sent with MarkPublic is not repeated in the event row. It is found on the order
  // instead, as the file_key check above shows.
  EXPECT_EQ(public_row->data, "{}");

  // A later step with nothing new leaves the rows as they are.
  const std::size_t before = rows->size();
  // If the chain has not moved, the first step returns 0 at once. If it has gained blocks without
  // market logs, the cursor moves but no row is added, so the count holds in both cases.
  catch_up(*service, source);
  auto again = DevnetTest::run(service->events(std::nullopt, std::nullopt, 0, kI64Max));
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), before);
}

}  // namespace
}  // namespace velnar::node::chain_sync
