// The market reads through the command interface over a real node, with one
// host holding more shard bytes than a signed 64-bit sum can hold: the chain
// bounds a host's bytes only by its own capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "node/api/dispatch/run.hpp"
#include "node/api/events/testing/recording_sink.hpp"
#include "node/api/views/testing/index_rows.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/features/wallet/dto.hpp"

namespace velnar::node::api::commands {
namespace {

using nlohmann::json;
using views::testing::EventSeed;
using views::testing::OrderSeed;
using views::testing::SlotSeed;
using views::testing::insert;

constexpr std::int64_t kThreeQuarters = std::int64_t{3} << 61;  // 0.75 * 2^63

class MarketReadsAtTheLimit : public views::testing::ViewsTest {
 protected:
  std::string offer(const std::string& provider, const std::string& price, std::int64_t capacity) {
    return "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, "
           "active, endpoint, posted_at) VALUES ('" +
           provider + "', '" + price + "', " + std::to_string(capacity) + ", 1000, 0, 1, 1, '{}', 1);";
  }
  Result<json> dispatch(const char* command, json args) {
    return call(dispatch::run(node, sink, command, std::move(args)));
  }

  std::shared_ptr<app::Node> node;
  std::shared_ptr<events::testing::RecordingSink> sink = std::make_shared<events::testing::RecordingSink>();
};

TEST_F(MarketReadsAtTheLimit, BookQuoteAndFileListAnswer) {
  clock->set(100'000);
  node = start();
  ASSERT_TRUE(node);
  const std::string big = wallet::address_text(address(4));
  const std::string small = wallet::address_text(address(5));
  const std::string owner = wallet::address_text(address(6));
  const std::string renter = wallet::address_text(address(7));
  store_wallet("metamask", renter);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  exec(offer(big, "100", kMax) + offer(small, "200", 1 << 30) +
       // Two slots of `big`, matched today, at three quarters of 2^63 bytes each.
       insert(OrderSeed{.order_id = 1, .owner = owner, .shard_bytes = kThreeQuarters, .n = 1}) +
       insert(OrderSeed{.order_id = 2, .owner = owner, .shard_bytes = kThreeQuarters, .n = 1}) +
       insert(SlotSeed{.order_id = 1, .status = 1, .provider = big}) +
       insert(SlotSeed{.order_id = 2, .status = 1, .provider = big}) +
       insert(EventSeed{.block = 1, .name = "SlotMatched", .order_id = 1, .ts = 99'000}) +
       insert(EventSeed{.block = 2, .name = "SlotMatched", .order_id = 2, .ts = 99'000}) +
       // A file of the renter's with an open slot.
       insert(OrderSeed{.order_id = 3, .owner = renter, .n = 1}) + insert(SlotSeed{.order_id = 3, .status = 0}) +
       "INSERT INTO local_files (order_id, name, size, created_at) VALUES (3, 'a.txt', 10, 1);");

  auto book = dispatch("get_order_book", nullptr);
  EXPECT_TRUE(book) << book.error().display();
  if (book) {
    EXPECT_EQ((*book)["matched_bytes_24h"], kMax);
    EXPECT_EQ((*book)["offers"].size(), 2u);
    EXPECT_EQ((*book)["market_price"], "1000000");
    EXPECT_EQ((*book)["market_price_source"], "matched_24h");
  }

  // `big` is full; the quote prices its three slots at the only host with room.
  auto quote = dispatch("quote_order", json::parse(R"({"shard_bytes":4096,"k":1,"duration":30,
                                                       "pricing":{"mode":"market","slippage_bps":100}})"));
  EXPECT_TRUE(quote) << quote.error().display();
  if (quote) {
    EXPECT_EQ((*quote)["largest_free_bytes"], 1 << 30);
    EXPECT_EQ((*quote)["price"], "202");
  }

  auto files = dispatch("list_files", json::object());
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0]["name"], "a.txt");
}

}  // namespace
}  // namespace velnar::node::api::commands
