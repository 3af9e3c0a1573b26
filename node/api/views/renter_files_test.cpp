/*
 * Checks the renter's file list and the lock and refund amounts against an index seeded by hand.
 * The fixture starts a node without a chain, stores a wallet and a timing copy, and fixes the
 * clock, so each expected time follows from genesis 1000 and period length 100. Tests insert
 * orders, slots, events and offers as SQL, then read the list back through files() or call
 * order_locked and cancel_refund directly. Tests that loop over cases delete the rows of the case
 * before, because all their cases use one database.
 */
#include "node/api/views/renter_files.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/pricing.hpp"
#include "node/api/views/testing/index_rows.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/api/views/timing.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::views {
namespace {

using nlohmann::json;
using testing::EventSeed;
using testing::OrderSeed;
using testing::SlotSeed;
using testing::insert;

// The expiry expected when the end time saturates.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class RenterFilesTest : public testing::ViewsTest {
 protected:
  // A node with the chain down and the timing copy genesis 1000, period 100.
  void SetUp() override {
    // Inside period 2, as (1250 - 1000) / 100 rounds down to 2; cases that depend on the exact
    // time set the clock again.
    clock->set(1'250);
    config::Config c = base_config(false);
    // The extra slashes are there for the public link, which must come out with just one.
    c.web_url = "https://files.example///";
    node = start(c);
    ASSERT_TRUE(node);
    me = wallet::address_text(address(2));
    // The view takes its party from the node, so this address must be the owner of the seeded
    // orders for them to be listed.
    store_wallet("metamask", me);
    // With the chain down this stored copy supplies the timing. It must be in place before the
    // first read, or the expiry times and computed payments below would not hold.
    ASSERT_OK(call(db::kv_set(node->db, std::string(kTimingKey), "1000,100,10")));
  }
  // The size 1234 and the creation time 800 come back in the full object the first test expects.
  std::string local_file(std::int64_t order_id, const std::string& name) {
    return "INSERT INTO local_files (order_id, name, size, created_at) VALUES (" + std::to_string(order_id) + ", " +
           testing::sql_text(name) + ", 1234, 800);";
  }
  // Reports a failed read with EXPECT, since a fatal assertion cannot be used in a function that
  // returns a value. The null it then returns has size 0, so the callers' size checks stop the
  // test before they index into it.
  json files(std::optional<std::string> search = std::nullopt) {
    auto r = call(renter_files(node, std::move(search)));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : json();
  }

  std::shared_ptr<app::Node> node;
  std::string me;
};

// One order with matched and withdrawn slots, each kind of event that counts, and several that
// must not.
TEST_F(RenterFilesTest, AFileWithItsSlotsAndEvents) {
  exec(insert(OrderSeed{.order_id = 5, .owner = me, .step = 2, .checks = 4, .per_check = "7", .n = 3,
                        .file_key = "0xkey"}) +
       local_file(5, "report.pdf") + insert(SlotSeed{.order_id = 5, .slot = 0, .status = 1, .first_period = 3}) +
       insert(SlotSeed{.order_id = 5, .slot = 1, .status = 1, .first_period = 2}) +
       insert(SlotSeed{.order_id = 5, .slot = 2, .status = 4, .first_period = 4}) +
       insert(EventSeed{.block = 1, .name = "PaymentReleased", .order_id = 5, .owner = me, .data = R"({"amount":"10"})"}) +
       insert(EventSeed{.block = 2, .name = "OrderCancelled", .order_id = 5, .owner = me, .data = R"({"refund":"3"})"}) +
       insert(EventSeed{.block = 3, .name = "RetrievalOpened", .order_id = 5, .owner = me, .data = R"({"refund":"4"})"}) +
       insert(EventSeed{.block = 4, .name = "Slashed", .order_id = 5, .owner = me,
                        .data = R"({"amount_to_owner":"5","refund_to_owner":"6"})"}) +
       // Another order's payment, unreadable data, amounts that are not texts.
       insert(EventSeed{.block = 5, .name = "PaymentReleased", .order_id = 6, .owner = me, .data = R"({"amount":"100"})"}) +
       insert(EventSeed{.block = 6, .name = "PaymentReleased", .order_id = 5, .owner = me, .data = "not json"}) +
       insert(EventSeed{.block = 7, .name = "PaymentReleased", .order_id = 5, .owner = me, .data = R"({"amount":1000})"}) +
       insert(EventSeed{.block = 8, .name = "Transfer", .order_id = 5, .owner = me, .data = R"({"value":"1000"})"}));
  // Locked is 7 × 4 checks × 3 slots = 84. The slots end 8 periods after their first, at 11, 10
  // and 12; the earliest gives 1000 + 10 × 100 = 2000, still ahead of the clock. Refunded is 3 + 4
  // + 5 + 6 = 18. Paid stays 10, because the other order's payment, the unreadable data and the
  // numeric amount add nothing.
  const json want = json::parse(R"({
    "checks": 4, "created_at": 800, "duration": 30, "expires_at": 2000, "is_public": true, "k": 1,
    "locked": "84", "matched_slots": 2, "name": "report.pdf", "open_slots": 0, "order_id": "5",
    "paid": "10", "price": "1000000", "public_url": "https://files.example/public/5", "refunded": "18",
    "size_bytes": 1234, "status": "stored", "step": 2, "total_slots": 3})");
  // Compares the whole array, so a member added to or dropped from the object fails here too.
  EXPECT_EQ(files(), json::array({want}));
}

