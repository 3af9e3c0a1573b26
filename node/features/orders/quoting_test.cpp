// Quotes, terms, default k and plans over a real node.db with offer rows,
// with the period length set by the test.
#include "node/features/orders/quoting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "codec/stream.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/orders/testing/fixed_period_chain.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::orders {
namespace {

using testing::FixedPeriodChain;

// The defaults make an offer that is eligible for the small quotes used below (64 bytes, 10
// periods), so a test names only the fields it bends. Designated initialisers must follow the
// declaration order of these fields.
struct Offer {
  std::string price = "1000";
  std::int64_t tolerance_bps = 0;
  bool auto_match = true;
  bool active = true;
  std::int64_t capacity = 1'000'000;
  std::int64_t max_duration = 100'000;
  std::int64_t posted_at = 1;
};

// Tests write rows straight into the index tables and then quote through the service, with no
// syncing from a chain in between.
class Quoting : public ::testing::Test {
 protected:
  void add_offers(const std::vector<Offer>& offers) {
    for (const Offer& o : offers) {
      // Not reset even when a test deletes the rows, so providers run 0xp0, 0xp1 and so on in the
      // order added. Tests that name a provider rely on this.
      const int id = next_++;
      db_.exec("INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, "
               "active, endpoint, posted_at) VALUES ('0xp" + std::to_string(id) + "', '" + o.price + "', " +
               std::to_string(o.capacity) + ", " + std::to_string(o.max_duration) + ", " +
               std::to_string(o.tolerance_bps) + ", " + (o.auto_match ? "1" : "0") + ", " + (o.active ? "1" : "0") +
               ", 'ep', " + std::to_string(o.posted_at) + ")");
    }
  }
  Result<QuoteOut> quote_of(Pricing pricing, std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k,
                            std::uint64_t period = 300) {
    // The task keeps a reference to this chain, so it must live until run has returned the result.
    const FixedPeriodChain chain(period);
    return db_.run(quote(chain, *index_, pricing, shard_bytes, duration, k));
  }

