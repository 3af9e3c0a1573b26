/*
 * Runs the chain_sync repo statements against a test database and checks what the tables hold
 * afterwards. The tests write rows through the fixture's builders, read them back through the repo
 * and compare the fields that a repeated or conflicting write could change. They pin that repeated
 * writes keep first-seen values such as placing and match times, that updates of absent rows
 * succeed without effect, and that unsigned values beyond the signed 64-bit range are stored as
 * its maximum. The later tests cover list order, summed bytes and event filters.
 */
#include "node/features/chain_sync/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::chain_sync {
namespace {

// This is 6 more than the largest signed 64-bit value. A plain cast to the signed column type
// would turn it negative, so a test that writes it and reads back 2^63 - 1 shows that the value
// was saturated.
constexpr std::uint64_t kHuge = (std::uint64_t{1} << 63) + 5;

// Builds valid rows in which a test varies just the fields it is about. The test database is a
// protected base, so the TEST_F bodies, which derive from this fixture, reach its helpers without
// qualification.
class RepoTest : public ::testing::Test, protected testing::IndexDb {
 protected:
  // The numeric terms differ from one another (30, 4096, 2, 6, 7, 3, 10), so a statement that
  // mixes up two columns fails the field checks.
  OrderView terms(std::string price) {
    OrderView v;
    v.owner = "0x" + std::string(40, 'a');
    v.price = std::move(price);
    v.duration = 30;
    v.shard_bytes = 4096;
    v.k = 2;
    v.n = 6;
    v.per_check = "7";
    v.step = 3;
    v.checks = 10;
    return v;
  }
  // A slot of 8 leaves with collateral "0" and the periods 1, 2 and 3 for first, last proof and
  // last miss, kept distinct so that swapped columns show. With the defaults it has neither a host
  // nor a match time, which is how an open slot looks.
  repo::SlotWrite slot(std::uint64_t order, std::uint32_t index, std::uint8_t status,
                       std::optional<std::string> provider = std::nullopt,
                       std::optional<std::int64_t> matched_at = std::nullopt) {
    return repo::SlotWrite{order, index, "0x" + std::string(64, '1'), 8, std::move(provider), status, "0", 1, 2, 3,
                           matched_at};
  }
  // The values are positional: capacity 2^20 bytes, maximum duration 100, tolerance 500,
  // auto-match on. A change to the field order of OfferWrite has to be followed here.
  repo::OfferWrite offer_write(std::string provider, std::string price, std::int64_t posted_at, bool active = true) {
    return repo::OfferWrite{std::move(provider), std::move(price), 1 << 20, 100, 500, true, active, "ep", posted_at};
  }
  // Sorts the ids, so callers can compare whole lists without relying on the order the statement
  // returns. A failed read is reported by EXPECT_OK but does not stop the helper, hence the
  // fallback to an empty list.
  std::vector<std::int64_t> live() {
    auto ids = run(repo::live_order_ids(pool()));
    EXPECT_OK(ids);
    std::vector<std::int64_t> out = ids.value_or(std::vector<std::int64_t>{});
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RepoTest, InsertEventKeepsTheFirstRowOfABlockAndIndex) {
  ASSERT_OK(run(repo::insert_event(pool(), 10, 2, "0xaa", "SlotMatched", 4, std::nullopt, "0xbb", "{\"a\":1}", 50)));
  // Block 10 and index 2 are already taken, so this insert succeeds and changes nothing. The size
  // of 2 and the name "SlotMatched" checked below prove that the second payload was dropped.
  ASSERT_OK(run(repo::insert_event(pool(), 10, 2, "0xcc", "OrderPlaced", 5, "0xdd", std::nullopt, "{}", 60)));
  ASSERT_OK(run(repo::insert_event(pool(), kHuge, kHuge, "", "PeriodOpened", kHuge, std::nullopt, std::nullopt, "{}", 0)));
  auto rows = run(repo::events(pool(), std::nullopt, std::nullopt, 0, kI64Max));
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Newest block first: the row written with block 2^63 + 5 is stored as 2^63 - 1 and therefore
  // precedes block 10.
  EXPECT_EQ((*rows)[0].block, kI64Max);
  EXPECT_EQ((*rows)[0].order_id, kI64Max);
  EXPECT_EQ((*rows)[1].name, "SlotMatched");
  EXPECT_EQ((*rows)[1].data, "{\"a\":1}");
  EXPECT_EQ((*rows)[1].owner, std::nullopt);
  EXPECT_EQ((*rows)[1].provider, "0xbb");
}

TEST_F(RepoTest, UpsertOrderRewritesTermsAndKeepsPlacingTimeManifestAndKey) {
  ASSERT_OK(run(repo::upsert_order(pool(), terms("100"), 9, 1111)));
  ASSERT_OK(run(repo::set_manifest(pool(), 9, {1, 2, 3})));
  ASSERT_OK(run(repo::set_file_key(pool(), 9, "0xkey")));
  // The second upsert brings a new price and a later time. The price must become "250" while
  // placed_at stays 1111, and the manifest and key set in between must survive.
  ASSERT_OK(run(repo::upsert_order(pool(), terms("250"), 9, 2222)));
  // Updates of a missing order change nothing and succeed.
  ASSERT_OK(run(repo::set_manifest(pool(), 10, {9})));
  ASSERT_OK(run(repo::set_file_key(pool(), 10, "0xnone")));

  auto row = run(repo::order(pool(), 9));
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  const OrderRow& o = **row;
  EXPECT_EQ(o.price, "250");
  EXPECT_EQ(o.placed_at, 1111);
  EXPECT_EQ(o.manifest, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(o.file_key, "0xkey");
  EXPECT_EQ(o.step, 3);
  EXPECT_EQ(o.checks, 10);
  EXPECT_EQ(o.per_check, "7");
  EXPECT_EQ(o.n, 6);
  EXPECT_EQ(count("chain_orders"), 1);

  OrderView big = terms("1");
  big.duration = kHuge;
  // Both the id and the duration exceed the signed range, so the row has to be looked up under
  // 2^63 - 1. It also shows that a fresh order has neither manifest nor key.
  ASSERT_OK(run(repo::upsert_order(pool(), big, kHuge, 1)));
  auto saturated = run(repo::order(pool(), kI64Max));
  ASSERT_OK(saturated);
  ASSERT_TRUE(saturated->has_value());
  EXPECT_EQ((*saturated)->duration, kI64Max);
  EXPECT_EQ((*saturated)->manifest, std::nullopt);
  EXPECT_EQ((*saturated)->file_key, std::nullopt);
}

TEST_F(RepoTest, UpsertOfferMovesPostedAtOnlyWithThePrice) {
  const std::string host = "0x" + std::string(40, 'b');
  ASSERT_OK(run(repo::upsert_offer(pool(), offer_write(host, "10", 100))));
  // The price is unchanged, so the time 200 is ignored and posted_at stays 100. The next upsert
  // changes "10" to "11", and its time 300 is taken.
  ASSERT_OK(run(repo::upsert_offer(pool(), offer_write(host, "10", 200))));
  auto same = run(repo::offer(pool(), host));
  ASSERT_OK(same);
  ASSERT_TRUE(same->has_value());
  EXPECT_EQ((*same)->posted_at, 100);
  ASSERT_OK(run(repo::upsert_offer(pool(), offer_write(host, "11", 300, false))));
  auto moved = run(repo::offer(pool(), host));
  ASSERT_OK(moved);
  EXPECT_EQ((*moved)->posted_at, 300);
  EXPECT_EQ((*moved)->price, "11");
  EXPECT_FALSE((*moved)->active);
  EXPECT_TRUE((*moved)->auto_match);
  EXPECT_EQ((*moved)->tolerance_bps, 500);
  // Inactive offers are left out of the active list.
  auto active = run(repo::active_offers(pool()));
  ASSERT_OK(active);
  EXPECT_TRUE(active->empty());
  // Any non-zero flag reads as true.
  exec("UPDATE chain_offers SET auto_match = 0, active = 7");
  auto flags = run(repo::active_offers(pool()));
  ASSERT_OK(flags);
  EXPECT_TRUE(flags->empty());  // the statement asks for active = 1
  auto one = run(repo::offer(pool(), host));
  ASSERT_OK(one);
  EXPECT_TRUE((*one)->active);
  EXPECT_FALSE((*one)->auto_match);
}

TEST_F(RepoTest, UpsertSlotKeepsTheFirstMatchTime) {
  const std::string host = "0x" + std::string(40, 'c');
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(1, 0, 0))));
  auto open = run(repo::slots(pool(), 1));
  ASSERT_OK(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].matched_at, std::nullopt);
  EXPECT_EQ((*open)[0].provider, std::nullopt);
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(1, 0, 1, host, 500))));
  // The same match is seen again at 900, as happens when a later step re-reads the slot. The
  // stored time must remain 500.
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(1, 0, 1, host, 900))));
  auto matched = run(repo::slots(pool(), 1));
  ASSERT_OK(matched);
  ASSERT_EQ(matched->size(), 1u);
  EXPECT_EQ((*matched)[0].matched_at, 500);
  EXPECT_EQ((*matched)[0].provider, host);
  EXPECT_EQ((*matched)[0].status, 1);
  EXPECT_EQ((*matched)[0].first_period, 1);
  EXPECT_EQ((*matched)[0].last_miss_period, 3);
  // An open slot written by the recording keeps the index's row.
  ASSERT_OK(run(repo::insert_open_slot(pool(), 1, 0, "0xother", 1)));
  auto kept = run(repo::slots(pool(), 1));
  ASSERT_OK(kept);
  EXPECT_EQ((*kept)[0].status, 1);
  EXPECT_EQ((*kept)[0].leaf_count, 8);
}

