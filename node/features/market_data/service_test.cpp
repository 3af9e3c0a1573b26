// Market price, eligible offers, fill price, order book and price history,
// over rows written through the chain index's repo into a real SQLite file.
#include "node/features/market_data/service.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "node/features/chain_sync/repo.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::market_data {
namespace {

using chain_sync::OrderView;
using db::testing::run_blocking;

// Checks the market functions at two levels: the pure ones over offers built by hand, and the
// service over a real SQLite file. The fixture gives the chain index and the market service one
// pool and one manual clock, so what the helpers write through the repo is what the service reads
// back. Rows must therefore be written before the call under test. Event times are laid out
// relative to kNow, which is fixed so that whole JSON documents can be compared byte for byte.
constexpr std::uint64_t kNow = 1'700'000'000;
const U128 kMax = core::kU128Max;

// The defaults qualify for a shard of up to 1000 bytes and a duration of up to 100, so a case
// spells out only what sets its offer apart. OfferRow is filled by position: a reordering of its
// fields must be followed here. used_bytes is not set here; the test that needs it assigns it
// afterwards.
OfferRow offer(std::string provider, std::string price, std::int64_t posted_at, bool auto_match = true,
               bool active = true, std::int64_t capacity = 1000, std::int64_t max_duration = 100) {
  return OfferRow{std::move(provider), std::move(price), capacity, max_duration, 0, auto_match, active, "ep",
                  posted_at};
}

std::vector<std::string> providers(const std::vector<OfferRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    out.push_back(r.provider);
  }
  return out;
}

