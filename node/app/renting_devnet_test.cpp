// The matching loop end to end on the development chain: an order of k = 1
// placed through the orders service's chain port and recorded, three hosting
// nodes on 127.0.0.1 taking its shards and matching the slots on chain, the
// index fed by the chain sync step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "node/app/node.hpp"
#include "node/app/testing/node_fixture.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/repo.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/orders/testing/test_hosts.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"
#include "node/features/proofs/adapters/chain/testing/prove_first_check.hpp"
#include "node/features/storage/build.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"

namespace velnar::node::app {
namespace {

using offers::testing::HostChainTest;

// One host's parts, filled in two stages. The test body opens the pool and builds market and
// offers, while net is started later inside the coroutine because that start has to be awaited. A
// net that did not start stays null, so code that uses it checks first.
struct HostNode {
  std::optional<db::Pool> pool;
  std::shared_ptr<offers::OnChain> market;
  std::shared_ptr<offers::OfferService> offers;
  std::shared_ptr<transport::Net> net;
};

// Fixture for tests that compare the index with the chain. The first test sends from the accounts
// named here, and the second uses accounts 3 and 4.
class MatchingDevnet : public HostChainTest {
 protected:
  static constexpr std::size_t kRenter = 8;
  static constexpr std::size_t kHosts[] = {5, 6, 7};

