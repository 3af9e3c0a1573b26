/*
 * Checks the compensation history end to end: rows are inserted into the node's database with SQL,
 * compensations runs through the fixture's call, and the resulting JSON is compared. SetUp stores
 * the wallet and its order 7 with one named file, which the tests then refer to. Most checks go
 * through kinds, which shortens an item to kind, reason and amount. Tables are renamed to make a
 * single read fail.
 */
#include "node/api/views/compensations.hpp"

#include <nlohmann/json.hpp>

#include "node/api/views/testing/index_rows.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::views {
namespace {

using nlohmann::json;
using testing::EventSeed;
using testing::OrderSeed;
using testing::insert;

class CompensationsTest : public testing::ViewsTest {
 protected:
  // The wallet uses address 2 and the host address 3, so owner and provider can be told apart;
  // order 7 has a local file so that a name can be found for it.
  void SetUp() override {
    node = start(false);
    ASSERT_TRUE(node);
    me = wallet::address_text(address(2));
    host = wallet::address_text(address(3));
    store_wallet("metamask", me);
    exec(insert(OrderSeed{.order_id = 7, .owner = me}) +
         "INSERT INTO local_files (order_id, name, size, created_at) VALUES (7, 'photo.jpg', 1, 1);");
  }
  // A failed call is recorded as a test failure and yields JSON null, so the caller's own
  // comparisons still run without touching a missing result.
  json history() {
    auto r = call(compensations(node));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : json();
  }
  // A Slashed event of order 7 against `host`, owned by the wallet.
  std::string slashed(std::int64_t block, const std::string& data) {
    // The time follows from the block, so block 1 gives the 1001 expected under "at".
    return insert(EventSeed{.block = block, .name = "Slashed", .order_id = 7, .owner = me, .provider = host,
                            .data = data, .ts = 1'000 + block});
  }
  // Makes one string per item, such as "first_miss/missed_proof/5", so order and content are
  // compared together.
  std::vector<std::string> kinds(const json& items) {
    std::vector<std::string> out;
    for (const json& i : items) {
      out.push_back(i["kind"].get<std::string>() + "/" + i["reason"].get<std::string>() + "/" +
                    i["amount"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<app::Node> node;
  std::string me;
  std::string host;
};

// One event with both amounts nonzero must give the penalty first and the refund second, with ids
// that differ in their last part.
TEST_F(CompensationsTest, ASlashWithARefundGivesTwoItems) {
  exec(slashed(1, R"({"amount_to_owner":"40","refund_to_owner":"2","miss_number":1,"cause":0,"slot":2,"period":9})"));
  const json items = history();
  ASSERT_EQ(items.size(), 2u);
  const std::string tx = "0x" + std::string(64, 'a');
  // The whole object is compared, so an added or dropped key fails the test. The slot and period
  // come from the data, the other values from the row, the file list or the chosen kind.
  const json first = {{"amount", "40"},        {"at", 1'001},        {"file_name", "photo.jpg"},
                      {"id", tx + "-1-first_miss"}, {"kind", "first_miss"}, {"order_id", "7"},
                      {"period", 9},            {"provider", host},   {"reason", "missed_proof"},
                      {"slot", 2},              {"tx_hash", tx}};
  EXPECT_EQ(items[0], first);
  EXPECT_EQ(items[1]["kind"], "period_refund");
  EXPECT_EQ(items[1]["id"], tx + "-1-period_refund");
  EXPECT_EQ(items[1]["amount"], "2");
}

TEST_F(CompensationsTest, KindsAndReasonsFromTheSlashData) {
  struct Case {
    const char* data;
    std::vector<std::string> want;
  };
  // Covers the exact matching of the two selectors. Miss 2 and cause 1 as integers select the
  // second_miss and missed_retrieval forms, while 3, "1", 2.0, -1 and absent members fall back to
  // the first-miss and missed-proof forms. A zero or missing refund gives no second item, and a
  // numeric amount or text that is not JSON gives amount 0.
  const Case cases[] = {
      {R"({"amount_to_owner":"5","refund_to_owner":"1","miss_number":2,"cause":1})",
       {"second_miss/missed_retrieval/5", "unpaid_refund/missed_retrieval/1"}},
      {R"({"amount_to_owner":"5","refund_to_owner":"1","miss_number":3,"cause":"1"})",
       {"first_miss/missed_proof/5", "period_refund/missed_proof/1"}},
      {R"({"amount_to_owner":"5","miss_number":2.0,"cause":1.0})", {"first_miss/missed_proof/5"}},
      {R"({"amount_to_owner":"0","refund_to_owner":"0","cause":-1})", {"first_miss/missed_proof/0"}},
      {R"({"amount_to_owner":5,"miss_number":"2"})", {"first_miss/missed_proof/0"}},
      {"not json", {"first_miss/missed_proof/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The events are deleted first, otherwise the rows of earlier cases would show up in this
    // history.
    exec("DELETE FROM chain_events;" + slashed(1, c.data));
    EXPECT_EQ(kinds(history()), c.want);
  }
}

TEST_F(CompensationsTest, OnlyTheWalletsOwnOrdersGiveItems) {
  const std::string other = wallet::address_text(address(4));
  exec(
      // The wallet as the host: none of these are its compensations.
      insert(EventSeed{.block = 1, .name = "Slashed", .order_id = 8, .owner = other, .provider = me,
                       .data = R"({"amount_to_owner":"5"})"}) +
      insert(EventSeed{.block = 2, .name = "OrderCancelled", .order_id = 8, .owner = other, .provider = me,
                       .data = R"({"refund":"5"})"}) +
      insert(EventSeed{.block = 3, .name = "RetrievalOpened", .order_id = 8, .owner = other, .provider = me,
                       .data = R"({"refund":"5"})"}) +
      // Its own: a cancellation refund and a challenge refund, and one without an order.
      insert(EventSeed{.block = 4, .name = "OrderCancelled", .order_id = 7, .owner = me, .data = R"({"refund":"0"})"}) +
      insert(EventSeed{.block = 5, .name = "RetrievalOpened", .order_id = 7, .owner = me, .provider = host,
                       .data = R"({"refund":"50000"})"}) +
      insert(EventSeed{.block = 6, .name = "OrderCancelled", .owner = me, .data = R"({"refund":"3"})"}) +
      insert(EventSeed{.block = 7, .name = "PaymentReleased", .order_id = 7, .owner = me, .data = R"({"amount":"3"})"}));
  // Of seven events three remain: blocks 1 to 3 belong to another owner, and PaymentReleased is
  // not a compensation. The rest come newest first, as blocks 6, 5 and 4, and the refund of 0 in
  // block 4 still gives an item.
  const json items = history();
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"cancel_refund/cancelled/3", "retrieval_refund/retrieval_opened/50000",
                                                    "cancel_refund/cancelled/0"}));
  ASSERT_EQ(items.size(), 3u);
  // The newest item has no order, provider or data slot, so it shows the fallback for each.
  EXPECT_EQ(items[0]["order_id"], "0");
  EXPECT_EQ(items[0]["file_name"], "");
  EXPECT_EQ(items[0]["provider"], nullptr);
  EXPECT_EQ(items[0]["slot"], nullptr);
  EXPECT_EQ(items[1]["file_name"], "photo.jpg");
}

TEST_F(CompensationsTest, AFailingFileListLeavesTheNamesEmpty) {
  // Renaming the table breaks the file list but leaves the events readable, which separates the
  // tolerated failure from the fatal one.
  exec(slashed(1, R"({"amount_to_owner":"5"})") + "ALTER TABLE local_files RENAME TO local_files_gone;");
  const json items = history();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["file_name"], "");
  EXPECT_EQ(items[0]["order_id"], "7");
}

// The event is stored before the address is cleared, so the empty history comes from the missing
// wallet and not from an empty table. The second half shows that the event read runs without a
// wallet too, since its failure is reported.
TEST_F(CompensationsTest, NoWalletNoItemsAndAFailedEventReadFails) {
  exec(slashed(1, R"({"amount_to_owner":"5"})"));
  node->wallet->set_address(std::nullopt);
  EXPECT_EQ(history(), json::array());
  exec("ALTER TABLE chain_events RENAME TO chain_events_gone");
  EXPECT_ERR(call(compensations(node)), AppError::Kind::Db);
}

}  // namespace
}  // namespace velnar::node::api::views
