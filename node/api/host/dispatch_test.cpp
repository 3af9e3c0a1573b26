// The hosting commands through dispatch_host on a whole node over the
// development chain: a real data folder and storage folder, the node's own
// wallet, a fixed disk table (one check elsewhere reads the real one) and a
// second peer endpoint on loopback that puts a shard of a real order, matched
// on the chain, for the intake and the collateral withdrawal.
#include "node/api/host/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/dispatch/run.hpp"
#include "node/api/host/disks.hpp"
#include "node/api/views/testing/index_rows.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/api/views/timing.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/proofs/model.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/features/storage/repo.hpp"
#include "node/features/storage/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/wallet/repo.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/chain/signature.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/integrations/transport/permits.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::api::host {
namespace {

using nlohmann::json;
using offers::testing::SceneOrder;

// 2^40 bytes. The disk table below reports exactly this much free, so an allocation of kFree sits
// on the accepted edge and kFree + 1 is the smallest one refused.
constexpr std::uint64_t kFree = std::uint64_t{1} << 40;
// Lower-case hex, distinct from the node's own wallet. Its last four digits return in the
// shortened form "0x…00bb" that an alert message is compared with.
const std::string kIndexOwner = "0x00000000000000000000000000000000000000bb";
// The node signs with account 3; orders and read permits are signed with account 5. Keeping the
// two apart means the owner's spending never shows in balances(), which reads account 3.
constexpr std::size_t kHostAccount = 3;
constexpr std::size_t kOwnerAccount = 5;
// The largest 128-bit value divided by 10000, rounded down. It is the floor price for that largest
// price at tolerance 0: price times 10000 is capped at the type's maximum, and the cap is then
// divided by 10000.
const std::string kUnknownMax = "34028236692093846346337460743176821";

// A second endpoint on loopback, as a renter's node.
Task<Result<std::shared_ptr<transport::Net>>> start_client() {
  // The null server means this endpoint only dials out; it has nothing to answer incoming shards
  // with.
  transport::NetOptions options;
  options.bind_ip = "127.0.0.1";
  std::shared_ptr<transport::ShardServer> no_server;
  std::optional<std::vector<std::string>> no_relays;
  transport::NodeSecretKey key({77});
  config::NetworkConfig network;
  co_return co_await transport::Net::start(std::move(key), network, no_server, no_relays, options);
}

// The pointer is taken by value, so the coroutine frame keeps the endpoint alive while the close
// is suspended. The result is true in every case and says nothing about how the close went.
Task<bool> close(std::shared_ptr<transport::Net> client) {
  co_await client->close();
  co_return true;
}

// The node's answer to a put of `slot` of `order` from `client`.
Task<Result<transport::Response>> put_shard(std::shared_ptr<app::Node> node, std::shared_ptr<transport::Net> client,
                                            SceneOrder order, std::uint32_t slot) {
  // The address is read from the running node at call time. If it cannot be read or parsed, that
  // error is returned and nothing is sent, so callers must tell an error here from a response that
  // refuses the shard.
  auto addr = node->net->addr_json();
  if (!addr) {
    co_return addr.error();
  }
  auto peer = transport::parse_peer(*addr);
  if (!peer) {
    co_return peer.error();
  }
  // A reference into `order`, which the coroutine holds by value, so it stays valid across the
  // await. A slot beyond the order's shards throws from at(). The size passed with the put is that
  // of the same bytes the body reads.
  const std::vector<std::uint8_t>& bytes = order.shards.at(slot).bytes;
  transport::testing::StringReader body(std::string(bytes.begin(), bytes.end()));
  co_return co_await client->put(*peer, order.id, slot, body, bytes.size());
}

// Tests assign node_ from start() and check it before using a helper, since commands, permits and
// balances all go through that pointer. Most scenarios then add a wallet, a storage folder and an
// offer, in the order the commands demand.
class HostCommandsTest : public views::testing::ViewsTest {
 protected:
  // The process id separates test processes running side by side, and the counter separates tests
  // within one process. The folder is only named here, not created: one test relies on it being
  // absent after a refused command.
  HostCommandsTest() : folder_(std::filesystem::temp_directory_path() / ("host36-" + std::to_string(::getpid()) +
                                                                          "-" + std::to_string(counter_++))) {
    // A disk mounted at "/" contains any absolute path, so whatever folder a test picks is
    // measured against kFree whatever the real machine has.
    set_disk_source([] { return std::vector<Disk>{{"/", "root", 2 * kFree, kFree}}; });
  }
  ~HostCommandsTest() override {
    // The disk source outlives the fixture object, so it is reset here; otherwise a later test in
    // the process would still read this fixed table.
    set_disk_source(nullptr);
    // With an error code remove_all does not throw, which matters in a destructor, and a folder
    // that was never created is not an error.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // The default is a JSON null, which stands for a call without arguments. Errors come back
  // untouched, so refusals are tested through this method and expected successes through ok().
  Result<json> run(const std::string& cmd, json args = nullptr) {
    return call(dispatch_host(node_, nullptr, cmd, std::move(args)));
  }
  // A failure is recorded with the command and its message but does not stop the test. The null
  // JSON returned then makes a later at() throw, so a test that reads fields cannot carry on
  // unnoticed.
  json ok(const std::string& cmd, json args = nullptr) {
    Result<json> r = run(cmd, std::move(args));
    EXPECT_TRUE(r) << cmd << ": " << r.error().display();
    return r ? *r : json();
  }

  // The ASSERT leaves only this helper, not the calling test. The imported key is that of the
  // account me() names, so rows seeded with me() as provider belong to the node.
  void import_wallet() {
    wallet::ImportWalletDto request(net().accounts().at(kHostAccount).private_key, "correct horse");
    auto imported = call(node_->wallet->import_wallet(std::move(request)));
    ASSERT_TRUE(imported) << imported.error().display();
  }
  std::string me() { return chain::to_hex(address(kHostAccount)); }

  // `chosen` is the parent: the command puts its own "velnar-storage" folder inside it, and the
  // answer shows that longer path. By default the whole free space is allocated.
  json set_storage(const std::filesystem::path& chosen, std::uint64_t bytes = kFree) {
    return ok("set_storage_location", json{{"path", chosen.string()}, {"allocated_bytes", bytes}});
  }

  // The host bundle exists only once a storage folder has been installed. Before that the result
  // is null, so callers check it before use.
  std::shared_ptr<offers::OfferService> offer_service() {
    auto bundle = call(node_->host());
    return bundle ? bundle->services->offers() : nullptr;
  }

  // Parsing does not throw. An absent file, broken JSON or an absent key all give the string
  // "missing", which keeps them apart from the JSON null that removing the storage folder writes.
  json saved_provider() {
    std::ifstream in(node_->config.data_dir / "config.json");
    json config = json::parse(in, nullptr, false);
    return config.is_object() && config.contains("provider") ? config["provider"] : json("missing");
  }

  // The RPC gives the time as hex with a 0x prefix, which stoull accepts in base 16: "0x64" reads
  // as 100.
  std::uint64_t head_time() {
    const json block = rpc("eth_getBlockByNumber", {"latest", false});
    return std::stoull(block.at("timestamp").get<std::string>(), nullptr, 16);
  }

  // A three-shard order of the owner's on the chain and an offer of the node's
  // that takes it; the node's clock is set to the chain's time in between.
  SceneOrder order_and_offer(std::uint8_t tag) {
    chain::LocalSenderOptions fast;
    fast.receipt_wait = chain::ReceiptWait{1000, std::chrono::milliseconds(5)};
    // The order is placed with the owner's account, through a chain client built for it and not
    // through the node, so the node's wallet pays nothing for it.
    const SceneOrder order = DevnetTest::run(offers::testing::HostChainTest::place_order_with(
        chain(local_sender(kOwnerAccount, fast), chain::ChainOptions{fast.receipt_wait, {}}), tag));
    // Until now the node's clock stands at the fixture's own small value, far from the chain's
    // time. The order's schedule and the permit expiry made later both depend on the two agreeing.
    clock->set(head_time());
    auto offers = offer_service();
    // The endpoint must be set before the offer is posted; without one post_offer answers that the
    // node's network is not ready. The value only has to be present for the post to go ahead.
    EXPECT_TRUE(offers && offers->set_endpoint(R"({"iroh":"test"})"));
    const offers::OfferInput terms = offers::testing::HostChainTest::offer_input();
    // The price travels as a decimal string: it is a 128-bit amount, and the offer commands refuse
    // a JSON number in that place.
    ok("post_offer", json{{"price", core::u128_to_decimal(terms.price)}, {"capacity_bytes", terms.capacity_bytes},
                          {"max_duration", terms.max_duration}, {"tolerance_bps", terms.tolerance_bps},
                          {"auto_match", terms.auto_match}});
    return order;
  }

  // A started node with the wallet, a storage folder, the offer and hosting on,
  // holding `slot` of `order` (placed here) as put from a second endpoint: that
  // endpoint (the caller closes it), null after a failure.
  std::shared_ptr<transport::Net> hold_shard(SceneOrder& order, std::uint8_t tag, std::uint32_t slot) {
    // The order of steps matters: the storage folder creates the services that the offer goes
    // through, the offer must be on the chain to take the order, and the switch must be on before
    // the put.
    node_ = start();
    if (!node_) {
      return nullptr;
    }
    import_wallet();
    set_storage(folder_);
    order = order_and_offer(tag);
    // An id of 0 is taken as a failed placement. Going on would put a shard of no order and hide
    // the real cause.
    if (order.id == 0) {
      return nullptr;
    }
    auto client = call(start_client());
    if (!client) {
      ADD_FAILURE() << client.error().display();
      return nullptr;
    }
    // With the switch off a put is answered NOT_READY, so this has to come before put_shard.
    ok("set_hosting_enabled", json{{"enabled", true}});
    Result<transport::Response> taken = call(put_shard(node_, *client, order, slot));
    // Two failures are told apart in the message: no response at all, reported as the transport
    // error, and a response that refuses, reported by its code.
    if (!taken || !taken->ok) {
      ADD_FAILURE() << "put refused: " << (taken ? taken->err.value_or("") : taken.error().display());
      // The caller gets null and so has nothing to close; the endpoint is closed here on this
      // path.
      call(close(*client));
      return nullptr;
    }
    return *client;
  }

  // A shard of the owner's held at `slot` of `order` in `state`, with a step of 1.
  void seed_hosted(std::int64_t order, std::uint32_t slot, storage::ShardState state,
                   std::optional<std::string> error = std::nullopt, std::string owner = kIndexOwner) {
    // The row is written straight to the database, with no order on the chain and no file at the
    // path. Its numbers matter later: size 10 adds to the used bytes, and collateral 1000 makes a
    // 500 slash exactly half.
    storage::NewShard s;
    s.order_id = static_cast<std::uint64_t>(order);
    s.slot = slot;
    s.owner = std::move(owner);
    s.size = 10;
    s.path = folder_ / "x";
    s.collateral = 1000;
    s.step = 1;
    s.checks = 1;
    ASSERT_TRUE(call(storage::repo::upsert(node_->db, s, state, 900)));
    if (error) {
      // The upsert carries no error text, so a release reason needs a second write with the same
      // state.
      ASSERT_TRUE(call(storage::repo::set_state(node_->db, s.order_id, slot, state, error, 900)));
    }
  }
  // The order of kIndexOwner's in the chain index.
  void seed_order(std::int64_t order, std::int64_t step) {
    // The step should match the one in the proofs and shards a test seeds for the same owner,
    // because alerts and the last check are worked out from both.
    views::testing::OrderSeed o;
    o.order_id = order;
    o.owner = kIndexOwner;
    o.step = step;
    exec(views::testing::insert(o));
  }
  // An event of kIndexOwner's order in the next block.
  void seed_event(std::string name, std::int64_t order, std::string provider, std::string data) {
    views::testing::EventSeed e;
    // The counter rises before use, so the first event is in block 1 and events seeded later are
    // newer. No two events of a test share a block through this helper.
    e.block = ++event_block_;
    e.name = std::move(name);
    e.order_id = order;
    e.owner = kIndexOwner;
    e.provider = std::move(provider);
    e.data = std::move(data);
    // A fixed time that differs from the clock and from the 77 used for proof records, so an
    // expected `at` shows which source it was taken from.
    e.ts = 960;
    exec(views::testing::insert(e));
  }

  // The owner's read permit, valid for an hour of the node's clock.
  transport::ReadAuth read_permit() {
    const std::string owner = chain::to_hex(address(kOwnerAccount));
    // The expiry is counted from the node's clock, not the machine's. After order_and_offer() that
    // clock holds the chain's time, and a permit dated by another clock could be expired or far in
    // the future.
    const std::uint64_t expiry = clock->now() + 3600;
    // The signature covers this text, built from the owner and the expiry. The permit returned
    // must carry the same two values, or the signature no longer belongs to it.
    const std::string text = transport::message(owner, expiry);
    auto sig = chain::sign_personal_message(key(kOwnerAccount), std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_TRUE(sig);
    return transport::ReadAuth{owner, expiry, sig ? sig->to_hex() : std::string()};
  }

  // The wallet's ETH and token balances (both below 2^128 on the development chain).
  std::pair<core::U128, core::U128> balances() {
    // Read through the node's chain client, ETH first and token second. A failed read records a
    // failure and counts as 0.
    auto eth = call(node_->chain.balance(address(kHostAccount)));
    auto zodi = call(node_->chain.token_view(chain::token::BalanceOf{address(kHostAccount)}));
    EXPECT_TRUE(eth && zodi);
    return {eth ? eth->saturate_u128() : 0, zodi ? zodi->saturate_u128() : 0};
  }

  std::shared_ptr<app::Node> node_;
  // The parent folder handed to set_storage_location, removed with everything in it when the
  // fixture goes.
  std::filesystem::path folder_;
  std::int64_t event_block_ = 0;
  // Static because each test gets a new fixture object; a plain member would start at 0 every time
  // and repeat folder names.
  static inline int counter_ = 0;
};

// The host state while 64 bytes are reserved for a shard being received.
Task<Result<json>> state_while_reserved(std::shared_ptr<app::Node> node,
                                        std::shared_ptr<storage::StorageService> storage) {
  // The reservation must be held across the dispatch, which is why both happen in one coroutine.
  // Released any earlier, its 64 bytes would be missing from the state being read.
  auto reservation = co_await storage->reserve(900009, 0, 64);
  if (!reservation) {
    co_return reservation.error();
  }
  Result<json> state = co_await dispatch_host(node, nullptr, "get_host_state", nullptr);
  reservation->release();
  co_return state;
}

// On an unexpected success the ASSERT prints the answer and returns before error() is reached. The
// whole error is compared, so a right message under a wrong code still fails.
void expect_error(const Result<json>& r, const AppError& want) {
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), want) << r.error().display();
}

TEST_F(HostCommandsTest, NamesMatchExactlyAndRequestsAreReadFirst) {
  node_ = start();
  ASSERT_TRUE(node_);
  // Names are neither trimmed nor case-folded. "get_status" is not a hosting command, and the
  // empty name gives "Unknown command: ." with nothing between the colon and the full stop.
  for (const std::string name : {"List_disks", " list_disks", "list_disks ", "get_status", ""}) {
    SCOPED_TRACE(name);
    expect_error(run(name), AppError::not_found("Unknown command: " + name + "."));
  }
  // A command without a request ignores its arguments, whether they are an object or, as below for
  // the host state, an array.
  EXPECT_EQ(ok("list_disks"), ok("list_disks", json{{"x", 1}}));
  // The text is compared whole, so types and spelling count too. Keys come out in alphabetical
  // order because the JSON library keeps objects sorted; the sizes are 2^40 and 2^41.
  EXPECT_EQ(ok("list_disks").dump(), R"([{"free_bytes":1099511627776,"label":"root","path":"/","total_bytes":2199023255552}])");
  EXPECT_EQ(ok("get_host_state"), ok("get_host_state", json::array({1, 2})));
  expect_error(run("set_storage_location"),
               AppError::invalid("Invalid request: invalid type: null, expected struct R."));
  // The zero check comes before anything else and creates nothing.
  expect_error(run("set_storage_location", json{{"path", folder_.string()}, {"allocated_bytes", 0}}),
               AppError::invalid("The allocated space must be greater than 0."));
  EXPECT_FALSE(std::filesystem::exists(folder_));
  // Order ids are not trimmed; the sender is looked for only after the id reads.
  expect_error(run("withdraw_collateral", json{{"order_id", " 5"}, {"slot", 0}}),
               AppError::invalid("Invalid order_id."));
  // A leading plus is accepted: "+5" reads as 5 and gets as far as the wallet check, whereas " 5"
  // above already fails at the id.
  expect_error(run("withdraw_collateral", json{{"order_id", "+5"}, {"slot", 0}}),
               AppError::rule(ErrorCode::Locked,
                              "No wallet to sign the transaction: create, import or connect one first."));
}

TEST_F(HostCommandsTest, TheCommandEntryHandsTheHostingNamesOn) {
  node_ = start();
  ASSERT_TRUE(node_);
  for (const std::string name : {"list_disks", "get_host_state", "list_host_contracts"}) {
    SCOPED_TRACE(name);
    // Goes in by the common command entry and is compared with the direct call. The clock and the
    // database do not change between the two, so equal answers are expected.
    Result<json> through_run = call(dispatch::run(node_, nullptr, name, nullptr));
    ASSERT_TRUE(through_run) << through_run.error().display();
    EXPECT_EQ(*through_run, ok(name));
  }
  Result<json> unknown = call(dispatch::run(node_, nullptr, "List_disks", nullptr));
  expect_error(unknown, AppError::not_found("Unknown command: List_disks."));
}

TEST_F(HostCommandsTest, WithoutAStorageFolder) {
  node_ = start();
  ASSERT_TRUE(node_);
  // With a wallet present, the missing folder is the only thing left to explain the refusals
  // below.
  import_wallet();
  // Listing answers an empty array without a folder, while the commands that change the offer or
  // the folder are refused.
  EXPECT_EQ(ok("list_host_contracts"), json::array());
  const AppError choose = AppError::rule(ErrorCode::NotReady, "Choose a storage folder first.");
  expect_error(run("set_auto_match", json{{"enabled", true}}), choose);
  expect_error(run("withdraw_offer"), choose);
  expect_error(run("remove_storage_location"), choose);
  // A full answer with a blocker, not an error: amounts are "0" as strings, and absent parts are
  // null but still present as keys.
  EXPECT_EQ(ok("get_host_state").dump(),
            R"({"alerts":[],"blockers":["no_storage"],"collateral_locked":"0","earned_total":"0","enabled":false,)"
            R"("last_proof":null,"offer":null,"speed_reward_total":"0","storage":null})");
  // Switching off needs no folder and stores "0"; switching on at the end of the test is refused
  // for want of one.
  const json off = ok("set_hosting_enabled", json{{"enabled", false}});
  EXPECT_EQ(off.at("enabled"), false);
  auto stored = call(db::kv_get(node_->db, "hosting.enabled"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>("0"));
  expect_error(run("set_hosting_enabled", json{{"enabled", true}}), choose);
}

TEST_F(HostCommandsTest, PreviewNeedsNeitherWalletNorFolder) {
  node_ = start();
  ASSERT_TRUE(node_);
  // Read from the chain so that the expected cost follows whatever price the chain reports. The
  // one failure possible here is the read itself, not the preview.
  auto gas_price = call(node_->chain.gas_price());
  ASSERT_TRUE(gas_price);
  // No bytes offered: the amounts stay small whatever the price.
  const auto preview = [this](const std::string& price, std::uint32_t tolerance) {
    return run("preview_offer", json{{"price", price}, {"capacity_bytes", 0}, {"max_duration", 30},
                                     {"tolerance_bps", tolerance}});
  };
  struct Case {
    std::string price;
    std::uint32_t tolerance;
    std::string floor;
  };
  // Tolerance is in steps of 1/10000: 100 at 250 gives 100 × 9750 / 10000 = 97.5, rounded down to
  // 97. Blanks and a plus around a price are accepted. A tolerance above 10000 gives 0 and does
  // not wrap around to a huge price.
  const std::vector<Case> cases = {
      {" +100 ", 250, "97"},
      {"340282366920938463463374607431768211455", 0, kUnknownMax},
      {"1000", 10000, "0"},
      {"1000", 20000, "0"},
      {"0", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    Result<json> r = preview(c.price, c.tolerance);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->at("floor_price"), c.floor);
    // No wallet means no estimate, so the default units are used. The factor is widened to 128
    // bits before multiplying, so the product is not limited to 64 bits.
    EXPECT_EQ(r->at("est_gas"), core::u128_to_decimal(core::U128{kDefaultOfferGas} * *gas_price));
    EXPECT_EQ(r->size(), 5u);
  }
  // Signs and blanks are only tolerated around digits: a lone plus, a minus, a fraction or an
  // empty string is no price.
  for (const std::string bad : {"-1", "", "1.5", "+"}) {
    SCOPED_TRACE(bad);
    expect_error(preview(bad, 0), AppError::invalid("Invalid price."));
  }
  // A number in place of the string fails while the request is being read, before the price is
  // looked at, and so gives a different message from the cases above.
  expect_error(run("preview_offer", json{{"price", 100}, {"capacity_bytes", 1}, {"max_duration", 1},
                                         {"tolerance_bps", 1}}),
               AppError::invalid("Invalid request: invalid type: integer `100`, expected a string."));
}

TEST_F(HostCommandsTest, FirstUseFromFolderToWithdrawnOffer) {
  node_ = start();
  ASSERT_TRUE(node_);
  const json disks = ok("list_disks");
  ASSERT_EQ(disks.size(), 1u);

  // All the free space is given: equal is accepted.
  const std::filesystem::path storage = folder_ / "chosen" / "velnar-storage";
  // Neither folder_ nor "chosen" exists yet, so the command has to create the parents as well as
  // its own folder.
  EXPECT_EQ(set_storage(folder_ / "chosen"),
            (json{{"allocated_bytes", kFree}, {"disk_free_bytes", kFree}, {"path", storage.string()}, {"used_bytes", 0}}));
  EXPECT_TRUE(std::filesystem::is_directory(storage));
  EXPECT_EQ(saved_provider(), (json{{"capacity_bytes", kFree}, {"storage_dir", storage.string()}}));
  // Only config.json on disk changes; the configuration object the node started with keeps no
  // provider.
  EXPECT_FALSE(node_->config.provider.has_value());
  expect_error(run("set_storage_location", json{{"path", folder_.string()}, {"allocated_bytes", 1}}),
               AppError::rule(ErrorCode::Conflict, "A storage folder is already set; remove it first."));

  // Without a wallet the preview assumes the default gas.
  auto gas_price = call(node_->chain.gas_price());
  ASSERT_TRUE(gas_price);
  // Asked before the wallet is imported, since only then is the default gas certain to be the
  // figure shown.
  const json preview_args = {{"price", "100"}, {"capacity_bytes", 1 << 20}, {"max_duration", 30}, {"tolerance_bps", 0}};
  EXPECT_EQ(ok("preview_offer", preview_args).at("est_gas"),
            core::u128_to_decimal(core::U128{kDefaultOfferGas} * *gas_price));

  import_wallet();
  // One byte over the allocation. The first try still reports the network, so readiness is checked
  // before capacity; once the endpoint is set, the same request fails on its size.
  json post = {{"price", "100"}, {"capacity_bytes", kFree + 1}, {"max_duration", 30}, {"tolerance_bps", 250},
               {"auto_match", false}};
  expect_error(run("post_offer", post), AppError::rule(ErrorCode::NotReady, "The node's network is not ready yet."));
  auto offers = offer_service();
  ASSERT_TRUE(offers);
  ASSERT_TRUE(offers->set_endpoint(R"({"iroh":"test"})"));
  expect_error(run("post_offer", post),
               AppError::invalid("The offered capacity (1099511627777 bytes) is larger than the storage allocation "
                                 "(1099511627776 bytes)."));
  // Equal to the allocation, the largest capacity that is accepted.
  post["capacity_bytes"] = kFree;
  const json posted = ok("post_offer", post);
  EXPECT_NE(posted.at("gas_paid"), "0");
  // "0x" and 64 hex digits: a 32-byte transaction hash.
  EXPECT_EQ(posted.at("tx_hash").get<std::string>().size(), 66u);
  // The offer is not indexed yet, so posted_at is the node's clock, still 1000 here.
  EXPECT_EQ(posted.at("offer"), (json{{"auto_match", false}, {"capacity_bytes", kFree}, {"max_duration", 30},
                                      {"posted_at", 1000}, {"price", "100"}, {"provider", me()},
                                      {"tolerance_bps", 250}, {"used_bytes", 0}}));

  const json on = ok("set_hosting_enabled", json{{"enabled", true}});
  EXPECT_EQ(on.at("enabled"), true);
  EXPECT_EQ(on.at("blockers"), json::array());
  EXPECT_EQ(on.at("storage"), (json{{"allocated_bytes", kFree}, {"disk_free_bytes", kFree},
                                    {"path", storage.string()}, {"used_bytes", 0}}));

  // Once indexed, the offer shows when it was posted, not when it was asked.
  exec("INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, active, "
       "endpoint, posted_at) VALUES ('" + me() + "', '100', 1, 30, 250, 0, 1, '', 4242);");
  const json first = ok("get_host_state");
  // Moved between the reads so that a posted_at taken from the clock would change from one answer
  // to the next.
  clock->set(1005);
  const json second = ok("get_host_state");
  EXPECT_EQ(first.at("offer").at("posted_at"), 4242);
  EXPECT_EQ(second.at("offer").at("posted_at"), 4242);

  const json auto_on = ok("set_auto_match", json{{"enabled", true}});
  EXPECT_EQ(auto_on.at("offer").at("auto_match"), true);
  // The indexed row says capacity 1 and auto_match 0, yet the answer shows kFree and true: the
  // terms do not come from the index.
  EXPECT_EQ(auto_on.at("offer").at("capacity_bytes"), kFree);

  const json withdrawn = ok("withdraw_offer");
  EXPECT_EQ(withdrawn.size(), 2u);
  EXPECT_NE(withdrawn.at("gas_paid"), "0");
  // The indexed row is still marked active, but the withdrawal on the chain decides, and the offer
  // is null.
  EXPECT_EQ(ok("get_host_state").at("offer"), nullptr);
  // The folder is still set, so the refusal now names the missing offer and not the missing
  // folder.
  expect_error(run("set_auto_match", json{{"enabled", false}}), AppError::not_found("No offer has been posted yet."));

  // No shard is held, so nothing is affected and no collateral is at risk.
  EXPECT_EQ(ok("remove_storage_location"), (json{{"affected_contracts", 0}, {"collateral_at_risk", "0"}}));
  EXPECT_EQ(saved_provider(), nullptr);
  // Removing the folder also stores the switch as off, so a later start does not find hosting
  // switched on without storage.
  auto stored = call(db::kv_get(node_->db, "hosting.enabled"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>("0"));
  // The services stay until the restart; a new folder waits for it.
  EXPECT_TRUE(call(node_->host()).has_value());
  expect_error(run("set_storage_location", json{{"path", folder_.string()}, {"allocated_bytes", 1}}),
               AppError::rule(ErrorCode::Conflict,
                              "The storage folder was removed; restart Velnar Node to choose a new one."));
}

TEST_F(HostCommandsTest, AnAllocationAboveTheFreeSpaceIsRefusedAndTheFolderStays) {
  node_ = start();
  ASSERT_TRUE(node_);
  expect_error(run("set_storage_location", json{{"path", (folder_ / "a").string()}, {"allocated_bytes", kFree + 1}}),
               AppError::invalid("The allocated space is larger than the free space on that disk."));
  // The folder is created before the free space is compared, and a refusal leaves it there. No
  // services are built, so the node still counts as having no storage.
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "a" / "velnar-storage"));
  EXPECT_FALSE(call(node_->host()).has_value());
  // On no mounted disk the free space is 0.
  set_disk_source([] { return std::vector<Disk>{{"/nowhere", "x", 1, 1}}; });
  expect_error(run("set_storage_location", json{{"path", (folder_ / "a").string()}, {"allocated_bytes", 1}}),
               AppError::invalid("The allocated space is larger than the free space on that disk."));
}

TEST_F(HostCommandsTest, TwoConcurrentFoldersInstallOneAndSaveThatOne) {
  node_ = start();
  ASSERT_TRUE(node_);
  const auto args = [this](const std::string& name) {
    return json{{"path", (folder_ / name).string()}, {"allocated_bytes", 1 << 20}};
  };
  // Both calls are started before either result is awaited, so they can overlap. Awaiting the
  // first before starting the second would only repeat the plain conflict case.
  std::future<Result<json>> a = spawn(dispatch_host(node_, nullptr, "set_storage_location", args("a")));
  std::future<Result<json>> b = spawn(dispatch_host(node_, nullptr, "set_storage_location", args("b")));
  Result<json> ra = a.get();
  Result<json> rb = b.get();
  // The two outcomes must differ: two successes would mean two installs, and two failures would
  // leave the node without storage. Either call may win.
  ASSERT_NE(ra.has_value(), rb.has_value());
  const Result<json>& won = ra ? ra : rb;
  const Result<json>& lost = ra ? rb : ra;
  EXPECT_EQ(lost.error(), AppError::rule(ErrorCode::Conflict, "A storage folder is already set; remove it first."));
  // The saved file and the running services must both name the winner. If the loser's path were
  // saved last, the next start would open a different folder from the one in use now.
  EXPECT_EQ(saved_provider().at("storage_dir"), won->at("path"));
  auto bundle = call(node_->host());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->services->storage()->root().string(), won->at("path").get<std::string>());
}