  // Steps the index until its cursor reaches the head.
  static Task<void> catch_up(std::shared_ptr<chain_sync::ChainSyncService> sync,
                             std::shared_ptr<const chain::SyncSource> source) {
    // A step that advances by 0 means the index is at the head. A failed step also ends the loop,
    // after EXPECT_OK has recorded it, so the message below appears only when 20 steps in a row
    // still found something to advance over.
    for (int i = 0; i < 20; ++i) {
      Result<std::uint64_t> advanced = co_await sync->step(source);
      EXPECT_OK(advanced);
      if (!advanced || *advanced == 0) {
        co_return;
      }
    }
    ADD_FAILURE() << "the index did not catch up";
  }
};

TEST_F(MatchingDevnet, EverySlotOfAPlacedOrderEndsMatchedOnChain) {
  const auto clock = std::make_shared<clock::SystemClock>();
  // Read before any offer or order exists. The index below starts at this block plus one, so it
  // sees everything the test causes and nothing from before it.
  auto head = run(chain().block_number());
  ASSERT_OK(head);

  // Three hosts, each with its own database, storage folder, market adapter and endpoint.
  std::vector<HostNode> hosts(std::size(kHosts));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / ("host" + std::to_string(i) + ".db")));
    ASSERT_OK(pool);
    hosts[i].pool.emplace(*pool);
    // Each adapter sends from its own account. The check at the end relies on this when it
    // compares the slot holders with the addresses of kHosts.
    chain::Chain c = chain(fast_sender(kHosts[i]), chain::ChainOptions{kFastWait, {}});
    hosts[i].market = offers::OnChain::build(std::move(c), *hosts[i].pool, clock);
    auto store = storage::build(*hosts[i].pool, dir_.path() / ("storage" + std::to_string(i)), 1 << 20, clock);
    ASSERT_OK(store);
    // One adapter object has two users: the offers service gets it as its chain port here, and the
    // coroutine posts the host's offer through market.
    std::shared_ptr<const offers::OfferChain> port = hosts[i].market;
    hosts[i].offers = offers::OfferService::build(*hosts[i].pool, *store, port, clock);
  }

  // The renter: the orders service over its own index, chain port and endpoint.
  auto renter_pool = db::testing::run_blocking(db::connect(dir_.path() / "renter.db"));
  ASSERT_OK(renter_pool);
  auto sync = chain_sync::build(*renter_pool, clock, *head + 1);
  auto renter_chain =
      std::make_shared<orders::OrdersOnChain>(chain(fast_sender(kRenter), chain::ChainOptions{kFastWait, {}}));
  const std::filesystem::path staging = dir_.path() / "staging";
  const std::filesystem::path folder = staging / "pending-1";
  std::filesystem::create_directories(folder);

  orders::PlaceOrderCall call;
  call.price = kPrice;
  call.duration = kDuration;
  call.shard_bytes = kShardBytes;
  // k is 1 while three roots are pushed below, one for each slot, which is what Layout{1, 3, ...}
  // repeats when the order is recorded.
  call.k = 1;
  call.manifest = {1, 2, 3};
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> bytes(kShardBytes);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      // Gives each shard its own content, and so its own root: shard 0 starts at 0x51, shard 1 at
      // 0x58 and shard 2 at 0x5f, and the cast wraps the value past 0xff.
      bytes[b] = static_cast<std::uint8_t>(0x51 + i * 7 + b);
    }
    core::SliceSource source(bytes);
    // The tree is built over 2 leaves, and the same count goes into leaf_counts, so the root and
    // the count sent to the chain describe the same tree.
    auto tree = core::Tree::build(source, 2, 0);
    ASSERT_TRUE(tree.has_value());
    call.roots.push_back(tree->root());
    call.leaf_counts.push_back(2);
    // The file is named after the slot index, such as 0.shard. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before the coroutine can read the file.
    std::ofstream(folder / (std::to_string(i) + ".shard"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Results are carried out of the coroutine in these variables because the ASSERT macros use a
  // plain return, which a coroutine body may not contain. Inside it only EXPECT checks are used.
  std::vector<orders::OrderProgressOut> progress;
  std::optional<std::string> staging_left;
  std::vector<chain_sync::SlotRow> slots;
  std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain());
  // The lambda captures by reference and is itself a temporary, so its captures are valid only
  // until this full expression ends. That works because run finishes the task before it returns.
  run([&]() -> Task<bool> {
    // The renter's endpoint uses 80 and the hosts use 81 to 83, so no two share a key. The null
    // server means that this endpoint only sends.
    auto client = co_await orders::testing::start_loopback_net(80, nullptr);
    std::shared_ptr<orders::ShardSender> sender = client;
    std::shared_ptr<const orders::OrdersChain> port = renter_chain;
    auto service = orders::build(orders::OrdersDeps{*renter_pool, sync, nullptr, port, sender, clock, staging});
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      // The offers service is itself the shard server of its host's endpoint, so shards that
      // arrive there go straight to it.
      std::shared_ptr<transport::ShardServer> server = hosts[i].offers;
      hosts[i].net = co_await orders::testing::start_loopback_net(static_cast<std::uint8_t>(81 + i), server);
      // The endpoint must be up before the offer is posted, since the offer carries its address.
      // If the start or the address fails, the text is empty instead of a null pointer being
      // followed.
      const std::string endpoint = hosts[i].net ? hosts[i].net->addr_json().value_or("") : "";
      const std::string key = "post_offer:matching:" + std::to_string(i);
      Result<std::string> posted = co_await hosts[i].market->post_offer(key, offer_input(), endpoint);
      EXPECT_OK(posted);
    }

    // The allowance is half the 128-bit maximum, 2^127 - 1, and is in place before the order is
    // sent.
    Result<void> allowed = co_await renter_chain->ensure_allowance(core::kU128Max >> 1);
    EXPECT_OK(allowed);
    // The order goes to the chain directly and not through an upload, so the service knows nothing
    // of it until record_order below.
    auto placed = co_await renter_chain->place_order(call);
    EXPECT_OK(placed);
    if (placed) {
      // Roots, leaf counts and manifest are copied from the call, so the local record agrees with
      // what the chain was given. The plaintext length is only a filler value, as the shards were
      // not encoded from a file.
      orders::Ready ready;
      ready.name = "notes.txt";
      ready.roots = call.roots;
      ready.leaf_counts = call.leaf_counts;
      ready.manifest = call.manifest;
      ready.staging = folder;
      ready.plaintext_len = 10;
      ready.layout = codec::Layout{1, 3, kShardBytes, kShardBytes};
      orders::PendingRow row;
      row.id = 1;
      row.price = core::u128_to_decimal(kPrice);
      row.duration = static_cast<std::int64_t>(kDuration);
      const std::uint64_t order_id = placed->first;
      Result<void> recorded = co_await service->record_order(std::move(ready), std::move(row), order_id);
      EXPECT_OK(recorded);

      // Sweeps until every slot is matched and the folder is given up.
      for (int round = 0; round < 30; ++round) {
        // The index is brought to the head before the sweep, so tick works from the latest matches
        // on chain. Swapped, each sweep would see the state of the round before.
        co_await catch_up(sync, source);
        Result<void> swept = co_await service->tick();
        EXPECT_OK(swept);
        Result<std::optional<orders::LocalFile>> file = co_await orders::repo::file(*renter_pool, order_id);
        // Only a row that exists and has lost its staging folder ends the loop. A failed read or a
        // missing row just leads to another round, with at most 30 pauses of 100 ms.
        if (file && *file && !(*file)->staging_dir) {
          break;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(100));
      }
      Result<std::optional<orders::LocalFile>> file = co_await orders::repo::file(*renter_pool, order_id);
      // A missing row becomes the text "no row", so the check below fails on it instead of taking
      // it for a folder that was given up.
      staging_left = file && *file ? (*file)->staging_dir : std::optional<std::string>("no row");
      Result<std::vector<chain_sync::SlotRow>> rows = co_await sync->slots(order_id);
      slots = rows.value_or(std::vector<chain_sync::SlotRow>{});
      Result<std::vector<orders::OrderProgressOut>> p = co_await service->progress();
      EXPECT_OK(p);
      progress = p.value_or(std::vector<orders::OrderProgressOut>{});
    }
    for (auto& h : hosts) {
      if (h.net) {
        co_await h.net->close();
      }
    }
    co_await client->close();
    co_return true;
  }());

  // The streamed text is evaluated only when the check fails, and then the optional holds a value,
  // so dereferencing it here is valid.
  EXPECT_FALSE(staging_left.has_value()) << *staging_left;
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(slots.size(), 3u);
  std::set<std::string> holders;
  for (const auto& s : slots) {
    EXPECT_EQ(s.status, 1) << s.slot;
    holders.insert(s.provider.value_or(""));
  }
  std::set<std::string> mine;
  for (std::size_t account : kHosts) {
    mine.insert(chain::to_hex(address(account)));
  }
  // Three slots and three different holders together mean that each host took exactly one slot. A
  // host with two slots would leave the set one address short.
  EXPECT_EQ(holders, mine);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().stage, "matched");
  EXPECT_EQ(progress.front().matched_slots, 3u);
  EXPECT_EQ(progress.front().total_slots, 3u);

  for (auto& h : hosts) {
    db::testing::run_blocking(h.pool->close());
  }
  db::testing::run_blocking(renter_pool->close());
}