TEST_F(RepoTest, CancelOpenSlotsAndLiveOrders) {
  // No order row is written in this test, so the live ids come from the slots alone. Order 6 has a
  // single slot of status 4 and is absent from the list.
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(5, 0, 0))));
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(5, 1, 1, "0xh", 1))));
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(5, 2, 2))));
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(6, 0, 4))));
  ASSERT_OK(run(repo::insert_open_slot(pool(), 7, 0, "0xr", 2)));
  ASSERT_OK(run(repo::insert_open_slot(pool(), 7, 1, "0xr", 2)));
  EXPECT_EQ(live(), (std::vector<std::int64_t>{5, 7}));

  ASSERT_OK(run(repo::cancel_open_slots(pool(), 5)));
  // Order 99 has no slots; cancelling it is a success without effect.
  ASSERT_OK(run(repo::cancel_open_slots(pool(), 99)));
  auto slots = run(repo::slots(pool(), 5));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 3u);
  // Only the slot of status 0 moves to 3; those of status 1 and 2 are untouched. Order 5 stays
  // live below because slot 1 is still matched, whereas order 7 drops out once both of its open
  // slots are cancelled.
  EXPECT_EQ((*slots)[0].status, 3);
  EXPECT_EQ((*slots)[1].status, 1);
  EXPECT_EQ((*slots)[2].status, 2);
  auto opened = run(repo::slots(pool(), 7));
  ASSERT_OK(opened);
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ((*opened)[1].collateral, "0");
  EXPECT_EQ((*opened)[1].first_period, std::nullopt);
  EXPECT_EQ(live(), (std::vector<std::int64_t>{5, 7}));
  ASSERT_OK(run(repo::cancel_open_slots(pool(), 7)));
  EXPECT_EQ(live(), (std::vector<std::int64_t>{5}));
}