TEST_F(HostCommandsTest, HostStateSumsCollateralEarningsAndTheNewestProof) {
  node_ = start();
  ASSERT_TRUE(node_);
  store_wallet("local", me());
  set_storage(folder_);
  const std::string other = "0x00000000000000000000000000000000000000bb";
  // The slot keeps its default, so different order ids keep the rows apart. The three shards take
  // 30 bytes between them.
  const auto shard = [&](std::uint64_t order, storage::ShardState state, core::U128 collateral) {
    storage::NewShard s;
    s.order_id = order;
    s.owner = other;
    s.size = 10;
    s.path = folder_ / "x";
    s.collateral = collateral;
    s.step = 1;
    s.checks = 1;
    auto r = call(storage::repo::upsert(node_->db, s, state, 900));
    ASSERT_TRUE(r) << r.error().display();
  };
  // Orders the market does not know: the collateral comes from the stored shard.
  shard(900001, storage::ShardState::Matched, 1000);
  shard(900002, storage::ShardState::Matched, 250);
  // A shard still in Matching locks no collateral, so the sum is 1000 + 250 = 1250, but its 10
  // bytes do count as used.
  shard(900003, storage::ShardState::Matching, 999);

  using views::testing::EventSeed;
  const auto paid = [&](std::int64_t block, std::optional<std::string> owner, std::optional<std::string> provider,
                        std::string data) {
    EventSeed e;
    e.block = block;
    e.name = "PaymentReleased";
    e.owner = std::move(owner);
    e.provider = std::move(provider);
    e.data = std::move(data);
    exec(views::testing::insert(e));
  };
  // Earnings are 500 + 20 + 3 = 523. An amount given as a JSON number, or data that is not JSON,
  // is skipped without failing the state. Only a numeric kind of 1 counts as speed reward, so the
  // "3" with kind "1" as text adds to the earnings alone.
  paid(1, other, me(), R"({"amount":"500","kind":1})");
  paid(2, other, me(), R"({"amount":"+20","kind":0})");
  paid(3, other, me(), R"({"amount":500,"kind":1})");
  paid(4, other, me(), R"({"amount":"3","kind":"1"})");
  paid(5, other, me(), "not json");
  paid(6, me(), other, R"({"amount":"7","kind":1})");  // the node paid rent: no earning

  auto put = [&](std::string owner, std::uint64_t period, std::uint64_t step, proofs::ProofState state) {
    auto r = call(proofs::repo::finish(node_->db, std::move(owner), period, step, state, std::nullopt, std::nullopt,
                                       std::nullopt, 77));
    ASSERT_TRUE(r) << r.error().display();
  };
  // Read before the proofs are stored: with no record the last proof is null and not an object of
  // zeros.
  json state = ok("get_host_state");
  EXPECT_EQ(state.at("last_proof"), nullptr);
  // Of the newest period, the smallest owner's record, still proving.
  put(other, 10, 1, proofs::ProofState::Submitted);
  put(me(), 10, 2, proofs::ProofState::Accepted);
  put("0x00000000000000000000000000000000000000aa", 10, 3, proofs::ProofState::Proving);
  put(me(), 9, 1, proofs::ProofState::Failed);

  state = ok("get_host_state");
  EXPECT_EQ(state.at("collateral_locked"), "1250");
  EXPECT_EQ(state.at("earned_total"), "523");
  EXPECT_EQ(state.at("speed_reward_total"), "500");
  EXPECT_EQ(state.at("last_proof"), (json{{"at", 77}, {"missed", false}, {"ok", false}, {"period", 10}, {"step", 3}}));
  ASSERT_EQ(state.at("alerts").size(), 1u);
  EXPECT_EQ(state.at("alerts")[0].at("kind"), "proof_missed");
  EXPECT_EQ(state.at("enabled"), false);
  EXPECT_EQ(state.at("offer"), nullptr);
  EXPECT_EQ(state.size(), 9u);

  // Space reserved for a shard being received counts as used.
  EXPECT_EQ(state.at("storage").at("used_bytes"), 30);
  auto bundle = call(node_->host());
  ASSERT_TRUE(bundle);
  Result<json> reserved = call(state_while_reserved(node_, bundle->services->storage()));
  ASSERT_TRUE(reserved) << reserved.error().display();
  // 30 stored bytes and 64 reserved ones.
  EXPECT_EQ(reserved->at("storage").at("used_bytes"), 94);

  // Only the newest 10000 payments count.
  exec("DELETE FROM chain_events;");
  // The oldest payment, in block 1, followed by 10000 payments of 1 in blocks 2 to 10001. The
  // limit leaves out just this one, giving 10000; without it the total would be 1010000.
  paid(1, other, me(), R"({"amount":"1000000"})");
  exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
       "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
       "SELECT i, 0, '0x" + std::string(64, 'a') + "', 'PaymentReleased', NULL, '" + other + "', '" + me() +
       "', '{\"amount\":\"1\"}', 950 FROM n;");
  EXPECT_EQ(ok("get_host_state").at("earned_total"), "10000");

  // The switch and the blockers are independent.
  ASSERT_TRUE(call(db::kv_set(node_->db, "hosting.enabled", "1")));
  store_wallet("metamask", me());
  state = ok("get_host_state");
  EXPECT_EQ(state.at("enabled"), true);
  EXPECT_EQ(state.at("blockers"), json::array({"metamask_wallet"}));
}

