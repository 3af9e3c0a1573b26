/*
 * Checks the market and account views against a test node whose index tables are filled with SQL
 * rows. Each fixture test opens the node, stores a wallet if the case needs one, inserts its rows
 * and compares the view's JSON with values worked out by hand or read from the same chain or
 * service. Running with the chain up or down decides whether the views see live values or their
 * fallbacks. The wallet must be stored before a view is called, since the views look up the
 * address themselves.
 */
#include "node/api/views/market.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pricing.hpp"
#include "core/u128.hpp"
#include "node/api/views/testing/index_rows.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/api/views/timing.hpp"
#include "node/features/market_data/service.hpp"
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

// Holds one node per test, together with two addresses: me, which becomes the wallet only once a
// test stores it, and other, which plays the opposite side of an order. The tests must call open
// before using any of them.
class MarketViewsTest : public testing::ViewsTest {
 protected:
  // A node whose timing is genesis 1000, period 100, window 10.
  void open(bool chain_up, config::Config c) {
    // With genesis 1000 and period 100, time 1250 lies in period 2, as (1250 - 1000) / 100 rounds
    // down to 2. Event times near 1200 are therefore recent.
    clock->set(1'250);
    node = start(std::move(c));
    ASSERT_TRUE(node);
    me = wallet::address_text(address(2));
    other = wallet::address_text(address(4));
    // The stored copy of the timing, in the order genesis, period length, window length. Views
    // fall back on it when the chain gives no timing, so it has to be in place before the first
    // view runs.
    ASSERT_OK(call(db::kv_set(node->db, std::string(kTimingKey), "1000,100,10")));
    // With the probe down chain calls fail, so the default open() tests the index-only behaviour,
    // with online false.
    probe->down = !chain_up;
  }
  void open(bool chain_up = false) { open(chain_up, base_config()); }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failure
  // the caller gets a null document, so its own comparisons fail as well instead of reading an
  // error.
  json answer(Task<Result<json>> view) {
    auto r = call(std::move(view));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : json();
  }
  // One active offer as an SQL statement. Only provider, price, auto_match and posting time vary,
  // since those are what the price and order book tests tell offers apart by.
  std::string offer(const std::string& provider, const std::string& price, int auto_match, int posted) {
    return "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, "
           "active, endpoint, posted_at) VALUES ('" +
           provider + "', '" + price + "', 1000000, 100, 50, " + std::to_string(auto_match) + ", 1, '{}', " +
           std::to_string(posted) + ");";
  }

  std::shared_ptr<app::Node> node;
  std::string me;
  std::string other;
};

// Seeds the wallet in both roles, with decoy rows for each total: payments it made, a slash it
// suffered and a slot that is no longer matched. Each decoy has an amount that would visibly
// change the result if it were counted.
TEST_F(MarketViewsTest, KpisCountTheWalletsOrdersAndEarnings) {
  open();
  store_wallet("metamask", me);
  exec(
      // Order 1: one open, one matched slot; locks 7 × 4 × 2.
      insert(OrderSeed{.order_id = 1, .owner = me, .step = 1, .checks = 4, .per_check = "7", .n = 2}) +
      insert(SlotSeed{.order_id = 1, .slot = 0, .status = 0}) +
      insert(SlotSeed{.order_id = 1, .slot = 1, .status = 1, .provider = other}) +
      // Order 2: only cancelled slots; locks 5 × 2 × 1.
      insert(OrderSeed{.order_id = 2, .owner = me, .step = 1, .checks = 2, .per_check = "5", .n = 1}) +
      insert(SlotSeed{.order_id = 2, .slot = 0, .status = 3}) +
      // The wallet hosts two slots of someone else's order, one still matched.
      insert(OrderSeed{.order_id = 3, .owner = other, .n = 2}) +
      insert(SlotSeed{.order_id = 3, .slot = 0, .status = 1, .provider = me}) +
      insert(SlotSeed{.order_id = 3, .slot = 1, .status = 4, .provider = me}) +
      // Earnings as the host (one a speed reward); the wallet's own payments to its host are not earnings.
      insert(EventSeed{.block = 1, .name = "PaymentReleased", .order_id = 3, .owner = other, .provider = me,
                       .data = R"({"amount":"100","kind":1})"}) +
      insert(EventSeed{.block = 2, .name = "PaymentReleased", .order_id = 3, .owner = other, .provider = me,
                       .data = R"({"amount":"20","kind":0})"}) +
      insert(EventSeed{.block = 3, .name = "PaymentReleased", .order_id = 1, .owner = me, .provider = other,
                       .data = R"({"amount":"9000","kind":1})"}) +
      // Compensation to the wallet as owner; a slash of the wallet as host gives nothing.
      insert(EventSeed{.block = 4, .name = "Slashed", .order_id = 1, .owner = me, .provider = other,
                       .data = R"({"amount_to_owner":"30","refund_to_owner":"3"})"}) +
      insert(EventSeed{.block = 5, .name = "Slashed", .order_id = 3, .owner = other, .provider = me,
                       .data = R"({"amount_to_owner":"500"})"}) +
      insert(EventSeed{.block = 6, .name = "OrderCancelled", .order_id = 2, .owner = me, .data = R"({"refund":"8"})"}) +
      // A payment of the wallet's order as the index files it: under the host only.
      insert(EventSeed{.block = 7, .name = "PaymentReleased", .order_id = 1, .provider = other,
                       .data = R"({"amount":"500","kind":0})"}));
  // Spent is what the wallet's orders lock, less the cancel's refund; payments change nothing.
  const json want = {{"active_contracts_provider", 1}, {"active_contracts_renter", 1}, {"active_files", 1},
                     {"market_price", nullptr},        {"market_price_source", "none"}, {"online", false},
                     {"peers", 0},                     {"total_compensated", "33"}, {"total_earned", "120"},
                     {"total_speed_reward", "100"},    {"total_spent", std::to_string(56 + 10 - 8)}};
  // The sums are 30 + 3 = 33 compensated, 100 + 20 = 120 earned with 100 of it speed reward, and
  // 56 + 10 - 8 = 58 spent. Only order 1 is an active file, and the price is null because no offer
  // was seeded.
  EXPECT_EQ(answer(kpis(node)), want);
}

// Pins the arithmetic of spent at both ends: it neither wraps below 0 nor above the largest U128.
TEST_F(MarketViewsTest, SpentIsTheLockedAmountLessRefundsWithinItsBounds) {
  // All bits set, that is 2^128 - 1, the value at which sums must stop.
  const std::string max = core::u128_to_decimal(~U128{0});
  struct Case {
    const char* name;
    std::vector<std::string> per_check;  // one order each, locking per_check × 4 checks × 2 slots
    std::vector<std::string> refunds;
    std::string want;
  };
  // One order of 7 locks 7 × 4 × 2 = 56. Refunds of 50 and 10 leave 6 and then 0. An order with
  // the largest per-check payment overflows when multiplied by 8, so its lock must already stop at
  // the maximum; a refund of 1 then gives the maximum less 1, which shows that refunds are taken
  // off after the locks are summed.
  const std::vector<Case> cases = {
      {"no orders", {}, {}, "0"},
      {"placed, nothing paid yet", {"7"}, {}, "56"},
      {"refunds above the locks", {"7"}, {"50", "10"}, "0"},
      {"saturates", {max, "1"}, {}, max},
      {"a refund after saturation", {max}, {"1"}, core::u128_to_decimal(~U128{0} - 1)},
  };
  open();
  store_wallet("metamask", me);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one node, so the previous case's rows must go first; ids and blocks can then
    // start from 1 again. No slots are seeded, because spent does not depend on them.
    std::string rows = "DELETE FROM chain_orders; DELETE FROM chain_events;";
    std::int64_t id = 0;
    for (const std::string& per_check : c.per_check) {
      rows += insert(OrderSeed{.order_id = ++id, .owner = me, .step = 1, .checks = 4, .per_check = per_check, .n = 2});
    }
    std::int64_t block = 0;
    for (const std::string& refund : c.refunds) {
      rows += insert(EventSeed{.block = ++block, .name = "OrderCancelled", .order_id = 1, .owner = me,
                               .data = R"({"refund":")" + refund + R"("})"});
    }
    exec(rows);
    EXPECT_EQ(answer(kpis(node))["total_spent"], c.want);
  }
}