// The market pays a host for a proved check; the index files that payment
// under the host, so it is found by its order and not by its owner.
TEST_F(MatchingDevnet, APaymentForAnAcceptedProofIsFoundByItsOrderNotByItsOwner) {
  const std::size_t owner = 3;
  const std::size_t host = 4;
  // Taken before the order is placed, so the index started below from the next block covers the
  // order, the match and the payment.
  auto head = run(chain().block_number());
  ASSERT_OK(head);
  const auto order = place_order(owner, 17);
  auto on = on_chain(host);
  match(*on, host, order, 0);

  // The host proves the slot's first check: the market pays it for that check.
  std::shared_ptr<const proofs::ProofChain> proofs = proofs::proof_chain(on);
  // The callback mines a block at the start of the period it is given, which moves the chain on to
  // where the check can be proved. The result is the proved period, compared with the event's data
  // below.
  auto proved = run(proofs::testing::prove_first_check(proofs, address(owner), order.id, order.shards[0].tree.root(),
                                                       2, [this](std::uint64_t p) { mine_at(period_start(p)); }));
  ASSERT_OK(proved);
  const std::uint64_t first = *proved;
  const std::string owner_text = chain::to_hex(address(owner));

  auto pool = db::testing::run_blocking(db::connect(dir_.path() / "index.db"));
  ASSERT_OK(pool);
  auto sync = chain_sync::build(*pool, clock_, *head + 1);
  // The lambda captures nothing and takes both pointers by value, so they are kept in the
  // coroutine's own frame and stay alive while it is suspended.
  auto caught = [](std::shared_ptr<chain_sync::ChainSyncService> s,
                   std::shared_ptr<const chain::SyncSource> source) -> Task<bool> {
    co_await catch_up(std::move(s), std::move(source));
    co_return true;
  };
  EXPECT_TRUE(run(caught(sync, chain::make_sync_source(chain()))));

  auto paid = run(sync->order_events("PaymentReleased", order.id, 100));
  ASSERT_OK(paid);
  ASSERT_EQ(paid->size(), 1u);
  const chain_sync::EventRow& row = paid->front();
  // The row names the host as provider and leaves the owner empty. That is why the lookup by order
  // finds the payment and the lookup by the owner's address does not.
  EXPECT_EQ(row.provider, chain::to_hex(address(host)));
  EXPECT_FALSE(row.owner.has_value());
  const auto data = nlohmann::json::parse(row.data);
  EXPECT_EQ(data["slot"], 0);
  EXPECT_EQ(data["period"], first);
  EXPECT_NE(data["amount"], "0");
  // Read as the owner's party, the payment is not there.
  std::optional<std::string> name = std::string("PaymentReleased");
  std::optional<std::string> party = owner_text;
  auto as_owner = run(sync->events(name, party, 0, 100));
  ASSERT_OK(as_owner);
  EXPECT_TRUE(as_owner->empty());
  db::testing::run_blocking(pool->close());
}

