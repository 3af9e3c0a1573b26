// The offer service against the development chain: a real order, a shard sent
// through the intake, matchSlot mined and the record matched.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"

namespace velnar::node::offers {
namespace {

class OfferServiceDevnet : public testing::HostChainTest {
 protected:
  // The host's intake over an adapter whose receipt waits end after about a
  // tenth of a second, as a slow block makes them end in production.
  struct Host {
    std::shared_ptr<OnChain> market;
    std::shared_ptr<storage::StorageService> store;
    std::shared_ptr<OfferService> service;
  };
  Host host(std::size_t account, const std::string& offer_key) {
    Host h;
    h.market = on_chain(account, chain::ChainOptions{chain::ReceiptWait{20, std::chrono::milliseconds(5)}, {}});
    post_offer(*h.market, offer_key);
    // The allowance is given now, while blocks are still mined at once.
    EXPECT_OK(run(h.market->ensure_collateral(kCollateral)));
    auto store = storage::build(*pool_, dir_.path() / ("velnar-storage-" + offer_key), 1 << 20, clock_);
    EXPECT_OK(store);
    h.store = *store;
    std::shared_ptr<const OfferChain> chain = h.market;
    h.service = OfferService::build(*pool_, h.store, chain, clock_);
    return h;
  }
  Result<void> put(Host& h, const testing::SceneOrder& order, std::uint32_t slot) {
    const auto& shard = order.shards.at(slot);
    transport::testing::StringReader reader(std::string(shard.bytes.begin(), shard.bytes.end()));
    return run(h.service->accept_shard(order.id, slot, kShardBytes, reader));
  }
  storage::StoredShard stored(Host& h, const testing::SceneOrder& order, std::uint32_t slot) {
    auto record = run(h.store->get(order.id, slot));
    EXPECT_OK(record);
    return record && record->has_value() ? **record : storage::StoredShard{};
  }
  std::uint64_t mined_nonce(std::size_t account) {
    return std::stoull(rpc("eth_getTransactionCount", {chain::to_hex(address(account)), "latest"}).get<std::string>(),
                       nullptr, 16);
  }
};

TEST_F(OfferServiceDevnet, AcceptShardMatchesTheSlotOnChain) {
  const std::size_t host = 3;
  const std::size_t owner = 4;
  auto market = on_chain(host);
  post_offer(*market, "post_offer:devnet:intake");
  const testing::SceneOrder order = place_order(owner, 5);

  auto store = storage::build(*pool_, dir_.path() / "velnar-storage", 1 << 20, clock_);
  ASSERT_OK(store);
  std::shared_ptr<const OfferChain> chain = market;
  auto service = OfferService::build(*pool_, *store, chain, clock_);

  const auto& shard = order.shards.at(1);
  transport::testing::StringReader reader(std::string(shard.bytes.begin(), shard.bytes.end()));
  ASSERT_OK(run(service->accept_shard(order.id, 1, kShardBytes, reader)));

  auto slot = run(market->get_slot(order.id, 1));
  ASSERT_OK(slot);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->status, SlotStatus::Matched);
  EXPECT_EQ((*slot)->provider, address(host));

  auto record = run((*store)->get(order.id, 1));
  ASSERT_OK(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->state, storage::ShardState::Matched);
  EXPECT_EQ((*record)->first_period, (*slot)->first_period);
  ASSERT_TRUE((*record)->match_tx.has_value());
  EXPECT_EQ(row("match_slot:" + std::to_string(order.id) + ":1").tx_hash, (*record)->match_tx);
  EXPECT_EQ((*record)->collateral, kPerCheck * 2);
}

// A matchSlot whose receipt wait ran out may still be mined: the shard stays
// matching, nothing is sent again while it may land, and the upkeep records
// it matched once it is.
TEST_F(OfferServiceDevnet, ALateMinedMatchKeepsItsShard) {
  const std::size_t account = 6;
  Host h = host(account, "post_offer:devnet:late");
  const testing::SceneOrder order = place_order(7, 21);
  const std::string key = "match_slot:" + std::to_string(order.id) + ":0";
  {
    ManualMining paused(this);
    EXPECT_ERR(put(h, order, 0), AppError::Kind::Chain);
    const outbox::OutboxRow sent = row(key);
    EXPECT_EQ(sent.state, "failed");
    ASSERT_TRUE(sent.tx_hash.has_value());
    storage::StoredShard kept = stored(h, order, 0);
    EXPECT_EQ(kept.state, storage::ShardState::Matching);
    EXPECT_TRUE(std::filesystem::exists(kept.path));

    // The upkeep while the block is still not mined: nothing more is sent.
    const std::uint64_t nonce = pending_nonce(account);
    ASSERT_OK(run(h.service->reconcile()));
    EXPECT_EQ(stored(h, order, 0).state, storage::ShardState::Matching);
    EXPECT_EQ(pending_nonce(account), nonce);
    EXPECT_EQ(row(key).tx_hash, sent.tx_hash);

    rpc("evm_mine", nlohmann::json::array());
  }
  ASSERT_OK(run(h.service->reconcile()));
  auto slot = run(h.market->get_slot(order.id, 0));
  ASSERT_OK(slot);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->provider, address(account));
  const storage::StoredShard matched = stored(h, order, 0);
  EXPECT_EQ(matched.state, storage::ShardState::Matched);
  EXPECT_EQ(matched.first_period, (*slot)->first_period);
  EXPECT_TRUE(std::filesystem::exists(matched.path));
}

// A matchSlot the pool dropped is not given up while its nonce is free (it
// may sit in another pool); once the host's nonce has passed it without it,
// the match is sent again.
// A match the pool dropped is broadcast again unchanged at its nonce: the
// host's own key noted it when it signed, so at most one can be mined.
TEST_F(OfferServiceDevnet, ADroppedMatchIsBroadcastAgainAtItsNonce) {
  const std::size_t account = 8;
  Host h = host(account, "post_offer:devnet:dropped");
  const testing::SceneOrder order = place_order(9, 22);
  const std::string key = "match_slot:" + std::to_string(order.id) + ":0";
  std::optional<std::string> dropped;
  {
    ManualMining paused(this);
    EXPECT_ERR(put(h, order, 0), AppError::Kind::Chain);
    dropped = row(key).tx_hash;
    ASSERT_TRUE(dropped.has_value());
    const std::uint64_t nonce = mined_nonce(account);
    rpc("anvil_dropTransaction", {*dropped});
    ASSERT_TRUE(rpc("eth_getTransactionByHash", {*dropped}).is_null());

    // The next pass broadcasts it again; nothing else takes its nonce.
    ASSERT_OK(run(h.service->reconcile()));
    const storage::StoredShard kept = stored(h, order, 0);
    EXPECT_EQ(kept.state, storage::ShardState::Matching);
    EXPECT_TRUE(std::filesystem::exists(kept.path));
    EXPECT_FALSE(rpc("eth_getTransactionByHash", {*dropped}).is_null());
    EXPECT_EQ(pending_nonce(account), nonce + 1);
    rpc("evm_mine", nlohmann::json::array());
    ASSERT_EQ(mined_nonce(account), nonce + 1);
  }
  // The one transaction at that nonce took the slot.
  ASSERT_OK(run(h.service->reconcile()));
  EXPECT_EQ(row(key).tx_hash, dropped);
  EXPECT_EQ(stored(h, order, 0).state, storage::ShardState::Matched);
}

}  // namespace
}  // namespace velnar::node::offers