TEST_F(HostCommandsTest, TheMarketsSlashesAndWithdrawalsShowInContractsAlertsAndTheLastCheck) {
  node_ = start();
  ASSERT_TRUE(node_);
  store_wallet("local", me());
  set_storage(folder_);
  const std::string other = kIndexOwner;
  for (const auto& [order, state] : {std::pair{900011, storage::ShardState::Released},
                                     std::pair{900012, storage::ShardState::Matched}}) {
    seed_hosted(order, 0, state);
    seed_order(order, std::int64_t{1} << 40);  // every check of the test lies within ten
  }
  // An accepted check of period 5. The slash of period 7 is newer and has to replace it as the
  // last check, although no proof record of period 7 exists.
  ASSERT_TRUE(call(proofs::repo::finish(node_->db, other, 5, std::int64_t{1} << 40, proofs::ProofState::Accepted,
                                        std::nullopt, std::nullopt, std::nullopt, 77)));
  // 500 is half of the 1000 seeded as collateral. Both orders get the same text, so they report
  // the same missed period for the same owner.
  const std::string first_miss = R"({"slot":0,"period":7,"miss_number":1,"cause":0,"amount_to_owner":"500"})";
  seed_event("Slashed", 900011, me(), first_miss);
  seed_event("CollateralWithdrawn", 900011, me(), R"({"slot":0,"collateral":"500","unpaid":"0"})");
  seed_event("Slashed", 900012, me(), first_miss);
  // Another host's slash of the same order is not ours.
  seed_event("Slashed", 900012, other, R"({"slot":1,"period":7,"miss_number":2,"cause":0,"amount_to_owner":"9"})");

  const json contracts = ok("list_host_contracts");
  ASSERT_EQ(contracts.size(), 2u);
  for (const json& c : contracts) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c.at("miss_count"), 1);
    // Order 900011 goes from 1000 to 500 by the slash and to 0 by the withdrawal; 900012 stops at
    // 500. The other host's slash, with miss number 2, changes neither the count nor the amount.
    EXPECT_EQ(c.at("collateral_remaining"), c.at("order_id") == "900011" ? "0" : "500");
  }

  const json state = ok("get_host_state");
  // One alert for the owner's missed check, though two contracts paid for it.
  ASSERT_EQ(state.at("alerts").size(), 1u) << state.at("alerts").dump();
  const json& alert = state.at("alerts")[0];
  EXPECT_EQ(alert.at("kind"), "proof_missed");
  EXPECT_EQ(alert.at("period"), 7);
  EXPECT_EQ(alert.at("message"),
            "The proof for owner 0x…00bb was not submitted in its window. 50% of that contract’s collateral went "
            "to the owner. One more miss within the next 10 checks ends the contract.");
  // The time is that of the slash event, not of the clock, and the step is the one in the order
  // row.
  EXPECT_EQ(state.at("last_proof"),
            (json{{"at", 960}, {"missed", true}, {"ok", false}, {"period", 7}, {"step", std::int64_t{1} << 40}}));
}