// A renter node whose order (three slots) can go only to a host that accepts the stream and
// never reads: with the 64 MiB send in flight the node still shuts down
// within a second, the attempt stays "sending", and the restarted node treats
// it as sent (busy until its deadline, then "expired").
class NodeShutdownDevnet : public HostChainTest {
 protected:
  static constexpr std::size_t kRenter = 8;
  static constexpr std::size_t kHost = 5;
  // 64 << 20 is 67,108,864 bytes, which still fits the 32-bit unsigned shift before it is widened.
  static constexpr std::uint64_t kBigShard = 64u << 20;
  // Cheap enough for the renter's balance at 64 MiB a slot.
  static constexpr core::U128 kBigPrice = 1'000'000'000'000;
  static constexpr const char* kPassword = "correct horse";

  // Every call names the same data folder, so a node started from a second call finds the database
  // and wallet of the first run.
  config::Config renter_config() {
    config::Config c = testing::node_config(settings(), dir_.path() / "data");
    c.roles.renter = true;
    return c;
  }
  NodeOptions renter_options() {
    NodeOptions o = testing::loopback_options();
    // The test's own clock, shared by both runs of the node, lets the test move time to the
    // attempt's deadline without waiting for it.
    o.clock = clock_;
    o.receipt_wait = kFastWait;
    return o;
  }

  // The order's attempts as the node's database holds them.
  static Task<std::vector<orders::Assignment>> attempts(db::Pool pool, std::uint64_t order_id) {
    // A failed read is recorded as a test failure and gives an empty list, so callers check the
    // size before they index.
    Result<std::vector<orders::Assignment>> rows =
        co_await orders::repo::assignments(pool, static_cast<std::int64_t>(order_id));
    EXPECT_OK(rows);
    co_return rows.value_or(std::vector<orders::Assignment>{});
  }

  // Places an order of k = 1 with kBigShard-byte shards from the node's wallet
  // and records it with a staging folder holding the (sparse) shard files;
  // the order id, 0 on failure.
  Task<std::uint64_t> place_big_order(std::shared_ptr<Node> node) {
    wallet::ImportWalletDto request(net().accounts().at(kRenter).private_key, kPassword);
    auto imported = co_await node->wallet->import_wallet(std::move(request));
    EXPECT_OK(imported);
    const std::filesystem::path folder = node->config.data_dir / "staging" / "pending-1";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
      const std::filesystem::path shard = folder / (std::to_string(i) + ".shard");
      // resize_file needs an existing file, so one byte is written first. The temporary stream is
      // closed by then, and the rest of the 64 MiB reads as zeros.
      std::ofstream(shard, std::ios::binary).put('\0');
      std::filesystem::resize_file(shard, kBigShard);
    }

    orders::PlaceOrderCall call;
    call.price = kBigPrice;
    call.duration = kDuration;
    call.shard_bytes = kBigShard;
    call.k = 1;
    call.manifest = {1, 2, 3};
    for (std::uint8_t i = 0; i < 3; ++i) {
      core::Bytes32 root{};
      // The roots are fillers and do not belong to the shard files. The host in this test never
      // reads a shard, so nothing compares them.
      root.fill(static_cast<std::uint8_t>(0x5a + i));
      call.roots.push_back(root);
      // 67,108,864 bytes in leaves of 32 bytes make 2,097,152 leaves.
      call.leaf_counts.push_back(kBigShard / 32);
    }
    orders::OrdersOnChain renter_chain(node->chain);
    Result<void> allowed = co_await renter_chain.ensure_allowance(core::kU128Max >> 1);
    EXPECT_OK(allowed);
    auto placed = co_await renter_chain.place_order(call);
    EXPECT_OK(placed);
    if (!placed) {
      co_return 0;
    }
    orders::Ready ready;
    ready.name = "big.bin";
    ready.roots = call.roots;
    ready.leaf_counts = call.leaf_counts;
    ready.manifest = call.manifest;
    ready.staging = folder;
    ready.plaintext_len = 10;
    ready.layout = codec::Layout{1, 3, kBigShard, kBigShard};
    orders::PendingRow row;
    row.id = 1;
    row.price = core::u128_to_decimal(kBigPrice);
    row.duration = static_cast<std::int64_t>(kDuration);
    Result<void> recorded = co_await node->orders()->record_order(std::move(ready), std::move(row), placed->first);
    EXPECT_OK(recorded);
    co_return recorded ? placed->first : 0;
  }
};

