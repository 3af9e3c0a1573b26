// An order whose first check is proved on the development chain, indexed by
// the node itself: the payment is filed under the host, and the renter's file
// list and key figures still count it as paid and spent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/leaf_source.hpp"
#include "core/sampling.hpp"
#include "node/api/views/market.hpp"
#include "node/api/views/renter_files.hpp"
#include "node/api/views/testing/views_fixture.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"
#include "node/features/proofs/adapters/chain/testing/prove_first_check.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::views {
namespace {

using nlohmann::json;
using offers::testing::HostChainTest;
using namespace std::chrono_literals;

class PaidDevnet : public testing::ViewsTest {
 protected:
  // Mines a block at `timestamp` when it lies ahead of the head.
  void mine_at(std::uint64_t timestamp) {
    const auto block = rpc("eth_getBlockByNumber", {"latest", false});
    if (timestamp > std::stoull(block["timestamp"].get<std::string>(), nullptr, 16)) {
      rpc("evm_setNextBlockTimestamp", {timestamp});
    }
    rpc("evm_mine", json::array());
  }
  std::uint64_t period_start(std::uint64_t period) { return net().genesis() + period * 60; }
};

TEST_F(PaidDevnet, AProvedCheckIsPaidWhileSpentStaysTheOrdersLock) {
  const std::size_t owner = 9;
  const std::size_t host = 8;
  auto head = run(chain().block_number());
  ASSERT_OK(head);
  config::Config c = base_config();
  c.chain.start_block = *head + 1;
  c.chain.poll_ms = 100;
  auto node = start(c);
  ASSERT_TRUE(node);
  store_wallet("metamask", wallet::address_text(address(owner)));

  // The owner's order of three two-leaf shards, its slot 0 matched by the host.
  const offers::testing::SceneOrder order = run(HostChainTest::place_order_with(chain(local_sender(owner)), 29));
  exec("INSERT INTO local_files (order_id, name, size, created_at) VALUES (" + std::to_string(order.id) +
       ", 'proved.bin', 64, 900);");
  db::testing::TempDir dir;
  auto pool = db::testing::run_blocking(db::connect(dir.path() / "host.db"));
  ASSERT_OK(pool);
  auto on = offers::OnChain::build(chain(local_sender(host)), *pool, clock);
  ASSERT_OK(run(on->post_offer("post_offer:paid", HostChainTest::offer_input(), R"({"iroh":"test"})")));
  ASSERT_OK(run(on->ensure_collateral(1000)));
  auto block = run(on->latest_block());
  ASSERT_OK(block);
  const offers::testing::SceneShard& shard = order.shards.at(0);
  core::SliceSource source(shard.bytes);
  auto multiproof = shard.tree.multiproof(source, core::first_proof_indices(block->hash, order.id, 0, 2));
  ASSERT_TRUE(multiproof.has_value());
  offers::MatchCall match{order.id, 0, 1000, block->number, multiproof->leaves, multiproof->proof};
  ASSERT_OK(run(on->match_slot("match_slot:paid", std::move(match))));

  // The host proves the first check; the market pays it for that check.
  std::shared_ptr<const proofs::ProofChain> proofs = proofs::proof_chain(on);
  auto proved = run(proofs::testing::prove_first_check(proofs, address(owner), order.id, shard.tree.root(), 2,
                                                       [this](std::uint64_t p) { mine_at(period_start(p)); }));
  ASSERT_OK(proved);

  // The node's own index catches up; the payment shows as paid.
  json file;
  for (int i = 0; i < 100; ++i) {
    auto files = call(renter_files(node, std::nullopt));
    ASSERT_OK(files);
    if (files->size() == 1 && (*files)[0]["paid"] != "0") {
      file = (*files)[0];
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(file.is_null()) << "the payment was not counted";
  EXPECT_EQ(file["order_id"], std::to_string(order.id));
  const std::string paid = file["paid"].get<std::string>();
  EXPECT_NE(paid, "0");
  auto kpis = call(views::kpis(node));
  ASSERT_OK(kpis);
  // Spent is what the order locked, whatever part of it was paid.
  EXPECT_EQ((*kpis)["total_spent"], file["locked"]);
  EXPECT_NE((*kpis)["total_spent"], paid);
  db::testing::run_blocking(pool->close());
}

}  // namespace
}  // namespace velnar::node::api::views