TEST_F(HostCommandsTest, TwoTerminatedSlotsOfOneOrderGiveOneAlert) {
  node_ = start();
  ASSERT_TRUE(node_);
  store_wallet("local", me());
  set_storage(folder_);
  for (const std::uint32_t slot : {0u, 1u}) {
    // The release reason is what marks these shards as terminated; Released alone, as in the test
    // before, gives no "slashed" alert. Both slots carry the same order id, and the alert is made
    // per order.
    seed_hosted(900021, slot, storage::ShardState::Released, std::string(proofs::kReleaseTerminated));
  }
  const json alerts = ok("get_host_state").at("alerts");
  ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
  EXPECT_EQ(alerts[0].at("kind"), "slashed");
  EXPECT_EQ(alerts[0].at("order_id"), "900021");
}

TEST_F(HostCommandsTest, ACheckTheMarketCountedAsMissedIsNoLongerALateRisk) {
  node_ = start();
  ASSERT_TRUE(node_);
  store_wallet("local", me());
  set_storage(folder_);
  // The timing comes from the running chain, so the window is computed below and not written as a
  // fixed time.
  const Result<app::ChainTiming> timing = call(views::timing(node_));
  ASSERT_TRUE(timing) << timing.error().display();
  const proofs::Timing t{timing->genesis, timing->period_len, timing->window_len};
  // Two owners' checks of one period, both late; the market slashed us for the first.
  const std::string second = "0x00000000000000000000000000000000000000cc";
  for (const auto& [order, owner] :
       {std::pair{std::int64_t{900031}, kIndexOwner}, std::pair{std::int64_t{900032}, second}}) {
    seed_hosted(order, 0, storage::ShardState::Matched, std::nullopt, owner);
    // The 5 used here, in the window end below and in the slash at the end must stay the same
    // number; otherwise the clock or the slash would concern a different check from the one at
    // risk.
    ASSERT_TRUE(call(storage::repo::set_matched(node_->db, order, 0, "0x01", 5, 900)));
  }
  // Only the first owner's order is indexed. The second one's alert has to work from the stored
  // shard alone.
  seed_order(900031, 1);
  const std::uint64_t w = proofs::window(t, 1);
  ASSERT_GE(w, 2u);
  // Puts the clock w / 4 + 1 before the window closes, with integer division: a window of 8 leaves
  // 3. The window is still open, so time alone does not make the check missed.
  clock->set(proofs::window_end(t, 5, 1) - w / 4 - 1);
  using Kinds = std::vector<std::pair<std::string, std::string>>;
  const auto kinds = [this] {
    Kinds out;
    // Kept in a local because the loop runs over a reference into it; looping over a field of the
    // temporary answer would leave that reference dangling.
    const json state = ok("get_host_state");
    for (const json& a : state.at("alerts")) {
      out.emplace_back(a.at("kind"), a.at("owner"));
    }
    return out;
  };
  EXPECT_EQ(kinds(), (Kinds{{"proof_late_risk", kIndexOwner}, {"proof_late_risk", second}}));

  seed_event("Slashed", 900031, me(), R"({"slot":0,"period":5,"miss_number":1,"cause":0,"amount_to_owner":"500"})");
  // The slash turns the first owner's risk into a miss, with no second alert for the same check,
  // and the other owner's risk stays. The list is compared in order.
  EXPECT_EQ(kinds(), (Kinds{{"proof_missed", kIndexOwner}, {"proof_late_risk", second}}));
}

