// HostChainTest: a DevnetTest with what the hosting adapters' tests share: a
// node database, a manual clock, an OnChain per account, and market scenes
// built on the development chain (an order of three two-leaf shards, an
// offer, a real slot match, moving the chain's time). Test thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/merkle.hpp"
#include "core/leaf_source.hpp"
#include "core/sampling.hpp"
#include "node/features/offers/adapters/chain/on_chain.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/outbox/outbox_table.hpp"

namespace velnar::node::offers::testing {

// One shard of a scene's order: its bytes and Merkle tree.
struct SceneShard {
  std::vector<std::uint8_t> bytes;
  core::Tree tree;
};

struct SceneOrder {
  std::uint64_t id = 0;
  std::vector<SceneShard> shards;
};

class HostChainTest : public chain::testing::DevnetTest {
 protected:
  static constexpr std::uint64_t kShardBytes = 64;
  static constexpr std::uint64_t kDuration = 2;  // one-period steps, two checks
  static constexpr core::U128 kPrice = 100'000'000'000'000'000;
  // perCheck of the scene's orders: ceil(kPrice * 64 * 60 / 2.592e18).
  static constexpr core::U128 kPerCheck = 149;
  static constexpr core::U128 kCollateral = 1000;

  void SetUp() override {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  void TearDown() override {
    if (pool_) {
      db::testing::run_blocking(pool_->close());
    }
  }

  // An adapter signing with `account` (no wallet when none).
  // Receipts are polled every few milliseconds (anvil mines at once).
  static constexpr chain::ReceiptWait kFastWait{1000, std::chrono::milliseconds(5)};

  std::shared_ptr<OnChain> on_chain(std::optional<std::size_t> account, chain::ChainOptions options = {kFastWait, {}}) {
    chain::Chain c = account ? chain(fast_sender(*account), std::move(options)) : chain(nullptr, std::move(options));
    return OnChain::build(std::move(c), *pool_, clock_);
  }

  std::shared_ptr<chain::LocalSender> fast_sender(std::size_t account) {
    chain::LocalSenderOptions options;
    options.receipt_wait = kFastWait;
    return local_sender(account, options);
  }

  outbox::OutboxRow row(const std::string& key) {
    auto r = run(outbox::find(*pool_, key));
    EXPECT_OK(r);
    return r && r->has_value() ? **r : outbox::OutboxRow{};
  }

  std::uint64_t pending_nonce(std::size_t account) {
    return std::stoull(rpc("eth_getTransactionCount", {chain::to_hex(address(account)), "pending"}).get<std::string>(),
                       nullptr, 16);
  }

  std::uint64_t head_timestamp() {
    const auto block = rpc("eth_getBlockByNumber", {"latest", false});
    return std::stoull(block["timestamp"].get<std::string>(), nullptr, 16);
  }

  // Mining off for one scope; back on at its end, pass or fail.
  struct ManualMining {
    explicit ManualMining(HostChainTest* t) : test(t) { test->rpc("evm_setAutomine", {false}); }
    ~ManualMining() { test->rpc("evm_setAutomine", {true}); }
    ManualMining(const ManualMining&) = delete;
    ManualMining& operator=(const ManualMining&) = delete;
    HostChainTest* test;
  };

  // Polls (on the fixture's context) until the account's pending count reaches `count`.
  static Task<bool> until_pending(chain::EthRpc rpc, core::Address account, std::uint64_t count) {
    for (int i = 0; i < 500; ++i) {
      auto n = co_await rpc.transaction_count(account, true);
      if (n && *n >= count) {
        co_return true;
      }
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    co_return false;
  }

  // Mines a block at `timestamp` (when it lies ahead of the head). The nodes'
  // own transactions mine blocks too: when one lands past `timestamp` before
  // the timestamp is set, the chain is already there.
  void mine_at(std::uint64_t timestamp) {
    if (timestamp > head_timestamp()) {
      auto set = try_rpc("evm_setNextBlockTimestamp", {timestamp});
      if (!set && timestamp > head_timestamp()) {
        ADD_FAILURE() << "evm_setNextBlockTimestamp: " << set.error().display();
      }
    }
    rpc("evm_mine", nlohmann::json::array());
  }

  std::uint64_t period_start(std::uint64_t period) { return net().genesis() + period * 60; }

  // Places an order of k = 1 (three shards of two leaves each) from `owner`;
  // below 20 periods every period is a check.
  SceneOrder place_order(std::size_t owner, std::uint8_t tag, std::uint64_t duration = kDuration) {
    return run(place_order_with(chain(fast_sender(owner), chain::ChainOptions{kFastWait, {}}), tag, duration));
  }

 public:
  // The same order placed through `owner`, a client with the owner's sender
  // (for tests on other fixtures over the development chain).
  static Task<SceneOrder> place_order_with(chain::Chain owner, std::uint8_t tag, std::uint64_t duration = kDuration) {
    SceneOrder order;
    chain::market::PlaceOrder call;
    call.price = chain::U256(kPrice);
    call.duration = duration;
    call.shard_bytes = kShardBytes;
    call.k = 1;
    for (std::uint8_t i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> bytes(kShardBytes);
      for (std::size_t b = 0; b < bytes.size(); ++b) {
        bytes[b] = static_cast<std::uint8_t>(tag * 31 + i * 7 + b);
      }
      core::SliceSource source(bytes);
      auto tree = core::Tree::build(source, 2, 0);
      EXPECT_TRUE(tree.has_value());
      call.roots.push_back(tree->root());
      call.leaf_counts.push_back(2);
      order.shards.push_back(SceneShard{std::move(bytes), std::move(*tree)});
    }
    auto allowed = co_await owner.ensure_allowance(chain::U256::max());
    EXPECT_OK(allowed);
    auto placed = co_await owner.send_market(call);
    EXPECT_OK(placed);
    if (placed) {
      for (const auto& log : placed->logs) {
        if (!log.topics.empty() && log.topics[0] == chain::market::OrderPlaced::topic()) {
          order.id = chain::market::OrderPlaced::decode(log.topics, log.data)->order_id;
        }
      }
    }
    EXPECT_NE(order.id, 0u);
    co_return order;
  }

  static OfferInput offer_input() { return OfferInput{kPrice, 1 << 20, 1000, 0, true}; }

 protected:

  void post_offer(OnChain& host, const std::string& key) {
    ASSERT_OK(run(host.post_offer(key, offer_input(), R"({"iroh":"test"})")));
  }

  // The match of `slot` as the offer service builds it over the latest block.
  MatchCall match_call(OnChain& host, const SceneOrder& order, std::uint32_t slot, core::U128 collateral = kCollateral) {
    auto block = run(host.latest_block());
    EXPECT_OK(block);
    MatchCall call{order.id, slot, collateral, block ? block->number : 0, {}, {}};
    if (!block) {
      return call;
    }
    const SceneShard& shard = order.shards.at(slot);
    const auto indices = core::first_proof_indices(block->hash, order.id, slot, 2);
    core::SliceSource source(shard.bytes);
    auto proof = shard.tree.multiproof(source, indices);
    EXPECT_TRUE(proof.has_value());
    call.leaves = proof->leaves;
    call.proof = proof->proof;
    return call;
  }

  // Posts an offer for `host` and matches `slot` for real.
  void match(OnChain& host, std::size_t account, const SceneOrder& order, std::uint32_t slot) {
    post_offer(host, "post_offer:scene:" + std::to_string(account) + ":" + std::to_string(order.id));
    ASSERT_OK(run(host.ensure_collateral(kCollateral)));
    auto hash = run(host.match_slot("match_slot:" + std::to_string(order.id) + ":" + std::to_string(slot),
                                    match_call(host, order, slot)));
    ASSERT_OK(hash);
  }

  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(1'700'000'000);
};

}  // namespace velnar::node::offers::testing