// The rows name me as owner, but no wallet is stored, so none of them may count. The market price
// needs no wallet and still comes from the offer.
TEST_F(MarketViewsTest, KpisWithoutAWalletAreZeroAndOnlineFollowsTheChain) {
  open(true);
  exec(insert(OrderSeed{.order_id = 1, .owner = me, .per_check = "7"}) +
       insert(SlotSeed{.order_id = 1, .status = 1, .provider = other}) + offer(other, "250", 1, 5));
  const json got = answer(kpis(node));
  EXPECT_EQ(got["online"], true);
  EXPECT_EQ(got["total_spent"], "0");
  EXPECT_EQ(got["active_files"], 0);
  EXPECT_EQ(got["market_price"], "250");
  // The source shows that 250 was taken from the seeded offer.
  EXPECT_EQ(got["market_price_source"], "lowest_offer");
}

TEST_F(MarketViewsTest, NetworkParamsFromTheContract) {
  open(true);
  chain::market::StepTiming q;
  // The same step that network_params asks for, so both calls must return the same retrieval
  // values.
  q.step = 1;
  auto step = run(chain().market_view(q));
  ASSERT_OK(step);
  const json got = answer(network_params(node));
  // The chain answers, so the copy seeded by open() is not used.
  auto g = run(chain().market_view(chain::market::PeriodLen{}));
  auto w = run(chain().market_view(chain::market::WindowLen{}));
  ASSERT_TRUE(g && w);
  // Compares the whole object, so a missing or an extra member fails too. The addresses and
  // timings come from the test network, while the basis points, the refund and the testnet flag
  // are fixed expectations.
  const json want = {{"first_miss_slash_bps", 5000},
                     {"host_share_bps", 9000},
                     {"market_address", wallet::address_text(net().market())},
                     {"period_len", *g},
                     {"retrieval_cooldown", step->retrieval_cooldown},
                     {"retrieval_deadline", step->retrieval_deadline},
                     {"retrieval_refund", "50000"},
                     {"testnet", true},
                     {"window_len", *w},
                     {"zodi_address", wallet::address_text(net().zodi())}};
  EXPECT_EQ(got, want);
}