// The host state when the offer cannot be read from the chain: everything
// else still answers, the offer is null with a warning, and switching off
// answers success once "0" is stored.
class HostStateWithoutChainTest : public HostCommandsTest {
 protected:
  // The host state, with the warning it logs about the offer checked.
  json state_without_offer() {
    // Must exist before the command runs, or the warning would be logged unseen.
    telemetry::LogCapture capture;
    const json state = ok("get_host_state");
    EXPECT_EQ(state.size(), 9u);
    EXPECT_EQ(state.at("offer"), nullptr);
    // Exactly one warning per read is expected, under the target of the hosting commands. The text
    // is compared as written, so rewording it in the command breaks the check.
    const auto warnings = capture.events(telemetry::Level::Warn, kHostTarget);
    EXPECT_EQ(warnings.size(), 1u);
    // The count above does not stop the test, so the list is checked again before its first entry
    // is read.
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].message, "không đọc được chào giá cho trang cho thuê");
      EXPECT_FALSE(warnings[0].field("error").empty());
    }
    return state;
  }

  void expect_switching_off_succeeds() {
    const json off = ok("set_hosting_enabled", json{{"enabled", false}});
    EXPECT_EQ(off.at("enabled"), false);
    EXPECT_EQ(off.at("offer"), nullptr);
    auto stored = call(db::kv_get(node_->db, "hosting.enabled"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::optional<std::string>("0"));
  }

  // Holds only after set_storage(folder_) with its default size and with no shard stored, which is
  // how the callers set things up.
  json storage_object() {
    const std::filesystem::path storage = folder_ / "velnar-storage";
    return json{{"allocated_bytes", kFree}, {"disk_free_bytes", kFree}, {"path", storage.string()}, {"used_bytes", 0}};
  }

  // A switch stored on, the storage folder and `blockers` shown without the
  // offer; then switching off.
  void expect_all_but_the_offer(const json& blockers) {
    const json state = state_without_offer();
    EXPECT_EQ(state.at("enabled"), true);
    EXPECT_EQ(state.at("blockers"), blockers);
    EXPECT_EQ(state.at("alerts"), json::array());
    EXPECT_EQ(state.at("storage"), storage_object());
    expect_switching_off_succeeds();
  }
};