// Absence is not an error: the list reads answer an empty list and the single-row reads an empty
// optional, each inside a successful result.
TEST_F(RepoTest, ReadsOfEmptyTables) {
  auto offers = run(repo::active_offers(pool()));
  auto offer = run(repo::offer(pool(), "0x1"));
  auto order = run(repo::order(pool(), 1));
  auto by_owner = run(repo::orders_by_owner(pool(), "0x1"));
  auto all = run(repo::all_orders(pool()));
  auto slots = run(repo::slots(pool(), 1));
  auto of_provider = run(repo::slots_of_provider(pool(), "0x1"));
  auto events = run(repo::events(pool(), std::nullopt, std::nullopt, 0, 10));
  ASSERT_OK(offers);
  ASSERT_OK(offer);
  ASSERT_OK(order);
  ASSERT_OK(by_owner);
  ASSERT_OK(all);
  ASSERT_OK(slots);
  ASSERT_OK(of_provider);
  ASSERT_OK(events);
  EXPECT_TRUE(offers->empty() && by_owner->empty() && all->empty() && slots->empty() && of_provider->empty() &&
              events->empty());
  EXPECT_FALSE(offer->has_value());
  EXPECT_FALSE(order->has_value());
}

TEST_F(RepoTest, OrderingOfTheListReads) {
  // Written as 3, 1, 2 with equal placing times, so the descending result can come neither from
  // insertion order nor from the time.
  for (std::uint64_t id : {3, 1, 2}) {
    ASSERT_OK(run(repo::upsert_order(pool(), terms("1"), id, 1)));
  }
  OrderView other = terms("1");
  other.owner = "0x" + std::string(40, 'e');
  ASSERT_OK(run(repo::upsert_order(pool(), other, 4, 1)));
  auto all = run(repo::all_orders(pool()));
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].order_id, 4);
  EXPECT_EQ((*all)[3].order_id, 1);
  auto mine = run(repo::orders_by_owner(pool(), "0x" + std::string(40, 'a')));
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 3u);
  EXPECT_EQ((*mine)[0].order_id, 3);

  const std::string host = "0xh";
  // Written as (2,1), (1,3), (2,0) and expected as (1,3), (2,0), (2,1): by order first, then by
  // slot. The open slot (1,0) has no host and must not appear.
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(2, 1, 1, host, 1))));
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(1, 3, 1, host, 1))));
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(2, 0, 1, host, 1))));
  ASSERT_OK(run(repo::upsert_slot(pool(), slot(1, 0, 0))));
  auto held = run(repo::slots_of_provider(pool(), host));
  ASSERT_OK(held);
  ASSERT_EQ(held->size(), 3u);
  EXPECT_EQ((*held)[0].order_id, 1);
  EXPECT_EQ((*held)[0].slot, 3);
  EXPECT_EQ((*held)[1].order_id, 2);
  EXPECT_EQ((*held)[1].slot, 0);
  EXPECT_EQ((*held)[2].order_id, 2);
  EXPECT_EQ((*held)[2].slot, 1);
}