// Pins the parser at its edges. 2^128 - 1 is the largest value read, and one more gives 0 instead
// of wrapping or saturating. The last row is 10^24, written as a product because it does not fit a
// 64-bit literal.
TEST(MarketAmounts, PReadsDecimalTextOrGivesZero) {
  const struct {
    std::string text;
    U128 value;
  } cases[] = {
      {"+5", 5},
      {"-5", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1.5", 0},
      {"++5", 0},
      {"0x10", 0},
      {"007", 7},
      {"0", 0},
      {"340282366920938463463374607431768211455", kMax},
      {"340282366920938463463374607431768211456", 0},
      {"1000000000000000000000000", U128{1'000'000'000'000} * U128{1'000'000'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(p(c.text) == c.value);
  }
}

// For 500 bytes and duration 10, "exact" passes because both limits are inclusive. "big" costs
// 10^20, which a text comparison would put ahead of "20" and "30"; compared as a number it comes
// last. "bad-price" comes first because unreadable text is worth 0.
TEST(MarketOffers, EligibleOffersFilterAndOrder) {
  const std::vector<OfferRow> offers = {
      offer("dear", "30", 1),
      offer("cheap-new", "10", 9),
      offer("cheap-old", "10", 2),
      offer("cheap-old-2", "10", 2),          // same price and time: input order
      offer("manual", "1", 1, false),         // not auto-matching
      offer("gone", "1", 1, true, false),     // not active
      offer("small", "1", 1, true, true, 499),  // capacity below the shard
      offer("short", "1", 1, true, true, 1000, 9),  // duration too short
      offer("exact", "20", 5, true, true, 500, 10),  // exactly enough
      offer("neg", "1", 1, true, true, -1, 100),  // negative capacity counts as 0
      offer("bad-price", "x9", 7),              // sorts as 0
      offer("big", "100000000000000000000", 1),  // above 2^64: compared as numbers
      offer("nine", "9", 1),
  };
  EXPECT_EQ(providers(eligible_offers(offers, 500, 10)),
            (std::vector<std::string>{"bad-price", "nine", "cheap-old", "cheap-old-2", "cheap-new", "exact", "dear",
                                      "big"}));
  // Negative capacity qualifies for an empty shard only.
  const auto zero = providers(eligible_offers(offers, 0, 0));
  // With both limits at 0, the capacity of -1 counts as 0 and 0 >= 0 holds. Cast straight to
  // unsigned, -1 would have become a huge capacity and passed the 500-byte case above as well.
  EXPECT_NE(std::find(zero.begin(), zero.end(), "neg"), zero.end());
  EXPECT_TRUE(eligible_offers({}, 1, 1).empty());
}

// The expected prices follow price * (10000 + bps) / 10000, rounded up. For price 3 and 500 bps
// that is 31500 / 10000 = 3.15, hence 4; for 20000 and 5000 bps the division is exact and nothing
// is added.
TEST(MarketOffers, FillPriceArithmetic) {
  const struct {
    const char* name;
    std::vector<OfferRow> offers;
    std::uint32_t count;
    std::uint32_t bps;
    std::optional<U128> price;
  } cases[] = {
      {"price 1, 0 bps", {offer("a", "1", 1)}, 1, 0, U128{1}},
      {"price 1, 1 bps rounds up", {offer("a", "1", 1)}, 1, 1, U128{2}},
      {"price 10000, 100 bps", {offer("a", "10000", 1)}, 1, 100, U128{10100}},
      {"price 3, 500 bps", {offer("a", "3", 1)}, 1, 500, U128{4}},
      {"exact division", {offer("a", "20000", 1)}, 1, 5000, U128{30000}},
      {"count 0 is the cheapest", {offer("a", "7", 1), offer("b", "3", 1)}, 0, 0, U128{3}},
      {"count 1 is the cheapest", {offer("a", "7", 1), offer("b", "3", 1)}, 1, 0, U128{3}},
      {"count 2", {offer("a", "7", 1), offer("b", "3", 1), offer("c", "5", 1)}, 2, 0, U128{5}},
      {"count 5 of three: the dearest", {offer("a", "7", 1), offer("b", "3", 1), offer("c", "5", 1)}, 5, 0, U128{7}},
      {"largest bps", {offer("a", "10000", 1)}, 1, 0xffffffffu, U128{10000} + U128{0xffffffffu}},
      {"saturates", {offer("a", "340282366920938463463374607431768211455", 1)}, 1, 1, kMax / 10000 + 1},
      {"no eligible offer", {offer("m", "1", 1, false), offer("g", "1", 1, true, false)}, 1, 0, std::nullopt},
      {"no offer", {}, 3, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the "saturates" row the product with 10001 is capped at 2^128 - 1 before the division by
    // 10000; that quotient leaves a remainder, so rounding up adds 1.
    EXPECT_TRUE(market_fill_price(c.offers, 100, 10, c.count, c.bps) == c.price);
  }
}

// A real database, written through the chain index's repo.
class MarketData : public ::testing::Test {
 protected:
  // The pool is closed while its directory still exists; dir_ is destroyed later, with the other
  // members.
  void TearDown() override { run_blocking(pool_.close()); }

  void add_order(std::uint64_t id, std::string price, std::uint64_t shard_bytes, std::uint32_t n = 3,
                 std::int64_t placed_at = 100, std::string owner = "0xowner") {
    // Only the terms that the market reads are parameters; the rest are fixed. Step 4 times 5
    // checks gives the duration of 20, so the order is consistent in itself.
    OrderView v;
    v.owner = std::move(owner);
    v.price = std::move(price);
    v.duration = 20;
    v.shard_bytes = shard_bytes;
    v.k = 1;
    v.n = n;
    v.per_check = "1";
    v.step = 4;
    v.checks = 5;
    // A failed write ends only this helper: the calling test is marked as failed but goes on.
    ASSERT_OK(run_blocking(chain_sync::repo::upsert_order(pool_, v, id, placed_at)));
  }
  void add_slot(std::uint64_t order, std::uint32_t slot, std::uint8_t status) {
    chain_sync::repo::SlotWrite s;
    s.order_id = order;
    s.slot = slot;
    s.root = "0x" + std::string(64, '0');
    s.leaf_count = 2;
    s.status = status;
    s.collateral = "0";
    // Status 0 is an open slot and has no provider. Any other status names 0xhost, so a matched
    // slot takes bytes from the offer of that provider, if there is one.
    if (status != 0) {
      s.provider = "0xhost";
    }
    ASSERT_OK(run_blocking(chain_sync::repo::upsert_slot(pool_, s)));
  }
  void add_offer(std::string provider, std::string price, std::int64_t posted_at, bool auto_match = true,
                 bool active = true) {
    chain_sync::repo::OfferWrite o;
    o.provider = std::move(provider);
    o.price = std::move(price);
    // 2^20 bytes, duration 50 and 250 bps reappear literally in the expected JSON, and the
    // free-capacity test computes from the same 2^20. Changing them here means changing those
    // tests too.
    o.capacity_bytes = 1 << 20;
    o.max_duration = 50;
    o.tolerance_bps = 250;
    o.auto_match = auto_match;
    o.active = active;
    o.endpoint = "relay:x";
    o.posted_at = posted_at;
    ASSERT_OK(run_blocking(chain_sync::repo::upsert_offer(pool_, o)));
  }
  // A SlotMatched event `age` seconds old.
  void add_matched(std::optional<std::uint64_t> order, std::int64_t age) {
    // Each event gets a block of its own, rising with every call, so events with equal times still
    // have a defined order. The age counts back from kNow and not from clock_: a test that moves
    // the clock forward by a second makes every event a second older.
    const std::uint64_t block = next_block_++;
    ASSERT_OK(run_blocking(chain_sync::repo::insert_event(pool_, block, 0, "", "SlotMatched", order, std::nullopt,
                                                          std::string("0xhost"), "{}",
                                                          static_cast<std::int64_t>(kNow) - age)));
  }
  // Raw SQL for what the typed repo helpers do not offer: a negative size, or thousands of rows in
  // one statement.
  void execute(std::string sql) {
    ASSERT_OK(run_blocking(pool_.run([sql](db::Connection& c) -> Result<void> {
      VELNAR_TRY(c.execute(sql));
      return {};
    })));
  }
  Result<MarketPrice> price() { return run_blocking(market_->market_price_with_source()); }

  // The order of declaration matters, because members are destroyed in reverse. The directory
  // comes first so that it outlives the pool whose file lies in it, and the pool and clock come
  // before the two services built on them.
  db::testing::TempDir dir_;
  db::Pool pool_ = run_blocking(db::connect(dir_.path() / "node.db")).value();
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(kNow);
  std::shared_ptr<chain_sync::ChainSyncService> sync_ = chain_sync::build(pool_, clock_, 1);
  std::shared_ptr<MarketDataService> market_ = build(pool_, sync_, clock_);
  std::uint64_t next_block_ = 1;
};

// Offers that exist but are manual or inactive leave the result at none, exactly as an empty table
// does; the price is absent and not 0.
TEST_F(MarketData, MarketPriceWithNothingIsNone) {
  EXPECT_EQ(price().value(), (MarketPrice{std::nullopt, kSourceNone}));
  add_offer("0xmanual", "5", 1, false);
  add_offer("0xgone", "1", 1, true, false);
  EXPECT_EQ(price().value(), (MarketPrice{std::nullopt, kSourceNone}));
}

TEST_F(MarketData, MarketPriceIsTheByteWeightedAverageOfTheLastDay) {
  // Both orders have shards of one byte, so the weights are simply the numbers of matched events:
  // (1 + 2) / 2.
  add_order(1, "1", 1);
  add_order(2, "2", 1);
  add_matched(1, 0);
  add_matched(2, 86400);  // exactly a day old: inside
  add_matched(2, 86401);  // outside
  add_matched(99, 0);     // order not indexed: no row
  add_matched(std::nullopt, 0);
  add_offer("0xcheap", "0", 1);  // not consulted while slots matched
  EXPECT_EQ(price().value(), (MarketPrice{U128{1}, kSourceMatched24h}));  // 3 / 2 truncated
}

// The weights are bytes: (10 * 3 + 20 * 1) / 4 = 12, where a plain mean of the two prices would
// give 15.
TEST_F(MarketData, MarketPriceWeighsEachMatchedSlot) {
  add_order(1, "10", 3);
  add_order(2, "20", 1);
  add_order(3, "junk", 4);  // counts as price 0 with its bytes
  add_matched(1, 10);
  add_matched(2, 10);
  EXPECT_EQ(price().value(), (MarketPrice{U128{12}, kSourceMatched24h}));  // 50 / 4
  // The unreadable price adds 0 to the sum, but its 4 bytes still enter the divisor, so the
  // average falls from 12 to 6.
  add_matched(3, 10);
  EXPECT_EQ(price().value(), (MarketPrice{U128{6}, kSourceMatched24h}));  // 50 / 8
}

TEST_F(MarketData, MarketPriceSaturates) {
  add_order(1, "340282366920938463463374607431768211455", 1000);
  add_matched(1, 0);
  add_matched(1, 1);
  // sum saturates at 2^128 - 1, total is 2000.
  EXPECT_EQ(price().value(), (MarketPrice{kMax / 2000, kSourceMatched24h}));
}

// Matched slots alone are not enough for an average: without positive bytes there is nothing to
// divide by. The fallback then takes the cheapest auto-matching offer, 9, and passes over the
// manual one at 5.
TEST_F(MarketData, MarketPriceWithoutPositiveBytesFallsBackToOffers) {
  add_order(1, "50", 0);
  add_order(2, "60", 5);
  // Set by SQL because add_order takes the size as an unsigned number.
  execute("UPDATE chain_orders SET shard_bytes = -5 WHERE order_id = 2");
  add_matched(1, 0);
  add_matched(2, 0);
  add_offer("0xmanual", "5", 1, false);
  add_offer("0xauto", "9", 1);
  add_offer("0xauto2", "11", 1);
  EXPECT_EQ(price().value(), (MarketPrice{U128{9}, kSourceLowestOffer}));
}

TEST_F(MarketData, EmptyOrderBookDocument) {
  EXPECT_EQ(run_blocking(market_->order_book_json()).value(),
            R"({"market_price":null,"market_price_source":"none","matched_bytes_24h":0,"offers":[],)"
            R"("open_orders":[],"updated_at":1700000000})");
  EXPECT_EQ(run_blocking(market_->price_history_json()).value(), "[]");
}

TEST_F(MarketData, OrderBookDocumentIsExact) {
  clock_->set(kNow + 1);  // event ages below are one second more when the book is built
  // Asks: two at 100 (the older first), one at 7, a manual and an inactive one left out.
  add_offer("0xbbbb", "100", 50);
  add_offer("0xaaaa", "100", 40);
  // 7 must come before 100, which holds for numbers but not for text.
  add_offer("0xcccc", "7", 60);
  add_offer("0xmanual", "1", 1, false);
  add_offer("0xgone", "1", 1, true, false);
  // Bids: order 42 (3 of 6 open) and 43 at the same price: 43 first; order 41 dearer; 40 fully matched.
  add_order(40, "999", 10, 2, 400);
  // Neither slot of order 40 is open, so the order is missing from the bids, while its matched
  // bytes still count towards the price.
  add_slot(40, 0, 1);
  add_slot(40, 1, 2);
  // The price is 2^64 + 1. Cut to 64 bits it would be 1 and sort last; at full width it is the
  // dearest bid.
  add_order(41, "18446744073709551617", 64, 1, 410, "0xrenter");
  add_slot(41, 0, 0);
  add_order(42, "500", 128, 6, 420);
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Slots 0 to 2 are open and 3 to 5 matched, giving open_slots 3 of total_slots 6. The matched
    // ones belong to 0xhost, which has no offer here, so every ask keeps its full capacity.
    add_slot(42, i, i < 3 ? 0 : 1);
  }
  add_order(43, "500", 256, 1, 430);
  add_slot(43, 0, 0);
  // Matched in the last day: 40 twice (10 bytes each), 42 once, an unindexed order; one too old.
  add_matched(40, 5);
  add_matched(40, 6);
  add_matched(42, 86399);  // exactly a day old: counts
  add_matched(77, 1);
  // If this event counted, the average would be (83980 + 500 * 256) / 404 = 524 and the matched
  // bytes 404, so both figures below depend on the edge of the window.
  add_matched(43, 86400);  // a day and a second: does not

  auto book = run_blocking(market_->order_book());
  ASSERT_OK(book);
  EXPECT_EQ(book->market_price_source, "matched_24h");
  // (999 * 10 * 2 + 500 * 128) / 148 = 83980 / 148 = 567
  EXPECT_EQ(book->market_price, "567");
  ASSERT_EQ(book->bids.size(), 3u);
  EXPECT_EQ(book->bids[0].order_id, 41);
  EXPECT_EQ(book->bids[1].order_id, 43);
  EXPECT_EQ(book->bids[2].order_id, 42);

  // Prices and order ids are JSON strings, which keeps values above 2^53 exact for readers that
  // hold numbers as doubles; sizes and times are plain numbers.
  const std::string expected =
      R"({"market_price":"567","market_price_source":"matched_24h","matched_bytes_24h":148,)"
      R"("offers":[)"
      R"({"auto_match":true,"capacity_bytes":1048576,"max_duration":50,"posted_at":60,"price":"7","provider":"0xcccc","tolerance_bps":250},)"
      R"({"auto_match":true,"capacity_bytes":1048576,"max_duration":50,"posted_at":40,"price":"100","provider":"0xaaaa","tolerance_bps":250},)"
      R"({"auto_match":true,"capacity_bytes":1048576,"max_duration":50,"posted_at":50,"price":"100","provider":"0xbbbb","tolerance_bps":250}],)"
      R"("open_orders":[)"
      R"({"duration":20,"open_slots":1,"order_id":"41","owner":"0xrenter","placed_at":410,"price":"18446744073709551617","shard_bytes":64,"total_slots":1},)"
      R"({"duration":20,"open_slots":1,"order_id":"43","owner":"0xowner","placed_at":430,"price":"500","shard_bytes":256,"total_slots":1},)"
      R"({"duration":20,"open_slots":3,"order_id":"42","owner":"0xowner","placed_at":420,"price":"500","shard_bytes":128,"total_slots":6}],)"
      R"("updated_at":1700000001})";
  EXPECT_EQ(run_blocking(market_->order_book_json()).value(), expected);
}

TEST_F(MarketData, OffersShowAndFilterByTheirFreeCapacity) {
  // 0xhost holds two matched shards of 1000 bytes and one of 500; its
  // terminated, withdrawn and cancelled slots free their bytes again.
  add_offer("0xhost", "100", 1);
  add_offer("0xempty", "100", 2);
  add_order(50, "100", 1000, 6);
  // Only the slots with status 1 take capacity: 2 * 1000 here and 500 from order 51, which leaves
  // 1048576 - 2500 = 1046076 bytes.
  const std::uint8_t statuses[] = {1, 1, 2, 4, 3, 0};
  for (std::uint32_t i = 0; i < 6; ++i) {
    add_slot(50, i, statuses[i]);
  }
  add_order(51, "100", 500, 1);
  add_slot(51, 0, 1);
  const std::int64_t capacity = 1 << 20;
  const std::int64_t free = capacity - 2500;

  auto book = run_blocking(market_->order_book());
  ASSERT_OK(book);
  ASSERT_EQ(book->asks.size(), 2u);
  EXPECT_EQ(book->asks[0].provider, "0xhost");
  EXPECT_EQ(book->asks[0].capacity_bytes, free);
  EXPECT_EQ(book->asks[1].capacity_bytes, capacity);

  // The filter works on free and not on offered capacity. A shard of exactly the free size still
  // fits 0xhost, and one byte more leaves only 0xempty.
  auto offers = run_blocking(sync_->active_offers());
  ASSERT_OK(offers);
  EXPECT_EQ(providers(eligible_offers(*offers, static_cast<std::uint64_t>(free), 10)),
            (std::vector<std::string>{"0xhost", "0xempty"}));
  EXPECT_EQ(providers(eligible_offers(*offers, static_cast<std::uint64_t>(free) + 1, 10)),
            (std::vector<std::string>{"0xempty"}));
}

// A negative use counts as 0, so 1000 with -7 used stays 1000 and does not grow to 1007. In the
// last row a plain subtraction would overflow a signed 64-bit integer, which is undefined
// behaviour.
TEST(MarketOffers, FreeBytesNeverGoBelowZero) {
  const struct {
    std::int64_t capacity;
    std::int64_t used;
    std::int64_t free;
  } cases[] = {{1000, 0, 1000}, {1000, 999, 1}, {1000, 1000, 0}, {1000, 4000, 0}, {-5, 0, 0}, {1000, -7, 1000},
               {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " - " + std::to_string(c.used));
    OfferRow o = offer("h", "1", 1, true, true, c.capacity);
    o.used_bytes = c.used;
    EXPECT_EQ(chain_sync::free_bytes(o), c.free);
  }
}

TEST_F(MarketData, MatchedBytesCountOnlyTheNewestTenThousand) {
  add_order(1, "1", 1);
  add_order(2, "1", 1000);
  // 10,000 newer events of order 1 and one older of order 2: only the newest count.
  execute("INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, data, ts) "
          "VALUES (1, 0, '', 'SlotMatched', 2, '{}', " + std::to_string(kNow - 100) + ")");
  // Blocks 101 to 10100 and the later time make these events newer than the one above by either
  // measure. Counting that one too would give 11000 bytes.
  execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
          "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, data, ts) "
          "SELECT 100 + i, 0, '', 'SlotMatched', 1, '{}', " + std::to_string(kNow - 10) + " FROM n");
  const std::string doc = run_blocking(market_->order_book_json()).value();
  // The closing comma is part of the search text, so a longer number starting with 10000 does not
  // match.
  EXPECT_NE(doc.find(R"("matched_bytes_24h":10000,)"), std::string::npos) << doc;
}

TEST_F(MarketData, PriceHistoryIsOnePointPerMatchedSlotOldestFirst) {
  add_order(1, "10", 1);
  add_order(2, "+20", 1);  // passed through as indexed
  add_matched(1, 300);
  add_matched(2, 200);
  add_matched(99, 150);  // not indexed: no point
  add_matched(std::nullopt, 120);
  // Equal points are not merged: two slots matched in the same second at the same price give two
  // entries.
  add_matched(1, 100);
  add_matched(1, 100);  // same time, a later block
  auto points = run_blocking(market_->price_history());
  ASSERT_OK(points);
  const std::int64_t t = static_cast<std::int64_t>(kNow);
  EXPECT_EQ(*points, (std::vector<PricePoint>{{t - 300, "10"}, {t - 200, "+20"}, {t - 100, "10"}, {t - 100, "10"}}));
  EXPECT_EQ(price_history_document(*points),
            R"([{"at":1699999700,"price":"10"},{"at":1699999800,"price":"+20"},)"
            R"({"at":1699999900,"price":"10"},{"at":1699999900,"price":"10"}])");
}

TEST_F(MarketData, NowSaturates) {
  // UINT64_MAX does not fit a signed 64-bit integer; a bare cast would turn it into -1, a time
  // before 1970.
  clock_->set(UINT64_MAX);
  EXPECT_EQ(market_->now(), std::numeric_limits<std::int64_t>::max());
  // The document takes an unfitting clock as 0 for its window and still answers.
  EXPECT_OK(run_blocking(market_->order_book_json()));
}

}  // namespace
}  // namespace velnar::node::market_data