TEST_F(NodeShutdownDevnet, ShutdownWithASendInFlightReturnsWithinASecondAndTheRowStaysSending) {
  clock_->set(head_timestamp());
  run([&]() -> Task<bool> {
    std::optional<std::string> never_answers;
    std::shared_ptr<orders::testing::BareHost> silent =
        co_await orders::testing::BareHost::start(90, std::move(never_answers));
    if (!silent) {
      co_return false;
    }
    std::shared_ptr<offers::OnChain> host = on_chain(kHost);
    const offers::OfferInput input{kBigPrice, 2 * kBigShard, 1000, 0, true};
    // The offer is posted from kHost's account but carries the bare host's address, so the node
    // sends its shard to the endpoint that never reads.
    Result<std::string> posted = co_await host->post_offer("post_offer:silent", input, silent->peer());
    EXPECT_OK(posted);

    auto started = co_await Node::start(renter_config(), renter_options());
    if (!started) {
      ADD_FAILURE() << "start failed: " << started.error().display();
      co_await silent->close();
      co_return false;
    }
    std::shared_ptr<Node> node = *started;
    const std::uint64_t order_id = co_await place_big_order(node);
    // The index learns the offer, a sweep starts the send.
    std::int64_t deadline = 0;
    // Wakes the matching loop in each round instead of waiting for its own interval, for at most
    // 300 rounds of 100 ms. An order id of 0 skips the loop, and a deadline other than 0 marks the
    // attempt as found.
    for (int i = 0; order_id != 0 && i < 300 && deadline == 0; ++i) {
      node->orders()->match_wake().notify_one();
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
      auto rows = co_await attempts(node->db, order_id);
      if (rows.size() == 1 && rows[0].state == "sending") {
        deadline = rows[0].deadline;
      }
    }
    EXPECT_GT(deadline, 0);
    // Gives the send time to open its stream and stall, so the shutdown below meets a transfer
    // that is really in flight.
    co_await runtime::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(silent->streams(), 1u);

    // Real time is measured with the steady clock, because the node's own clock moves only when
    // the test sets it.
    const auto asked = std::chrono::steady_clock::now();
    co_await node->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(node->task_count(), 0u);
    EXPECT_TRUE(node->db.is_closed());
    co_await node->net->close();
    node.reset();
    if (deadline == 0) {
      co_await silent->close();
      co_return false;
    }

    {
      // Opens the database between the two runs with a pool of its own, so the row seen is the one
      // the first run left on disk.
      Result<db::Pool> pool = co_await db::connect(renter_config().db_path());
      EXPECT_OK(pool);
      if (pool) {
        auto rows = co_await attempts(*pool, order_id);
        EXPECT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.empty() ? "" : rows[0].state, "sending");
        co_await pool->close();
      }
    }

    // The same data folder again: before the deadline the row is left alone
    // and nothing is sent again; at the deadline it expires.
    auto again = [&](std::shared_ptr<Node> restarted) -> Task<void> {
      // The second run unlocks the wallet kept in the data folder and does not import it again.
      auto unlocked = co_await restarted->wallet->unlock(kPassword);
      EXPECT_OK(unlocked);
      std::shared_ptr<orders::OrdersService> svc = restarted->orders();
      Result<void> swept = co_await svc->round(static_cast<std::int64_t>(order_id));
      EXPECT_OK(swept);
      {
        auto rows = co_await attempts(restarted->db, order_id);
        EXPECT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.empty() ? "" : rows[0].state, "sending");
      }
      // Set to exactly the deadline and not past it, so the test also fixes the boundary: an
      // attempt has expired once the time equals its deadline.
      clock_->set(static_cast<std::uint64_t>(deadline));
      swept = co_await svc->round(static_cast<std::int64_t>(order_id));
      EXPECT_OK(swept);
      auto rows = co_await attempts(restarted->db, order_id);
      EXPECT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows.empty() ? "" : rows[0].state, "expired");
    };
    Task<bool> restart = testing::run_node(renter_config(), renter_options(), again);
    const bool restarted = co_await std::move(restart);
    EXPECT_TRUE(restarted);
    // The count is still the one stream of the first run, so neither round after the restart sent
    // the shard again.
    EXPECT_EQ(silent->streams(), 1u);
    co_await silent->close();
    co_return true;
  }());
}

}  // namespace
}  // namespace velnar::node::app
