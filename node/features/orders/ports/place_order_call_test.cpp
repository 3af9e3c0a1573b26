/*
 * Checks that place_call copies each value and that order_id_of picks the right log out of good,
 * foreign and damaged ones. placed_log builds a well-formed log, which the tests then bend one way
 * at a time. Warnings are captured too, so a log skipped silently is told apart from one reported
 * as malformed.
 */
#include "node/features/orders/ports/place_order_call.hpp"

#include <gtest/gtest.h>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::orders {
namespace {

using chain::LogEntry;

const core::Address kMarket = *chain::parse_address("0x5fbdb2315678afecb367f032d93f642f64180aa3");
const core::Address kOther = *chain::parse_address("0x00000000000000000000000000000000000000ee");

// An OrderPlaced log of `id` as the market writes it.
LogEntry placed_log(const core::Address& from, std::uint64_t id) {
  LogEntry log;
  log.address = from;
  // The id is written as the second topic, not in the data, so a case can damage the data and
  // leave the id intact.
  log.topics = {chain::market::OrderPlaced::topic(), core::u256_be(id), core::address_word(kOther)};
  chain::AbiWriter w;
  const chain::Bytes manifest{1, 2, 3};
  w.uint(chain::U256(core::U128{7})).uint(20).uint(2).uint(10).uint(32).uint(1).uint(3).bytes(manifest);
  log.data = w.encode();
  return log;
}

TEST(PlaceCall, CarriesEveryValueWithThePriceWidened) {
  PlaceOrderCall call;
  call.price = core::kU128Max;
  call.duration = 20;
  call.shard_bytes = 64;
  call.k = 1;
  call.roots = {core::Bytes32{1}, core::Bytes32{2}, core::Bytes32{3}};
  call.leaf_counts = {2, 2, 1};
  call.manifest = {9, 8};
  const chain::market::PlaceOrder m = place_call(call);
  EXPECT_EQ(m.price, chain::U256(core::kU128Max));
  EXPECT_EQ(m.duration, 20u);
  EXPECT_EQ(m.shard_bytes, 64u);
  EXPECT_EQ(m.k, 1u);
  EXPECT_EQ(m.roots, call.roots);
  EXPECT_EQ(m.leaf_counts, call.leaf_counts);
  EXPECT_EQ(m.manifest, call.manifest);
}

TEST(OrderIdOf, TakesTheFirstMarketOrderPlacedLog) {
  LogEntry truncated = placed_log(kMarket, 5);
  // Two 32-byte words remain and the signature topic still matches, so the log passes the filter
  // and fails in decode, with a warning.
  truncated.data.resize(64);
  LogEntry short_topics = placed_log(kMarket, 6);
  // Drops the address word; the signature stays in front, so this too is refused by decode and not
  // by the filter.
  short_topics.topics.pop_back();
  LogEntry transfer;
  transfer.address = kMarket;
  // From the market but with another signature: passed over before decoding, hence no warning.
  transfer.topics = {chain::event_topic("Transfer(address,address,uint256)"), core::Bytes32{}, core::Bytes32{}};
  transfer.data = chain::Bytes(32, 0);

  struct Case {
    const char* name;
    std::vector<LogEntry> logs;
    std::optional<std::uint64_t> id;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"one log", {placed_log(kMarket, 41)}, 41, 0},
      {"first of two", {placed_log(kMarket, 3), placed_log(kMarket, 4)}, 3, 0},
      {"another event first", {transfer, placed_log(kMarket, 8)}, 8, 0},
      // A contract the transaction called may forge the event; only the market counts.
      {"another contract's log", {placed_log(kOther, 99), placed_log(kMarket, 12)}, 12, 0},
      {"only another contract's log", {placed_log(kOther, 99)}, std::nullopt, 0},
      {"malformed then good", {truncated, short_topics, placed_log(kMarket, 13)}, 13, 2},
      {"malformed only", {truncated}, std::nullopt, 1},
      {"no logs", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so warnings of earlier rows are not counted.
    telemetry::LogCapture capture;
    auto id = order_id_of(c.logs, kMarket);
    if (c.id) {
      ASSERT_OK(id);
      EXPECT_EQ(*id, *c.id);
    } else {
      EXPECT_ERR(id, AppError::Kind::Chain);
      EXPECT_EQ(id.error().text(), kNoOrderPlacedMessage);
    }
    const auto warnings = capture.events(telemetry::Level::Warn, "velnar_node::features::orders::ports");
    ASSERT_EQ(static_cast<int>(warnings.size()), c.warnings);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.message, "log OrderPlaced sai định dạng");
      EXPECT_NE(w.field("error").find("OrderPlaced("), std::string::npos) << w.field("error");
    }
  }
}

TEST(OrderIdOf, ReadsWideValuesLeniently) {
  // The index's lenient rules: bits beyond a narrow type do not refuse the log.
  LogEntry log = placed_log(kMarket, 77);
  // Index 55 lies in the second word, bytes 32 to 63. Words are big-endian, so the low 64 bits are
  // bytes 56 to 63 and byte 55 is the first one above them.
  log.data[32 + 31 - 8] = 0xff;  // duration word with bits above 64
  auto id = order_id_of(std::vector<LogEntry>{log}, kMarket);
  ASSERT_OK(id);
  EXPECT_EQ(*id, 77u);
}

}  // namespace
}  // namespace velnar::node::orders