// The payments are found by order id alone: 40 and 2 make 42, and the 700 of order 6 stays out
// although the host is the same. None of them is a refund.
TEST_F(RenterFilesTest, PaymentsToTheOrdersHostsCountAsPaid) {
  // The index files a payment under its host only; the owner is in no column.
  const std::string host = wallet::address_text(address(4));
  exec(insert(OrderSeed{.order_id = 5, .owner = me, .n = 3}) + local_file(5, "a.bin") +
       insert(SlotSeed{.order_id = 5, .slot = 0, .status = 1, .provider = host}) +
       insert(EventSeed{.block = 1, .name = "PaymentReleased", .order_id = 5, .provider = host,
                        .data = R"({"slot":0,"period":3,"kind":0,"amount":"40"})"}) +
       insert(EventSeed{.block = 2, .name = "PaymentReleased", .order_id = 5, .provider = host,
                        .data = R"({"slot":0,"period":4,"kind":1,"amount":"2"})"}) +
       // Another owner's order with the same host.
       insert(EventSeed{.block = 3, .name = "PaymentReleased", .order_id = 6, .provider = host,
                        .data = R"({"amount":"700"})"}));
  const json got = files();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["paid"], "42");
  EXPECT_EQ(got[0]["refunded"], "0");
}

TEST_F(RenterFilesTest, OpenSlotsNoOfferHasRoomForWaitForCapacity) {
  // Each offer is active; only the provider, the capacity and whether it matches by itself vary.
  const auto offer = [](const std::string& provider, std::int64_t capacity, int auto_match) {
    return "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, "
           "active, endpoint, posted_at) VALUES ('" + provider + "', '1', " + std::to_string(capacity) + ", 100, 0, " +
           std::to_string(auto_match) + ", 1, '{}', 1);";
  };
  // The four shards held by 0xfull take 4000 bytes. A capacity of 4999 leaves 999, one byte short
  // of a shard, while 5000 leaves exactly 1000, which is enough. In the last case 0xp has ample
  // room but does not match by itself, so only the small 0xa counts; without 0xa the order would
  // be waiting for offers and show as matching.
  const struct {
    const char* name;
    std::string offers;
    const char* status;
  } cases[] = {
      {"no offer at all", "", "matching"},
      {"an offer with room", offer("0xa", 5000, 1), "matching"},
      {"its room taken by the shards it holds", offer("0xfull", 4999, 1), "waiting_capacity"},
      {"just room for one more shard", offer("0xfull", 5000, 1), "matching"},
      {"every offer too small", offer("0xa", 999, 1) + offer("0xb", 10, 1), "waiting_capacity"},
      {"only a paused offer has room", offer("0xa", 10, 1) + offer("0xp", 1 << 20, 0), "waiting_capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order 5 needs 1000-byte shards; 0xfull holds four of order 9's 1000-byte shards.
    exec("DELETE FROM chain_offers; DELETE FROM chain_orders; DELETE FROM chain_slots; DELETE FROM local_files;" +
         insert(OrderSeed{.order_id = 5, .owner = me, .shard_bytes = 1000, .n = 3}) + local_file(5, "big.iso") +
         insert(SlotSeed{.order_id = 5, .slot = 0, .status = 0}) + insert(SlotSeed{.order_id = 5, .slot = 1, .status = 0}) +
         insert(OrderSeed{.order_id = 9, .owner = "0xother", .shard_bytes = 1000, .n = 4}) +
         insert(SlotSeed{.order_id = 9, .slot = 0, .status = 1, .provider = "0xfull"}) +
         insert(SlotSeed{.order_id = 9, .slot = 1, .status = 1, .provider = "0xfull"}) +
         insert(SlotSeed{.order_id = 9, .slot = 2, .status = 1, .provider = "0xfull"}) +
         insert(SlotSeed{.order_id = 9, .slot = 3, .status = 1, .provider = "0xfull"}) + c.offers);
    const json got = files();
    // Order 9 has another owner, so it fills the offer without appearing in the list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["status"], c.status);
  }
}

TEST_F(RenterFilesTest, StatusAndExpiry) {
  // The expected expiry is a JSON value so that one field can hold either a time or null.
  struct Case {
    const char* name;
    std::uint64_t now;
    OrderSeed order;
    std::vector<SlotSeed> slots;
    const char* status;
    json expires;
  };
  // Slot status 0 is open, 1 matched, 2 terminated, 3 cancelled and 4 withdrawn. The first two
  // cases expire at 1000 + (1 + 1 × 1) × 100 = 1200 and differ only by one second of clock. Cases
  // without a set first period have no expiry, so their status comes from the slots alone. In the
  // last case 2^62 × 8 is 2^65, which would wrap to 0 and give a time of 1200, already past at
  // 1250; saturation keeps the order stored.
  const Case cases[] = {
      {"expiry equal to now", 1'200, {.step = 1, .checks = 1}, {{.status = 1, .first_period = 1}}, "expired", 1'200},
      {"a second before expiry", 1'199, {.step = 1, .checks = 1}, {{.status = 1, .first_period = 1}}, "stored", 1'200},
      {"missed and proved in the same period", 1'250, {}, {{.status = 1, .last_proof_period = 7, .last_miss_period = 7}},
       "stored", nullptr},
      {"proof older than the miss", 1'250, {}, {{.status = 1, .last_proof_period = 6, .last_miss_period = 7}},
       "at_risk", nullptr},
      {"a miss and no proof", 1'250, {}, {{.status = 1, .last_miss_period = 7}}, "at_risk", nullptr},
      {"a terminated slot", 1'250, {}, {{.status = 1}, {.slot = 1, .status = 2}}, "at_risk", nullptr},
      {"only withdrawn", 1'250, {}, {{.status = 4}}, "expired", nullptr},
      {"only cancelled", 1'250, {}, {{.status = 3}}, "cancelled", nullptr},
      {"open and matched", 1'250, {}, {{.status = 0}, {.slot = 1, .status = 1}}, "matching", nullptr},
      {"matched with first period 0", 1'250, {}, {{.status = 1, .first_period = 0}}, "stored", nullptr},
      // The end period passes 2^64: the time saturates and the order is still live.
      {"end period near 2^64", 1'250, {.step = std::int64_t{1} << 62, .checks = 8}, {{.status = 1, .first_period = 2}},
       "stored", kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock->set(c.now);
    OrderSeed order = c.order;
    order.owner = me;
    // The slot count follows the seeded slots, so no case has a slot the index lacks. The cases
    // name no order id either; order and slots meet through the defaults of their seeds.
    order.n = static_cast<std::int64_t>(c.slots.size());
    std::string sql = "DELETE FROM chain_orders; DELETE FROM chain_slots; DELETE FROM local_files;" + insert(order) +
                      local_file(order.order_id, "a.bin");
    for (const SlotSeed& s : c.slots) {
      sql += insert(s);
    }
    exec(sql);
    const json got = files();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["status"], c.status);
    EXPECT_EQ(got[0]["expires_at"], c.expires);
  }
}

TEST_F(RenterFilesTest, AnOrderNotFoundAgainLocksNothing) {
  // The file list maps a negative id to order 0 for its second read, which the
  // index does not hold: the same as an order gone between the reads.
  exec(insert(OrderSeed{.order_id = -5, .owner = me, .step = 3, .checks = 9, .per_check = "7"}) +
       insert(SlotSeed{.order_id = 0, .slot = 0, .status = 1}));
  const json got = files();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["order_id"], "-5");
  // The order row itself has step 3 and 9 checks at 7 each; seeing 1, 0 and a lock of "0" shows
  // that the second read found nothing and the fallbacks were used.
  EXPECT_EQ(got[0]["step"], 1);
  EXPECT_EQ(got[0]["checks"], 0);
  EXPECT_EQ(got[0]["locked"], "0");
  EXPECT_EQ(got[0]["public_url"], nullptr);
}

TEST_F(RenterFilesTest, PerCheckTextsThatDoNotCountFallBackToThePrice) {
  // The payment for one check of 1 MiB at this price, over step 2 × period length 100 = 200
  // seconds.
  const std::uint64_t computed = static_cast<std::uint64_t>(*core::per_period_payment(5'000'000'000, 1 << 20, 2 * 100));
  // An explicit plus sign still reads as 9, whereas a negative text does not read and falls back
  // like an empty one.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", computed}, {"", computed}, {"x", computed}, {"-3", computed}, {"+9", 9}, {"9", 9}};
  for (const auto& [text, per_check] : cases) {
    SCOPED_TRACE(text);
    // No local file row is added; the order alone yields the single entry expected below.
    exec("DELETE FROM chain_orders;" + insert(OrderSeed{.order_id = 1, .owner = me, .price = "5000000000", .step = 2,
                                                         .checks = 4, .per_check = text, .shard_bytes = 1 << 20,
                                                         .n = 3}));
    const json got = files();
    ASSERT_EQ(got.size(), 1u);
    // Times 4 checks and 3 slots, so a per-check payment of 9 locks 108.
    EXPECT_EQ(got[0]["locked"], std::to_string(per_check * 4 * 3));
  }
}

TEST_F(RenterFilesTest, SearchLowersByUnicodeRules) {
  // Two uploads and two orders, with accented names in both groups, because the service filters
  // the uploads and the view filters the files.
  exec(insert(OrderSeed{.order_id = 1, .owner = me}) + local_file(1, "été.txt") +
       insert(OrderSeed{.order_id = 2, .owner = me}) + local_file(2, "summer.txt") +
       "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, created_at, updated_at) "
       "VALUES ('/x/a', 'Été photos', 0, 10, 2, '5', 30, 'waiting', 5, 5), "
       "('/x/b', 'winter', 0, 10, 2, '5', 30, 'failed', 6, 6);");
  // Marks entries without an order id as pending, so the comparisons also show which group each
  // name came from.
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const json& item : list) {
      out.push_back(item["name"].get<std::string>() + (item["order_id"].is_null() ? " (pending)" : ""));
    }
    return out;
  };
  // Lowering only ASCII letters would leave the É as it is and miss both names.
  EXPECT_EQ(names(files("ÉTÉ")), (std::vector<std::string>{"Été photos (pending)", "été.txt"}));
  // A percent sign is plain text to search for, not a wildcard, and no name contains one.
  EXPECT_EQ(names(files("%")), std::vector<std::string>{});
  // An empty search keeps everything: uploads before files, and the newest first within each
  // group.
  EXPECT_EQ(names(files("")),
            (std::vector<std::string>{"winter (pending)", "Été photos (pending)", "summer.txt", "été.txt"}));
  EXPECT_EQ(names(files()), names(files("")));
}

TEST_F(RenterFilesTest, CancelRefundIsOneSlotsLockTimesTheOpenSlots) {
  // Order 3 has 6 slots, but its refund must depend only on the open count passed in: 7 × 4 × 2 =
  // 56. Order 4 has the largest 128-bit amount per check, so its 2 checks already overflow.
  exec(insert(OrderSeed{.order_id = 3, .owner = me, .step = 2, .checks = 4, .per_check = "7", .n = 6}) +
       insert(OrderSeed{.order_id = 4, .owner = me, .step = 1, .checks = 2,
                        .per_check = core::u128_to_decimal(core::kU128Max)}));
  auto refund = call(cancel_refund(node, 3, 2));
  ASSERT_OK(refund);
  EXPECT_EQ(*refund, "56");
  // No open slots is a valid request that returns "0", not an error.
  refund = call(cancel_refund(node, 3, 0));
  ASSERT_OK(refund);
  EXPECT_EQ(*refund, "0");
  // The lock for one slot is already at the maximum, and multiplying by 3 must keep it there and
  // not wrap.
  refund = call(cancel_refund(node, 4, 3));
  ASSERT_OK(refund);
  EXPECT_EQ(*refund, core::u128_to_decimal(core::kU128Max));
  // Order 9 was never inserted, so the call ends with the error before any amount is computed.
  refund = call(cancel_refund(node, 9, 1));
  ASSERT_FALSE(refund);
  EXPECT_EQ(refund.error(), AppError::not_found("Order not found."));
}

TEST_F(RenterFilesTest, OrderLockedDerivesTheScheduleFromTheDuration) {
  // Without a step and count: check_step and check_count of the duration at period length 100.
  const std::uint64_t step = core::check_step(50, 100);
  const std::uint64_t checks = core::check_count(50, step);
  // Price and shard size are 0, so the payment can come only from the per-check text of 11. The
  // period length of 100 comes from the timing copy stored in SetUp.
  const U128 got = call(order_locked(node, 3, std::nullopt, "0", "11", 0, 50));
  EXPECT_EQ(got, U128{11} * checks * 3);
  // A negative slot count is treated as 0; converted directly to unsigned it would become a huge
  // factor.
  EXPECT_EQ(call(order_locked(node, -2, std::nullopt, "0", "11", 0, 50)), U128{0});
}

}  // namespace
}  // namespace velnar::node::api::views