// A host's used bytes add its matched slots' shard sizes; the chain lets one
// host hold more than 2^63 - 1 of them, and the offer reads then saturate
// instead of failing.
TEST_F(RepoTest, UsedBytesOfAnOfferSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // One such shard still fits a signed 64-bit value, but two add up to 1.5 * 2^63 and do not. This
  // exercises overflow of the sum, while the kHuge case exercises a single size that is already
  // too large.
  constexpr std::uint64_t kThreeQuarters = std::uint64_t{3} << 61;  // 0.75 * 2^63
  const struct {
    const char* provider;
    std::vector<std::uint64_t> matched;  // shard bytes of each matched slot
    std::int64_t used;
  } cases[] = {
      {"0xnone", {}, 0},
      {"0xsmall", {4096, 100}, 4196},
      {"0xlimit", {kThreeQuarters, kThreeQuarters}, kMax},
      {"0xhuge", {kHuge, 1}, kMax},
  };
  // Shard size belongs to the order, so each matched slot gets an order of its own. The counter is
  // incremented before use, which makes the first id 101.
  std::uint64_t order = 100;
  for (const auto& tc : cases) {
    ASSERT_OK(run(repo::upsert_offer(pool(), offer_write(tc.provider, "1", 1))));
    std::uint32_t index = 0;
    for (std::uint64_t bytes : tc.matched) {
      OrderView v = terms("1");
      v.shard_bytes = bytes;
      ASSERT_OK(run(repo::upsert_order(pool(), v, ++order, 1)));
      ASSERT_OK(run(repo::upsert_slot(pool(), slot(order, index++, 1, tc.provider, 1))));
      // An open slot of the same size counts for nobody.
      ASSERT_OK(run(repo::upsert_slot(pool(), slot(order, index++, 0))));
    }
  }
  auto active = run(repo::active_offers(pool()));
  ASSERT_OK(active);
  ASSERT_EQ(active->size(), std::size(cases));
  // The active list has no defined order, so offers are found by provider. The single read is
  // checked as well, since both reads have to report the same sum.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider);
    auto it = std::find_if(active->begin(), active->end(), [&](const OfferRow& o) { return o.provider == tc.provider; });
    ASSERT_NE(it, active->end());
    EXPECT_EQ(it->used_bytes, tc.used);
    auto one = run(repo::offer(pool(), tc.provider));
    ASSERT_OK(one);
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->used_bytes, tc.used);
  }
}