TEST_F(HostStateWithoutChainTest, TheRpcGoingDownLeavesEverythingButTheOffer) {
  node_ = start();
  ASSERT_TRUE(node_);
  import_wallet();
  set_storage(folder_);
  auto offers = offer_service();
  ASSERT_TRUE(offers && offers->set_endpoint(R"({"iroh":"test"})"));
  ok("post_offer", json{{"price", "100"}, {"capacity_bytes", 1 << 20}, {"max_duration", 30}, {"tolerance_bps", 0},
                        {"auto_match", true}});
  ok("set_hosting_enabled", json{{"enabled", true}});
  const json up = ok("get_host_state");
  // Makes sure an offer was visible first, so that the null afterwards can only be due to the RPC
  // going down.
  ASSERT_NE(up.at("offer"), nullptr);

  probe->down = true;
  const json down = state_without_offer();
  // The eight keys other than the offer. With the clock and the database unchanged between the two
  // reads, a difference would mean that one of them depends on the chain answering.
  for (const std::string key : {"alerts", "blockers", "collateral_locked", "earned_total", "enabled", "last_proof",
                                "speed_reward_total", "storage"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(down.at(key), up.at(key));
  }
  EXPECT_EQ(down.at("enabled"), true);
  EXPECT_EQ(down.at("storage"), storage_object());
  expect_switching_off_succeeds();
}

TEST_F(HostStateWithoutChainTest, NothingListeningAtTheRpcUrl) {
  // Started without a reachable RPC. Importing the wallet, choosing the folder and switching on
  // all have to work without the chain, and the unreachable RPC is not reported as a blocker.
  node_ = start(false);
  ASSERT_TRUE(node_);
  import_wallet();
  set_storage(folder_);
  ok("set_hosting_enabled", json{{"enabled", true}});
  expect_all_but_the_offer(json::array());
}

TEST_F(HostStateWithoutChainTest, ALockedWalletAfterARestartIsABlockerAndTheOfferIsNull) {
  node_ = start();
  ASSERT_TRUE(node_);
  set_storage(folder_);
  // As a restart leaves it: the row of a wallet kept in the node, no key and no address.
  ASSERT_TRUE(call(wallet::repo::upsert(node_->db, "local", me(), std::nullopt, 1)));
  // Stored directly, as the value would be found after a restart. The locked wallet is named as a
  // blocker, and in that case no alert about stopped hosting is added.
  ASSERT_TRUE(call(db::kv_set(node_->db, "hosting.enabled", "1")));
  expect_all_but_the_offer(json::array({"wallet_locked"}));
}

// The switch reads on while no hosting loop runs and nothing blocks it: the
// alerts say so until hosting runs.
TEST_F(HostCommandsTest, ASwitchStoredOnWithoutRunningHostingIsAnAlert) {
  node_ = start();
  ASSERT_TRUE(node_);
  import_wallet();
  set_storage(folder_);
  // Writing the value past the command leaves no hosting loop running, which is the mismatch the
  // alert reports.
  ASSERT_TRUE(call(db::kv_set(node_->db, "hosting.enabled", "1")));
  // The alert has no event to take a time from, so its `at` is the clock at the moment of the
  // read: 4321.
  clock->set(4321);
  const json stopped = ok("get_host_state");
  EXPECT_EQ(stopped.at("enabled"), true);
  EXPECT_EQ(stopped.at("blockers"), json::array());
  EXPECT_EQ(stopped.at("alerts"),
            json::array({json{{"at", 4321},
                              {"deadline", nullptr},
                              {"id", "hosting_stopped"},
                              {"kind", "hosting_stopped"},
                              {"message", "Hosting is switched on but not running, so no proofs are made. Switch it "
                                          "off and on again to see why."},
                              {"order_id", nullptr},
                              {"owner", nullptr},
                              {"period", nullptr},
                              {"severity", "critical"},
                              {"step", nullptr}}}));
  // The value is already "1", but the command still starts hosting; it does not stop at seeing the
  // switch unchanged. The alert is gone in its own answer and in the next read.
  const json on = ok("set_hosting_enabled", json{{"enabled", true}});
  EXPECT_EQ(on.at("alerts"), json::array());
  EXPECT_EQ(ok("get_host_state").at("alerts"), json::array());
}

// Switching succeeds once the switch is stored, even when the state that
// follows cannot be read.
TEST_F(HostCommandsTest, SwitchingAnswersSuccessOnceStoredEvenWhenTheStateCannotBeRead) {
  node_ = start();
  ASSERT_TRUE(node_);
  import_wallet();
  set_storage(folder_);
  // Breaks the reading of the state while the store that holds the switch keeps working; the next
  // check confirms that the state really fails.
  exec("DROP TABLE proofs;");
  ASSERT_FALSE(run("get_host_state"));
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    // A new capture for each turn, so the single warning expected below belongs to this switch and
    // not to the one before.
    telemetry::LogCapture capture;
    const json answer = ok("set_hosting_enabled", json{{"enabled", enabled}});
    EXPECT_EQ(answer.at("enabled"), enabled);
    // The answer keeps the nine fields of a normal state although the real one could not be read.
    EXPECT_EQ(answer.size(), 9u);
    auto stored = call(db::kv_get(node_->db, "hosting.enabled"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::optional<std::string>(enabled ? "1" : "0"));
    const auto warnings = capture.events(telemetry::Level::Warn, kHostTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "không đọc được trạng thái cho thuê sau khi đổi công tắc");
  }
}

// If the node's address cannot be read, the members stay empty. Since `got` is then empty too,
// comparing it with the held shard still fails.
struct Intake {
  std::optional<std::string> put_refusal;
  std::vector<std::uint8_t> got;
  std::string get_error;
};

// A put of an order the node does not hold and a get of `slot` of `order`,
// which it does, from `client`: the put's refusal code, the bytes or error of the get.
Task<Intake> try_intake(std::shared_ptr<app::Node> node, std::shared_ptr<transport::Net> client, SceneOrder order,
                        std::uint32_t slot, transport::ReadAuth permit) {
  Intake out;
  auto addr = node->net->addr_json();
  if (!addr) {
    co_return out;
  }
  auto peer = transport::parse_peer(*addr);
  if (!peer) {
    co_return out;
  }
  transport::testing::StringReader body(std::string(16, 'x'));
  auto put = co_await client->put(*peer, 900001, 0, body, 16);
  // A put that gets no response is recorded by its error text, so a broken connection is not
  // mistaken for the code NOT_READY. An accepted put leaves this without a value.
  out.put_refusal = put ? put->err : std::optional<std::string>(put.error().display());
  // The tests compare the result with the whole shard, so this single request has to cover it.
  auto get = co_await client->get(*peer, order.id, slot, 0, 1 << 20, std::move(permit));
  if (get) {
    out.got = std::move(get->data);
  } else {
    out.get_error = get.error().display();
  }
  co_return out;
}

TEST_F(HostCommandsTest, SwitchingOffOrRemovingTheFolderStopsIntakeButNotReads) {
  constexpr std::uint32_t kSlot = 1;
  SceneOrder order;
  // On return hosting is on and the shard is stored, so the first round below shows the normal
  // behaviour the later ones are measured against.
  const std::shared_ptr<transport::Net> client = hold_shard(order, 36, kSlot);
  ASSERT_TRUE(client);
  const std::vector<std::uint8_t>& held = order.shards.at(kSlot).bytes;
  // One permit serves the three reads; the clock is not moved in this test, so it does not expire
  // between them.
  const transport::ReadAuth permit = read_permit();

  Intake on = call(try_intake(node_, client, order, kSlot, permit));
  // Admitted to the offer service, which finds no such order.
  EXPECT_NE(on.put_refusal, std::optional<std::string>("NOT_READY"));
  EXPECT_EQ(on.got, held) << on.get_error;

  ok("set_hosting_enabled", json{{"enabled", false}});
  Intake off = call(try_intake(node_, client, order, kSlot, permit));
  EXPECT_EQ(off.put_refusal, std::optional<std::string>("NOT_READY"));
  EXPECT_EQ(off.got, held) << off.get_error;
  // The shard itself cannot come in again either.
  Result<transport::Response> again = call(put_shard(node_, client, order, kSlot));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->err, std::optional<std::string>("NOT_READY"));

  // Switched on again before the removal, so the NOT_READY that follows comes from removing the
  // folder and not from the earlier switching off.
  ok("set_hosting_enabled", json{{"enabled", true}});
  ok("remove_storage_location");
  Intake removed = call(try_intake(node_, client, order, kSlot, permit));
  EXPECT_EQ(removed.put_refusal, std::optional<std::string>("NOT_READY"));
  // The services stay until a restart and the shard's bytes are still there, so its owner can go
  // on reading after the removal.
  EXPECT_EQ(removed.got, held) << removed.get_error;
  call(close(client));
}

