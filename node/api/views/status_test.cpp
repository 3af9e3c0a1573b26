/*
 * Checks the schedule and period arithmetic on plain values first, then the status answer and the
 * next check through a started node. The node tests seed rows for wallets, flags, orders, slots or
 * shards and then call the view. The view reads them again on each call, so one node serves
 * several cases in a row. The timing used with seeded rows is genesis 1000 with periods of 100
 * seconds, which puts time 1250 in period 2.
 */
#include "node/api/views/status.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "node/api/views/testing/index_rows.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/api/views/timing.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::views {
namespace {

using nlohmann::json;
using testing::OrderSeed;
using testing::SlotSeed;
using testing::insert;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A schedule is the first period, the step and the number of checks, so {10, 5, 3} has checks in
// periods 10, 15 and 20. The answer is strictly later than the given period: at 10 it is 15, and
// at 20 nothing is left. A step or a count of 0 gives none.
TEST(NextCheckTest, ScheduleVectors) {
  struct Case {
    core::Schedule schedule;
    std::uint64_t at;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {{10, 5, 3}, 9, 10},
      {{10, 5, 3}, 10, 15},
      {{10, 5, 3}, 19, 20},
      {{10, 5, 3}, 20, std::nullopt},
      {{10, 5, 3}, 1'000, std::nullopt},
      {{10, 0, 3}, 5, std::nullopt},
      {{10, 5, 0}, 5, std::nullopt},
      // Near the top of the range the end saturates instead of wrapping.
      {{kU64Max - 10, 5, 3}, kU64Max - 8, kU64Max - 5},
  };
  for (const Case& c : cases) {
    // The cast serves the label only: the case at kU64Max - 8 is printed as -9.
    SCOPED_TRACE(testing::sql_int(static_cast<std::int64_t>(c.at)));
    EXPECT_EQ(next_check(c.schedule, c.at), c.want);
  }
}

// Both ends are tested from each side: 1 and 2^63 - 2 pass, 0 and 2^63 - 1 do not. A negative
// number has to read as unset, since a plain cast would turn it into a huge period.
TEST(SetPeriodTest, OnlyPeriodsOneToTwoToTheSixtyThreeMinusTwo) {
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(set_period(std::nullopt), std::nullopt);
  EXPECT_EQ(set_period(0), std::nullopt);
  EXPECT_EQ(set_period(-3), std::nullopt);
  EXPECT_EQ(set_period(kI64Max), std::nullopt);
  EXPECT_EQ(set_period(kI64Max - 1), static_cast<std::uint64_t>(kI64Max - 1));
  EXPECT_EQ(set_period(1), 1u);
}

class StatusTest : public testing::ViewsTest {
 protected:
  // The same text serves as the stored wallet's address and as the owner of seeded orders, and the
  // renter side finds an order only when the two agree.
  std::string wallet_address() { return wallet::address_text(address(2)); }
  void put(const std::string& key, const std::string& value) {
    ASSERT_OK(call(db::kv_set(node->db, key, value)));
  }
  // next_check_at's answer; an error fails the test and reads as none.
  std::optional<std::uint64_t> next_at(app::ChainTiming timing, std::uint64_t at) {
    auto r = call(next_check_at(node, timing, at));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::nullopt;
  }
  // Null until a test assigns it from start(), which has to come before put() and next_at().
  std::shared_ptr<app::Node> node;
};

TEST_F(StatusTest, GoldenObjectsForEachKindOfWallet) {
  node = start();
  ASSERT_TRUE(node);
  const std::string chain = std::to_string(net().chain_id());
  // Compares the whole serialized answer, so an added, dropped or renamed key fails here. The
  // block number is copied from the answer because its exact value is not fixed; it only has to be
  // an unsigned number above 0. A failed ASSERT_TRUE leaves the lambda, not the test.
  auto golden = [&](const json& answer, const std::string& backup, const std::string& locks,
                    const std::string& wallet) {
    ASSERT_TRUE(answer["block_number"].is_number_unsigned());
    const std::string block = std::to_string(answer["block_number"].get<std::uint64_t>());
    EXPECT_GT(answer["block_number"].get<std::uint64_t>(), 0u);
    // The keys stand in sorted order, as nlohmann's default object keeps them. The piece with the
    // network name needs the delimiter j, because the )" after "local" would end a plain raw
    // string.
    EXPECT_EQ(answer.dump(), R"({"backup":)" + backup + R"(,"block_number":)" + block + R"(,"chain_id":)" + chain +
                                 R"(,"hosting_enabled":false,"locks":)" + locks + R"(,"metamask_pages":[])" +
                                 R"j(,"network_name":"Arbitrum devnode (local)","next_check":null,"onboarded":false,)j"
                                 R"("online":true,"peers":0,"platform":"linux",)"
                                 R"("relay":{"configured":false,"reachable":false,"servers":0},)"
                                 R"("version":"0.1.0","wallet":)" +
                                 wallet + R"(,"wsl":{"installed":false,"required":false}})");
    EXPECT_EQ(answer.size(), 16u);
  };

  {
    // The blocks share one node and build on each other, so this one has to run before any wallet
    // is stored.
    SCOPED_TRACE("no wallet");
    auto s = call(status(node));
    ASSERT_OK(s);
    golden(*s, R"({"confirm_indices":null,"confirmed":false})", R"({"root_key":false,"wallet":false})", "null");
  }
  {
    SCOPED_TRACE("metamask");
    store_wallet("metamask", wallet_address());
    auto s = call(status(node));
    ASSERT_OK(s);
    golden(*s, R"({"confirm_indices":null,"confirmed":false})", R"({"root_key":false,"wallet":false})",
           R"({"address":")" + wallet_address() + R"(","kind":"metamask"})");
  }
  {
    // A stored wallet that has not been opened reports both locks, unlike the MetaMask wallet
    // above, which reports neither.
    SCOPED_TRACE("node wallet, locked");
    store_wallet("local", wallet_address());
    auto s = call(status(node));
    ASSERT_OK(s);
    golden(*s, R"({"confirm_indices":null,"confirmed":false})", R"({"root_key":true,"wallet":true})",
           R"({"address":")" + wallet_address() + R"(","kind":"in_node"})");
  }
  {
    // Creating the wallet leaves both locks open, and the indices to confirm must be the ones
    // handed out with the phrase. They stay unconfirmed until the user answers.
    SCOPED_TRACE("node wallet, created");
    auto created = call(node->keys->create_wallet("correct horse", true));
    ASSERT_OK(created);
    const auto& idx = created->phrase.confirm_indices;
    ASSERT_EQ(idx.size(), 3u);
    auto s = call(status(node));
    ASSERT_OK(s);
    golden(*s,
           R"({"confirm_indices":[)" + std::to_string(idx[0]) + "," + std::to_string(idx[1]) + "," +
               std::to_string(idx[2]) + R"(],"confirmed":false})",
           R"({"root_key":false,"wallet":false})",
           R"({"address":")" + created->wallet.address + R"(","kind":"in_node"})");
  }
}

// The window shows the bridge pages that wait for MetaMask from the status.
TEST_F(StatusTest, ListsTheBridgePagesThatWait) {
  node = start();
  ASSERT_TRUE(node);
  node->bridge->set_port(4321);
  auto tx = node->bridge->open(metamask_bridge::MetamaskTx{1, "0xa", "0xb", "0x", "0x0"});
  ASSERT_OK(tx);
  auto s = call(status(node));
  ASSERT_OK(s);
  EXPECT_EQ((*s)["metamask_pages"], json::array({{{"kind", "metamask_tx"}, {"url", tx->url}}}));
  // Completing the request by its token takes the page off the waiting list, so the next status
  // gives an empty array, not null.
  EXPECT_TRUE(node->bridge->complete(tx->token, metamask_bridge::BridgeResult::tx_hash("0x")));
  s = call(status(node));
  ASSERT_OK(s);
  EXPECT_EQ((*s)["metamask_pages"], json::array());
}

TEST_F(StatusTest, OnlyTheExactTextOneSwitchesAFlag) {
  node = start();
  ASSERT_TRUE(node);
  const std::pair<std::string, bool> cases[] = {{"true", false}, {"01", false}, {"1 ", false}, {"", false},
                                                {"1", true}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("'" + text + "'");
    put("onboarded", text);
    // This literal has to match app::kHostingEnabledKey, or the "1" case would read as off.
    put("hosting.enabled", text);
    auto s = call(status(node));
    ASSERT_OK(s);
    EXPECT_EQ((*s)["onboarded"], want);
    EXPECT_EQ((*s)["hosting_enabled"], want);
  }
}

// With the chain down, the timing comes from the stored text: genesis 1000 and period 100. At 1250
// the current period is 2, the slot's checks fall in periods 2 to 6, and the next one is period 3,
// at 1000 + 3 * 100 = 1300.
TEST_F(StatusTest, ChainDownStillAnswersWithTheCopiedTiming) {
  clock->set(1'250);
  node = start(false);
  ASSERT_TRUE(node);
  store_wallet("metamask", wallet_address());
  put(std::string(kTimingKey), "1000,100,10");
  exec(insert(OrderSeed{.order_id = 4, .owner = wallet_address(), .step = 1, .checks = 5}) +
       insert(SlotSeed{.order_id = 4, .slot = 0, .status = 1, .first_period = 2}));
  auto s = call(status(node));
  ASSERT_OK(s);
  EXPECT_EQ((*s)["online"], false);
  EXPECT_EQ((*s)["block_number"], 0);
  EXPECT_EQ((*s)["next_check"], 1'300);
}

TEST_F(StatusTest, NextCheckAtTakesTheEarliestMatchedSlot) {
  node = start();
  ASSERT_TRUE(node);
  store_wallet("metamask", wallet_address());
  const app::ChainTiming timing{1'000, 100, 10};
  struct Case {
    const char* name;
    OrderSeed order;
    std::vector<SlotSeed> slots;
    std::optional<std::uint64_t> want;
  };
  const std::string me = wallet_address();
  // Each case is asked at 1250, in period 2. For the two slots with step 4, the one from period 1
  // is next due in period 5, at 1500, and the one from period 3 at 1300, so 1300 wins. Status 1 is
  // the matched one; 0 and 4 are passed over.
  const Case cases[] = {
      {"first period 2, step 1, 5 checks", {.owner = me, .step = 1, .checks = 5}, {{.status = 1, .first_period = 2}},
       1'300},
      {"the earliest of two slots",
       {.owner = me, .step = 4, .checks = 5},
       {{.slot = 0, .status = 1, .first_period = 1}, {.slot = 1, .status = 1, .first_period = 3}},
       1'300},
      {"not matched", {.owner = me}, {{.status = 0, .first_period = 2}, {.slot = 1, .status = 4, .first_period = 2}},
       std::nullopt},
      {"no first period", {.owner = me}, {{.status = 1}, {.slot = 1, .status = 1, .first_period = 0}}, std::nullopt},
      {"step 0 counts as 1", {.owner = me, .step = 0, .checks = 5}, {{.status = 1, .first_period = 2}}, 1'300},
      {"no checks", {.owner = me, .step = 1, .checks = -1}, {{.status = 1, .first_period = 2}}, std::nullopt},
      {"someone else's order", {.owner = wallet::address_text(address(5))}, {{.status = 1, .first_period = 3}},
       std::nullopt},
      // Period 2^62 starts beyond 2^64 seconds: the time saturates instead of wrapping.
      {"far schedule", {.owner = me, .step = 1, .checks = 5},
       {{.status = 1, .first_period = std::int64_t{1} << 62}}, kU64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeds reuse order 1, so rows left from the case before would mix into this one's
    // minimum.
    exec("DELETE FROM chain_orders; DELETE FROM chain_slots;");
    std::string sql = insert(c.order);
    for (const SlotSeed& s : c.slots) {
      sql += insert(s);
    }
    exec(sql);
    EXPECT_EQ(next_at(timing, 1'250), c.want);
  }
}

TEST_F(StatusTest, BeforeGenesisOrWithoutPeriodNothingIsRead) {
  node = start();
  ASSERT_TRUE(node);
  store_wallet("metamask", wallet_address());
  // A broken index would fail any read.
  exec("ALTER TABLE chain_orders RENAME TO chain_orders_gone");
  EXPECT_EQ(next_at({1'000, 100, 10}, 999), std::nullopt);
  EXPECT_EQ(next_at({1'000, 0, 10}, 5'000), std::nullopt);
  // Exactly at genesis the reads do happen and fail, which proves that the two calls above
  // returned before touching the index.
  EXPECT_ERR(call(next_check_at(node, {1'000, 100, 10}, 1'000)), AppError::Kind::Db);
}

TEST_F(StatusTest, HostShardsCountAsStored) {
  config::Config c = base_config();
  // The provider section gives the node a host side, whose stored shards the next check also
  // reads.
  c.provider = config::ProviderConfig{c.data_dir / "store", 1 << 30};
  node = start(c);
  ASSERT_TRUE(node);
  const std::string root = "'0x" + std::string(64, '2') + "'";
  // The first period is passed as SQL text so that a row can hold NULL.
  auto shard = [&](int order, const char* state, const char* first, int step, int checks) {
    return "INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
           "first_period, step, checks) VALUES (" +
           std::to_string(order) + ", 0, '0x" + std::string(40, '3') + "', " + root + ", 1, 1, '/x', '" + state +
           "', 1, " + first + ", " + std::to_string(step) + ", " + std::to_string(checks) + ");";
  };
  // Step 0 as stored gives no check; a shard that is not matched is ignored.
  exec(shard(1, "matched", "2", 0, 5) + shard(2, "matching", "2", 1, 5) + shard(3, "matched", "NULL", 1, 5));
  EXPECT_EQ(next_at({1'000, 100, 10}, 1'250), std::nullopt);
  // Checks fall in periods 1 and 1 + 3 = 4. Period 1 has passed at 1250, so the answer is 1000 + 4
  // * 100 = 1400.
  exec(shard(4, "matched", "1", 3, 2));
  EXPECT_EQ(next_at({1'000, 100, 10}, 1'250), 1'400u);
}

}  // namespace
}  // namespace velnar::node::api::views