TEST_F(RepoTest, EventFilters) {
  const std::string me = "0xme";
  // (block, index, name, owner, provider, ts)
  ASSERT_OK(run(repo::insert_event(pool(), 5, 0, "", "ProofAccepted", std::nullopt, me, "0xp", "{}", 100)));
  ASSERT_OK(run(repo::insert_event(pool(), 5, 1, "", "PaymentReleased", 1, std::nullopt, me, "{}", 100)));
  ASSERT_OK(run(repo::insert_event(pool(), 6, 0, "", "Transfer", std::nullopt, me, me, "{}", 200)));
  ASSERT_OK(run(repo::insert_event(pool(), 7, 0, "", "Transfer", std::nullopt, "0xo", "0xq", "{}", 300)));
  // Inserted last but in the lowest block, so it sorts to the end of the unfiltered case. An
  // ordering by row id would put it first.
  ASSERT_OK(run(repo::insert_event(pool(), 4, 3, "", "PeriodOpened", std::nullopt, std::nullopt, std::nullopt, "{}", 50)));

  // Row ids are the insertion order: 1 (5,0), 2 (5,1), 3 (6,0), 4 (7,0), 5 (4,3).
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> party;
    std::int64_t since;
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  };
  // The since value 200 keeps the rows of time 200 and 300. The third row names the same party as
  // owner and provider and must still be returned once.
  const Case cases[] = {
      {"everything, newest first by block then log index", std::nullopt, std::nullopt, 0, kI64Max, {4, 3, 2, 1, 5}},
      {"since is inclusive", std::nullopt, std::nullopt, 200, kI64Max, {4, 3}},
      {"limit keeps the newest", std::nullopt, std::nullopt, 0, 3, {4, 3, 2}},
      {"by name", "Transfer", std::nullopt, 0, kI64Max, {4, 3}},
      {"name is case-sensitive", "transfer", std::nullopt, 0, kI64Max, {}},
      {"party as owner, provider or both, once each", std::nullopt, me, 0, kI64Max, {3, 2, 1}},
      {"name and party", "Transfer", me, 0, kI64Max, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = run(repo::events(pool(), c.name, c.party, c.since, c.limit));
    ASSERT_OK(rows);
    std::vector<std::int64_t> got;
    for (const EventRow& r : *rows) {
      got.push_back(r.id);
    }
    EXPECT_EQ(got, c.ids);
  }
}

}  // namespace
}  // namespace velnar::node::chain_sync