TEST_F(HostCommandsTest, WithdrawsTheCollateralOfAnEndedContract) {
  constexpr std::uint32_t kSlot = 0;
  SceneOrder order;
  const std::shared_ptr<transport::Net> client = hold_shard(order, 37, kSlot);
  ASSERT_TRUE(client);
  call(close(client));
  auto shard = call(storage::repo::get(node_->db, order.id, kSlot));
  ASSERT_TRUE(shard && *shard);
  const core::U128 collateral = (*shard)->collateral;
  // With a collateral of 0 the balance checks below would hold even if nothing were paid out.
  ASSERT_NE(core::u128_to_decimal(collateral), "0");
  // The index is not running here: the slot row the command reads the amount from.
  views::testing::SlotSeed row;
  row.order_id = static_cast<std::int64_t>(order.id);
  row.slot = kSlot;
  row.status = 1;
  row.provider = me();
  // The same amount as in the stored shard, so the answer and the token transfer can be compared
  // with one figure.
  row.collateral = core::u128_to_decimal(collateral);
  exec(views::testing::insert(row));

  const json request = {{"order_id", std::to_string(order.id)}, {"slot", kSlot}};
  const auto before = balances();
  // Still running: the contract refuses (TooEarly) and nothing moves.
  Result<json> early = run("withdraw_collateral", request);
  ASSERT_FALSE(early) << early->dump();
  EXPECT_THAT(early.error().display(), ::testing::HasSubstr("0x085de625"));
  // Only the token balance is compared.
  EXPECT_TRUE(balances().second == before.second);

  // Past the last check's window. The node's clock stays, so its own
  // contract loop does not withdraw first.
  rpc("evm_increaseTime", {86400});
  // The time shift applies from the next block on, so one is mined to make the latest block carry
  // the later time before the withdrawal is tried.
  rpc("evm_mine", json::array());
  // Read again after the refused attempt, so the differences below cover the successful withdrawal
  // alone.
  const auto start_balances = balances();
  const json withdrawn = ok("withdraw_collateral", request);
  const auto after = balances();
  ASSERT_EQ(withdrawn.size(), 3u) << withdrawn.dump();
  EXPECT_EQ(withdrawn.at("amount"), core::u128_to_decimal(collateral));
  const std::string hash = withdrawn.at("tx_hash").get<std::string>();
  EXPECT_EQ(hash.size(), 66u);
  EXPECT_NE(withdrawn.at("gas_paid"), "0");
  // The wallet sends nothing else in between, so the ETH it lost must equal the reported gas cost
  // to the last unit.
  EXPECT_EQ(withdrawn.at("gas_paid"), core::u128_to_decimal(start_balances.first - after.first));
  EXPECT_EQ(core::u128_to_decimal(after.second - start_balances.second), core::u128_to_decimal(collateral));
  auto receipt = call(node_->chain.receipt(*chain::parse_bytes32(hash)));
  ASSERT_TRUE(receipt && *receipt);
  // Confirms on the chain that the transaction was sent from the node's own wallet.
  EXPECT_EQ((*receipt)->from, address(kHostAccount));
  // Once withdrawn, a second try is refused (SlotNotMatched).
  Result<json> twice = run("withdraw_collateral", request);
  ASSERT_FALSE(twice) << twice->dump();
  EXPECT_THAT(twice.error().display(), ::testing::HasSubstr("0x7570594b"));
}

}  // namespace
}  // namespace velnar::node::api::host
