// The matching loop end to end on the development chain: an order of k = 1
// placed through the orders service's chain port and recorded, three hosting
// nodes on 127.0.0.1 taking its shards and matching the slots on chain, the
// index fed by the chain sync step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/orders/testing/test_hosts.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"

namespace velnar::node::app {
namespace {

using offers::testing::HostChainTest;

struct HostNode {
  std::optional<db::Pool> pool;
  std::shared_ptr<offers::OnChain> market;
  std::shared_ptr<offers::OfferService> offers;
  std::shared_ptr<transport::Net> net;
};

class MatchingDevnet : public HostChainTest {
 protected:
  static constexpr std::size_t kRenter = 8;
  static constexpr std::size_t kHosts[] = {5, 6, 7};

  // Steps the index until its cursor reaches the head.
  static Task<void> catch_up(std::shared_ptr<chain_sync::ChainSyncService> sync,
                             std::shared_ptr<const chain::SyncSource> source) {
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
  auto head = run(chain().block_number());
  ASSERT_OK(head);

  // Three hosts, each with its own database, storage folder, market adapter and endpoint.
  std::vector<HostNode> hosts(std::size(kHosts));
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / ("host" + std::to_string(i) + ".db")));
    ASSERT_OK(pool);
    hosts[i].pool.emplace(*pool);
    chain::Chain c = chain(fast_sender(kHosts[i]), chain::ChainOptions{kFastWait, {}});
    hosts[i].market = offers::OnChain::build(std::move(c), *hosts[i].pool, clock);
    auto store = storage::build(*hosts[i].pool, dir_.path() / ("storage" + std::to_string(i)), 1 << 20, clock);
    ASSERT_OK(store);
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
  call.k = 1;
  call.manifest = {1, 2, 3};
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> bytes(kShardBytes);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      bytes[b] = static_cast<std::uint8_t>(0x51 + i * 7 + b);
    }
    core::SliceSource source(bytes);
    auto tree = core::Tree::build(source, 2, 0);
    ASSERT_TRUE(tree.has_value());
    call.roots.push_back(tree->root());
    call.leaf_counts.push_back(2);
    std::ofstream(folder / (std::to_string(i) + ".shard"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<orders::OrderProgressOut> progress;
  std::optional<std::string> staging_left;
  std::vector<chain_sync::SlotRow> slots;
  std::shared_ptr<const chain::SyncSource> source = chain::make_sync_source(chain());
  run([&]() -> Task<bool> {
    auto client = co_await orders::testing::start_loopback_net(80, nullptr);
    std::shared_ptr<orders::ShardSender> sender = client;
    std::shared_ptr<const orders::OrdersChain> port = renter_chain;
    auto service = orders::build(orders::OrdersDeps{*renter_pool, sync, nullptr, port, sender, clock, staging});
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      std::shared_ptr<transport::ShardServer> server = hosts[i].offers;
      hosts[i].net = co_await orders::testing::start_loopback_net(static_cast<std::uint8_t>(81 + i), server);
      const std::string endpoint = hosts[i].net ? hosts[i].net->addr_json().value_or("") : "";
      const std::string key = "post_offer:matching:" + std::to_string(i);
      Result<std::string> posted = co_await hosts[i].market->post_offer(key, offer_input(), endpoint);
      EXPECT_OK(posted);
    }

    Result<void> allowed = co_await renter_chain->ensure_allowance(core::kU128Max >> 1);
    EXPECT_OK(allowed);
    auto placed = co_await renter_chain->place_order(call);
    EXPECT_OK(placed);
    if (placed) {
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
        co_await catch_up(sync, source);
        Result<void> swept = co_await service->tick();
        EXPECT_OK(swept);
        Result<std::optional<orders::LocalFile>> file = co_await orders::repo::file(*renter_pool, order_id);
        if (file && *file && !(*file)->staging_dir) {
          break;
        }
        co_await runtime::sleep_for(std::chrono::milliseconds(100));
      }
      Result<std::optional<orders::LocalFile>> file = co_await orders::repo::file(*renter_pool, order_id);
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

}  // namespace
}  // namespace velnar::node::app
