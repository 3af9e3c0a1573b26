// The offer service against the development chain: a real order, a shard sent
// through the intake, matchSlot mined and the record matched.
#include <gtest/gtest.h>

#include <string>

#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"

namespace velnar::node::offers {
namespace {

class OfferServiceDevnet : public testing::HostChainTest {};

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

}  // namespace
}  // namespace velnar::node::offers