  // Declared before index_, whose initialiser takes this database's pool; members are destroyed in
  // reverse, so the service handle goes first.
  chain_sync::testing::IndexDb db_;
  std::shared_ptr<chain_sync::ChainSyncService> index_ =
      chain_sync::build(db_.pool(), std::make_shared<clock::testing::ManualClock>(1'700'000'000), 1);
  int next_ = 0;
};

TEST_F(Quoting, TermsFollowThePeriodAndThePrice) {
  // The step is the smaller of a tenth of the duration and 259,200 s counted in periods, but at
  // least 1. For 8640 periods of 300 s both are 864, giving 10 checks. For 864 periods the step is
  // 86: ten checks cover only 860 of them, and an 11th takes the rest.
  const struct {
    U128 price;
    std::uint64_t shard_bytes;
    std::uint64_t duration;
    std::uint64_t period;
    Terms terms;
  } cases[] = {
      {1'000'000, 1'000'000'000'000, 8640, 300, {864, 10, 100'000}},
      {1, 64, 864, 300, {86, 11, 1}},  // a payment below 1 still pays 1
      {1, 64, 5, 300, {1, 5, 1}},
      {5, 1000, 100, 400'000, {1, 100, 1}},  // periods over 3 days check every period
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    auto r = db_.run(terms(FixedPeriodChain(c.period), c.price, c.shard_bytes, c.duration));
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.terms);
  }
  auto big = db_.run(terms(FixedPeriodChain(300), core::kU128Max, 1'000'000, 8640));
  EXPECT_ERR(big, AppError::Kind::Invalid);
  EXPECT_EQ(big.error().text(), "The price is too large.");
  auto down = db_.run(terms(FixedPeriodChain(300, AppError::chain("rpc down")), 1, 1, 1));
  EXPECT_EQ(down.error(), AppError::chain("rpc down"));
}

TEST_F(Quoting, ManualAndMarketQuotesWithoutOffers) {
  auto zero_k = quote_of(Pricing::manual(5), 64, 10, 0);
  EXPECT_ERR(zero_k, AppError::Kind::Invalid);
  EXPECT_EQ(zero_k.error().text(), "k and the duration must be greater than 0.");
  EXPECT_EQ(quote_of(Pricing::manual(5), 64, 0, 1).error().text(), "k and the duration must be greater than 0.");
  auto market = quote_of(Pricing::market(100), 64, 10, 1);
  EXPECT_ERR(market, ErrorCode::NotReady);
  EXPECT_EQ(market.error().text(), "There are no fitting offers yet to get a market price.");

  // A manual price needs no offers: 100,000 a check times 10 checks is 1,000,000 a slot, and 6
  // slots cost 6,000,000.
  auto manual = quote_of(Pricing::manual(1'000'000), 1'000'000'000'000, 8640, 2);
  ASSERT_OK(manual);
  EXPECT_EQ(*manual, (QuoteOut{2, 6, 1'000'000'000'000, 8640, 864, 10, "1000000", "100000", "1000000", "6000000", 0,
                               false}));
}

TEST_F(Quoting, MarketPriceFittingOffersAndAvailability) {
  // Two eligible offers for n = 3: the dearer is the fill price's base.
  add_offers({{.price = "1001", .posted_at = 2}, {.price = "900", .posted_at = 1},
              {.price = "1", .auto_match = false}, {.price = "1", .active = false}, {.price = "1", .capacity = 10},
              {.price = "1", .max_duration = 5}});
  // The four offers at price 1 each miss one condition: auto-match, active, room for 64 bytes, or
  // a duration of 10. Only the other two count. The base is 1001, and 100 basis points on top give
  // 1011.01.
  auto q = quote_of(Pricing::market(100), 64, 10, 1);
  ASSERT_OK(q);
  EXPECT_EQ(q->price, "1012");  // 1011.01 rounded up
  EXPECT_FALSE(q->market_available);
  EXPECT_EQ(q->fitting_offers, 2u);
  EXPECT_EQ(quote_of(Pricing::market(100), 64, 10, 1, 300)->n, 3u);
  // A manual price below both fits none; market_available ignores the price.
  add_offers({{.price = "5000"}});
  // Three offers are now eligible, which meets n = 3, though each asks far more than 10.
  auto low = quote_of(Pricing::manual(10), 64, 10, 1);
  ASSERT_OK(low);
  EXPECT_EQ(low->fitting_offers, 0u);
  EXPECT_TRUE(low->market_available);
}

TEST_F(Quoting, AShardLargerThanEveryOffersFreeRoomIsSaidSo) {
  // Two offers of 1000 bytes: one holds a matched 600-byte shard, the other is paused.
  add_offers({{.capacity = 1000}, {.auto_match = false, .capacity = 5000}});
  // The slot inserted below belongs to 0xp0, the first offer added, and takes 600 of its 1000
  // bytes, leaving 400. The paused offer's 5000 bytes must not count toward the largest free room.
  db_.exec("INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, "
           "placed_at) VALUES (1, '0xo', '1000', 10, 1, 10, '1', 600, 1, 3, 1)");
  db_.exec("INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral) "
           "VALUES (1, 0, '0x00', 1, '0xp0', 1, '0')");
  const struct {
    std::uint64_t shard;
    bool market_ok;
    std::uint64_t fitting;
  } cases[] = {{400, true, 1}, {401, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shard);
    auto market = quote_of(Pricing::market(0), c.shard, 10, 1);
    if (c.market_ok) {
      EXPECT_OK(market);
    } else {
      EXPECT_ERR(market, ErrorCode::NotReady);
      EXPECT_EQ(market.error().text(),
                "This file is larger than every offer's free capacity: each of its shards needs 401 B and the "
                "largest free capacity is 400 B. More providers make smaller shards.");
    }
    // A manual quote succeeds even when no offer has room; the lack shows in fitting_offers.
    auto manual = quote_of(Pricing::manual(1000), c.shard, 10, 1);
    ASSERT_OK(manual);
    EXPECT_EQ(manual->fitting_offers, c.fitting);
    EXPECT_EQ(manual->largest_free_bytes, 400u);
  }
}

TEST(SizeText, WritesSizesAsTheWindowDoes) {
  // 1005 bytes is 1.005 KB, but the nearest double lies just below that, so it rounds down. 1.125
  // and 488.5 are exact ties and go up, where rounding to even would give 1.12 and 488. 999,999
  // stays in KB because the unit is chosen before rounding.
  const struct {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1'000, "1.00 KB"},          {1'005, "1.00 KB"},
      {1'125, "1.13 KB"},   {12'345, "12.3 KB"},     {999'999, "1000 KB"},        {4'000'000, "4.00 MB"},
      {10'000'256, "10.0 MB"}, {488'500'000'000, "489 GB"}, {1'000'000'000'000'000'000, "1000 PB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_text(c.bytes), c.want);
  }
}

TEST_F(Quoting, FittingOffersApplyTheToleranceAndRefuseUnreadablePrices) {
  add_offers({{.price = "1000", .tolerance_bps = 500}});
  // 500 basis points off 1000 leave 950 as the lowest accepted price.
  EXPECT_EQ(quote_of(Pricing::manual(950), 64, 10, 1)->fitting_offers, 1u);
  EXPECT_EQ(quote_of(Pricing::manual(949), 64, 10, 1)->fitting_offers, 0u);
  // Unreadable prices count as 2^128 - 1, out of reach for an ordinary quote. A tolerance of -1 is
  // taken as 0. 5,000,000,000 does not fit 32 bits: cut to them it would be 705,032,704, far past
  // a full tolerance of 10,000, and 999 would be accepted.
  const struct {
    std::string price;
    std::int64_t tolerance;
    U128 quoted;
    std::uint64_t fitting;
  } cases[] = {
      {"abc", 0, 1'000'000, 0},
      {"", 9999, 1'000'000, 0},
      {"-5", 10'000, 1, 1},            // a full tolerance takes any price
      {"abc", -1, core::kU128Max / 10000 + 1, 1},  // the quoted side saturates too
      {"+1000", 0, 1000, 1},
      {"1000", 5'000'000'000, 999, 0},  // out-of-range tolerance counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price + " " + std::to_string(c.tolerance));
    db_.exec("DELETE FROM chain_offers");
    add_offers({{.price = c.price, .tolerance_bps = c.tolerance}});
    // One-byte shards keep the costs of the largest quoted price within 128 bits.
    auto q = quote_of(Pricing::manual(c.quoted), 1, 10, 1);
    ASSERT_OK(q);
    EXPECT_EQ(q->fitting_offers, c.fitting);
  }
}

TEST_F(Quoting, MarketFillRoundsUpOnlyWhenNeeded) {
  add_offers({{.price = "1000"}});
  EXPECT_EQ(quote_of(Pricing::market(100), 64, 10, 1)->price, "1010");
  EXPECT_EQ(quote_of(Pricing::market(1000), 64, 10, 1)->price, "1100");
}

TEST_F(Quoting, CostsBeyond128BitsAreRefused) {
  constexpr std::uint64_t kHugePeriod = std::uint64_t{1} << 63;  // one check per period of 2^63 s
  // With a step of 1 there are as many checks as periods, about 1.8 * 10^19, and the price of a
  // single slot already overflows.
  auto slot = quote_of(Pricing::manual(10'000'000'000'000'000'000u), 1, UINT64_MAX, 1, kHugePeriod);
  EXPECT_ERR(slot, AppError::Kind::Invalid);
  EXPECT_EQ(slot.error().text(), "The duration is too long.");
  // The same payment per check over about a quarter of the periods: one slot now fits in 128 bits,
  // and three do not.
  auto total = quote_of(Pricing::manual(10'000'000'000'000'000'000u), 1, 4'780'000'000'000'000'000u, 1, kHugePeriod);
  EXPECT_ERR(total, AppError::Kind::Invalid);
  EXPECT_EQ(total.error().text(), "The total cost is too large.");
}

TEST_F(Quoting, DefaultKIsAThirdOfTheAutoMatchingOffersWithin1To8) {
  const struct {
    int offers;
    std::uint32_t k;
  } cases[] = {{0, 1}, {2, 1}, {3, 1}, {5, 1}, {6, 2}, {11, 3}, {24, 8}, {30, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offers);
    db_.exec("DELETE FROM chain_offers");
    add_offers(std::vector<Offer>(static_cast<std::size_t>(c.offers)));
    // Nine more would add 3 to k if they were counted, which the rows with few offers would show.
    add_offers(std::vector<Offer>(9, Offer{.auto_match = false}));  // not counted
    auto k = db_.run(default_k(FixedPeriodChain(300), *index_));
    ASSERT_OK(k);
    EXPECT_EQ(*k, c.k);
  }
}

// A renter who also hosts: its own offer is quoted and counted as matching
// leaves it, that is not at all.
TEST_F(Quoting, TheWalletsOwnOfferIsLeftOutOfQuoteAndDefaultK) {
  add_offers({{.price = "900"}, {.price = "1000"}, {.price = "1100"}});
  const std::string mine = "0xP2";  // the 1100 offer, in another case
  const FixedPeriodChain host(300, std::nullopt, mine);
  auto q = db_.run(quote(host, *index_, Pricing::market(0), 64, 10, 1));
  ASSERT_OK(q);
  EXPECT_EQ(q->price, "1000");  // the dearer of the two others, for n = 3
  EXPECT_EQ(q->fitting_offers, 2u);
  EXPECT_FALSE(q->market_available);
  // The chain inside quote_of names no wallet among these offers, so all three stay in and the
  // fill price moves to the dearest.
  auto locked = quote_of(Pricing::market(0), 64, 10, 1);
  ASSERT_OK(locked);
  EXPECT_EQ(locked->price, "1100");
  EXPECT_EQ(locked->fitting_offers, 3u);
  EXPECT_TRUE(locked->market_available);

  add_offers(std::vector<Offer>(3));
  // There are six offers now: without the wallet's own, 5 / 3 is 1; with it, 6 / 3 is 2.
  auto k = db_.run(default_k(host, *index_));
  ASSERT_OK(k);
  EXPECT_EQ(*k, 1u);
  EXPECT_EQ(*db_.run(default_k(FixedPeriodChain(300), *index_)), 2u);
}

TEST_F(Quoting, FeeEstimateUsesASampleCallOfTheQuotedShape) {
  const FixedPeriodChain chain(300);
  QuoteOut q{2, 6, 100, 10, 1, 10, "+77", "1", "10", "60", 0, false};
  auto fee = db_.run(estimate_place_fee(chain, q));
  ASSERT_OK(fee);
  EXPECT_EQ(*fee, "66");  // 6 roots + a need of 60
  const PlaceOrderCall& call = chain.last_call();
  EXPECT_TRUE(call.price == 77);
  EXPECT_EQ(call.k, 2u);
  EXPECT_EQ(call.duration, 10u);
  EXPECT_EQ(call.shard_bytes, 100u);
  EXPECT_EQ(call.roots, std::vector<core::Bytes32>(6, [] { core::Bytes32 r{}; r.fill(1); return r; }()));
  // 100 bytes make four leaves of 32 bytes, the last one partly filled.
  EXPECT_EQ(call.leaf_counts, std::vector<std::uint64_t>(6, 4));
  EXPECT_EQ(call.manifest, chain::Bytes(512, 0x5a));
  // An unreadable total counts as a need of 0, leaving just the 6 for the roots; price_of goes the
  // other way and takes unreadable text as the maximum. A shard of 0 bytes still counts one leaf.
  q.total_cost = "not a number";
  q.shard_bytes = 0;
  EXPECT_EQ(db_.run(estimate_place_fee(chain, q)).value(), "6");
  EXPECT_EQ(chain.last_call().leaf_counts, std::vector<std::uint64_t>(6, 1));
}

TEST(Plan, DescribesFilesAndFoldersAndRefusesMissingPaths) {
  db::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "void");
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before plan measures it.
    std::ofstream(dir.path() / "f.bin") << std::string(3000, 'x');
  }
  auto folder = db::testing::run_blocking(plan((dir.path() / "void").string(), 1));
  ASSERT_OK(folder);
  // An empty folder still packs to 1536 bytes. Encryption adds 68, as for the file below, and 1604
  // rounded up to a multiple of 64 is 1664.
  EXPECT_EQ(*folder, (UploadPlanOut{(dir.path() / "void").string(), "void", "folder", 0, 0,
                                    codec::ciphertext_len(1536), 1, 3, 1664, true}));
  auto file = db::testing::run_blocking(plan((dir.path() / "f.bin").string(), 2));
  ASSERT_OK(file);
  EXPECT_EQ(file->kind, "file");
  EXPECT_FALSE(file->estimated);
  EXPECT_EQ(file->encrypted_bytes, 3000u + 52 + 16);
  EXPECT_EQ(file->shard_bytes, 1536u);  // 3068 / 2 rounded up to 64
  EXPECT_EQ(file->n, 6u);
  auto missing = db::testing::run_blocking(plan((dir.path() / "nope").string(), 1));
  EXPECT_ERR(missing, AppError::Kind::Invalid);
  EXPECT_EQ(missing.error().text(), "File or folder not found.");
  // Zero data shards are refused by the layout and not by a check in plan, hence Codec where quote
  // answers Invalid.
  auto bad_k = db::testing::run_blocking(plan((dir.path() / "f.bin").string(), 0));
  EXPECT_ERR(bad_k, AppError::Kind::Codec);
}

TEST(Amounts, PriceOfAndTheCurrencyTexts) {
  // A leading plus is accepted. An empty text, a bare sign, a leading space, a trailing letter and
  // 2^128, one past the largest value, read as the maximum.
  const struct {
    std::string text;
    U128 value;
  } prices[] = {{"+12", 12}, {"12", 12}, {"", core::kU128Max}, {"+", core::kU128Max}, {" 1", core::kU128Max},
                {"1x", core::kU128Max}, {"340282366920938463463374607431768211456", core::kU128Max}};
  for (const auto& c : prices) {
    SCOPED_TRACE(c.text);
    chain_sync::OfferRow row;
    row.price = c.text;
    EXPECT_TRUE(price_of(row) == c.value);
  }
  // Amounts are cut, not rounded: one wei short of 1 ETH shows 0.999999, and 10^12 wei is the
  // smallest amount that shows at all.
  const U128 e18 = U128{1'000'000'000'000'000'000u};
  EXPECT_EQ(eth_text(0), "0.000000 ETH");
  EXPECT_EQ(eth_text(e18 + e18 / 2), "1.500000 ETH");
  EXPECT_EQ(eth_text(e18 - 1), "0.999999 ETH");
  EXPECT_EQ(eth_text(999'999'999'999), "0.000000 ETH");
  EXPECT_EQ(eth_text(1'000'000'000'000), "0.000001 ETH");
  // Here 10^6 units make one, with two decimals kept, so 2.345678 becomes 2.34.
  EXPECT_EQ(zodi_text(2'345'678), "2.34 ZODI");
  EXPECT_EQ(zodi_text(999'999), "0.99 ZODI");
  EXPECT_EQ(zodi_text(0), "0.00 ZODI");
  EXPECT_EQ(zodi_text(10'000), "0.01 ZODI");
  EXPECT_EQ(zodi_text(core::kU128Max), "340282366920938463463374607431768.21 ZODI");
}

TEST(Answers, AreWrittenWithSortedKeysAndAmountsAsText) {
  // Compared as whole text, so a renamed or added key fails. nlohmann::json sorts object keys
  // itself. Amounts are strings because many JSON readers hold numbers as doubles, which are exact
  // only up to 2^53.
  const nlohmann::json quote = QuoteOut{1, 3, 64, 10, 1, 10, "5", "1", "10", "30", 2, true};
  EXPECT_EQ(quote.dump(),
            R"({"checks":10,"duration":10,"fitting_offers":2,"k":1,"largest_free_bytes":0,"market_available":true,)"
            R"("n":3,"per_check":"1",)"
            R"("price":"5","shard_bytes":64,"slot_price":"10","step":1,"total_cost":"30"})");
  const nlohmann::json plan = UploadPlanOut{"/p", "p", "file", 1, 1, 69, 1, 3, 128, false};
  EXPECT_EQ(plan.dump(),
            R"({"encrypted_bytes":69,"estimated":false,"file_count":1,"k":1,"kind":"file","n":3,"name":"p",)"
            R"("path":"/p","shard_bytes":128,"size_bytes":1})");
  const nlohmann::json placed = PlaceOrderOut{7, "0xab", "5", 1, 3, 64, 10, 1, 10, "1", "30"};
  EXPECT_EQ(placed.dump(),
            R"({"checks":10,"duration":10,"k":1,"n":3,"order_id":7,"per_check":"1","price":"5","shard_bytes":64,)"
            R"("step":1,"total_cost":"30","tx_hash":"0xab"})");
}

}  // namespace
}  // namespace velnar::node::orders