TEST_F(MarketViewsTest, NetworkParamsFallBackWhenStepTimingReverts) {
  // A market address without the call: the token contract reverts it.
  config::Config c = base_config();
  c.chain.market = net().zodi();
  // The chain is up on purpose: the calls reach it and revert, which is a different path from a
  // chain that can't be reached.
  open(true, c);
  const json got = answer(network_params(node));
  EXPECT_EQ(got["retrieval_deadline"], 180);
  EXPECT_EQ(got["retrieval_cooldown"], 180);
  // Its timing calls revert too, so the copy answers.
  EXPECT_EQ(got["period_len"], 100);
  EXPECT_EQ(got["window_len"], 10);
  // Shows that the stepTiming call was really made, so 180 is the answer to a failure and not to a
  // skipped call.
  EXPECT_GE(probe->views(chain::market::StepTiming{1}), 1u);
}

TEST(TestnetTest, TestnetIds) {
  // 42161 is there because it differs from 421614 by just one digit.
  const std::pair<std::uint64_t, bool> cases[] = {
      {421614, true}, {412346, true}, {42161, false}, {5, false}, {0, false}};
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_testnet(id), want);
  }
}

// Seeds twelve events and expects nine rows. The transfer to the market in block 2, the slash of
// the wallet as host in block 8 and the ProofSubmitted in block 12 must leave no row.
TEST_F(MarketViewsTest, ActivityTable) {
  open();
  store_wallet("metamask", me);
  const std::string market = wallet::address_text(net().market());
  // A transfer from this address in block 1 must be listed as received with a null counterparty.
  const std::string zero = "0x" + std::string(40, '0');
  // Gives each event a hash of one repeated digit, so a failing row can be traced to its block at
  // once.
  auto tx = [](char c) { return "0x" + std::string(64, c); };
  exec(insert(OrderSeed{.order_id = 9, .owner = me, .step = 2, .checks = 3, .per_check = "11", .n = 3}) +
       insert(EventSeed{.block = 1, .tx_hash = tx('1'), .name = "Transfer", .owner = me,
                        .data = R"({"from":")" + zero + R"(","to":")" + me + R"(","value":"500"})", .ts = 1}) +
       insert(EventSeed{.block = 2, .tx_hash = tx('2'), .name = "Transfer", .owner = me,
                        .data = R"({"from":")" + me + R"(","to":")" + market + R"(","value":"77"})", .ts = 2}) +
       insert(EventSeed{.block = 3, .tx_hash = tx('3'), .name = "Transfer", .owner = me,
                        .data = R"({"from":")" + me + R"(","to":")" + other + R"(","value":"40"})", .ts = 3}) +
       // Not in the index: its own data decides (per check "0" from none).
       insert(EventSeed{.block = 4, .tx_hash = tx('4'), .name = "OrderPlaced", .order_id = 8, .owner = me,
                        .data = R"({"price":"5000000000","shard_bytes":1048576,"n":3,"step":2,"checks":4,"duration":30})",
                        .ts = 4}) +
       // Indexed: the order's step, checks and per-check payment fill in.
       insert(EventSeed{.block = 5, .tx_hash = tx('5'), .name = "OrderPlaced", .order_id = 9, .owner = me,
                        .data = R"({"price":"1","n":3})", .ts = 5}) +
       insert(EventSeed{.block = 6, .tx_hash = tx('6'), .name = "SlotMatched", .order_id = 9, .owner = me,
                        .provider = other, .data = R"({"collateral":"60"})", .ts = 6}) +
       insert(EventSeed{.block = 7, .tx_hash = tx('7'), .name = "Slashed", .order_id = 9, .owner = me,
                        .provider = other, .data = R"({"amount_to_owner":"4","refund_to_owner":"1"})", .ts = 7}) +
       insert(EventSeed{.block = 8, .tx_hash = tx('8'), .name = "Slashed", .order_id = 5, .owner = other,
                        .provider = me, .data = R"({"amount_to_owner":"4"})", .ts = 8}) +
       insert(EventSeed{.block = 9, .tx_hash = tx('9'), .name = "OrderCancelled", .order_id = 9, .owner = me,
                        .data = R"({"refund":"12"})", .ts = 9}) +
       insert(EventSeed{.block = 10, .tx_hash = tx('a'), .name = "PaymentReleased", .order_id = 5, .owner = other,
                        .provider = me, .data = R"({"amount":"13"})", .ts = 10}) +
       insert(EventSeed{.block = 11, .tx_hash = tx('b'), .name = "CollateralWithdrawn", .order_id = 5,
                        .owner = other, .provider = me, .data = R"({"collateral":"14"})", .ts = 11}) +
       insert(EventSeed{.block = 12, .tx_hash = tx('c'), .name = "ProofSubmitted", .order_id = 5, .owner = other,
                        .provider = me, .ts = 12}));
  // Order 8 has no per-check payment in the index, so the lock follows from the price: the payment
  // for one shard of 1048576 bytes over a step of 2 periods of 100 seconds, times 4 checks and 3
  // slots.
  const U128 unindexed = *core::per_period_payment(5'000'000'000, 1'048'576, 2 * 100) * 4 * 3;
  auto row = [](std::string tx, const char* kind, std::string amount, json counterparty, int at) {
    return json{{"amount", amount}, {"at", at},          {"counterparty", counterparty},
                {"kind", kind},     {"token", "ZODI"},   {"tx_hash", tx}};
  };
  // Newest first, so the rows run against the order of seeding. The lock of order 9 is 11 × 3 × 3
  // = 99, with n from the event and the rest from the index, and the compensation is 4 + 1 = 5.
  const json want = json::array({
      row(tx('b'), "collateral_returned", "14", nullptr, 11),
      row(tx('a'), "payment", "13", nullptr, 10),
      row(tx('9'), "refund", "12", nullptr, 9),
      row(tx('7'), "compensation", "5", nullptr, 7),
      row(tx('6'), "collateral_locked", "60", nullptr, 6),
      row(tx('5'), "order_locked", std::to_string(11 * 3 * 3), nullptr, 5),
      row(tx('4'), "order_locked", core::u128_to_decimal(unindexed), nullptr, 4),
      row(tx('3'), "sent", "40", other, 3),
      row(tx('1'), "received", "500", nullptr, 1),
  });
  EXPECT_EQ(answer(wallet_activity(node)), want);

  // The placed amount of an indexed order's own event, read alone.
  chain_sync::EventRow placed;
  // Order 9 is indexed with n = 3, so a result other than 0 would mean that n had been taken from
  // the index.
  placed.order_id = 9;
  auto amount = call(placed_amount(node, placed, json::object()));
  ASSERT_OK(amount);
  EXPECT_EQ(*amount, U128{0});  // n comes only from the event's data
}

TEST_F(MarketViewsTest, OrderBookIsTheMarketDataDocument) {
  open();
  // The cheapest offer, 100, has auto_match 0 and must be missing from the book. The other two are
  // seeded with the dearer one first, so the order in the answer must come from sorting.
  exec(offer(me, "300", 1, 5) + offer(other, "200", 1, 9) + offer(wallet::address_text(address(6)), "100", 0, 1) +
       insert(OrderSeed{.order_id = 1, .owner = me, .price = "900", .n = 3, .placed_at = 70}) +
       insert(SlotSeed{.order_id = 1, .slot = 0, .status = 0}) + insert(SlotSeed{.order_id = 1, .slot = 1, .status = 1}) +
       insert(EventSeed{.block = 1, .name = "SlotMatched", .order_id = 1, .ts = 1'200}));
  const json got = answer(order_book(node));
  auto doc = call(node->market->order_book_json());
  ASSERT_OK(doc);
  // The view may not change the service's document; the checks below pin a few of its values.
  EXPECT_EQ(got, json::parse(*doc));
  ASSERT_EQ(got["offers"].size(), 2u);
  EXPECT_EQ(got["offers"][0]["price"], "200");
  // Three slots although just two slot rows exist, so the total follows the order's n.
  EXPECT_EQ(got["open_orders"][0]["total_slots"], 3);
  // The one match, at 1200, is 50 seconds before the clock's 1250 and so within the last day.
  EXPECT_EQ(got["matched_bytes_24h"], 4096);
}

}  // namespace
}  // namespace velnar::node::api::views
