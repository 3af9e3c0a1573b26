// MarketDevnetTest: DevnetTest with the market steps that renter tests need
// as set-up: placing a small order whose shards are single leaves, posting a
// host's offer, matching a slot and moving the chain's clock. Header-only, so
// any test binary with the devnet fixture can use it; one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "node/features/orders/ports/place_order_call.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"

namespace velnar::node::orders::testing {

// An order of k = 1: three shards of one 32-byte leaf each, so a slot's root
// is the leaf's hash and a first proof is the leaf alone.
struct SmallOrder {
  PlaceOrderCall call;
  std::vector<core::Bytes32> leaves;
};

inline core::Bytes32 leaf_root(const core::Bytes32& leaf) {
  std::vector<std::uint8_t> tagged;
  tagged.push_back(0x00);
  tagged.insert(tagged.end(), leaf.begin(), leaf.end());
  return core::keccak256(tagged);
}

inline SmallOrder small_order(std::uint8_t seed) {
  SmallOrder out;
  out.call.price = 1'000'000'000;
  out.call.duration = 20;  // check step 2 with the devnet's 60 s periods
  out.call.shard_bytes = 32;
  out.call.k = 1;
  for (std::uint8_t i = 0; i < 3; ++i) {
    core::Bytes32 leaf{};
    leaf[0] = seed;
    leaf[1] = static_cast<std::uint8_t>(i + 1);
    out.leaves.push_back(leaf);
    out.call.roots.push_back(leaf_root(leaf));
    out.call.leaf_counts.push_back(1);
  }
  out.call.manifest = chain::Bytes{0xab, seed};
  return out;
}

class MarketDevnetTest : public chain::testing::DevnetTest {
 protected:
  // A sender that polls for its receipts every 20 ms, so set-up stays quick.
  std::shared_ptr<chain::LocalSender> fast_sender(std::size_t account) {
    chain::LocalSenderOptions options;
    options.receipt_wait = chain::ReceiptWait{500, std::chrono::milliseconds(20)};
    return local_sender(account, std::move(options));
  }
  chain::Chain chain_of(std::size_t account) { return chain(fast_sender(account)); }

  std::string address_text(std::size_t account) { return chain::to_hex(address(account)); }

  // Places the order from `account` (approving the market first): its id.
  std::uint64_t place(std::size_t account, const PlaceOrderCall& call) {
    const chain::Chain c = chain_of(account);
    EXPECT_TRUE(run(c.ensure_allowance(chain::U256::max())).has_value());
    auto receipt = run(c.send_market(place_call(call)));
    EXPECT_TRUE(receipt.has_value()) << (receipt ? "" : receipt.error().display());
    if (!receipt) {
      return 0;
    }
    auto id = order_id_of(receipt->logs, net().market());
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // Posts (or re-posts) an offer from `account` that takes any small order.
  void post_offer(std::size_t account) {
    const chain::Chain c = chain_of(account);
    chain::market::PostOffer offer;
    offer.price = chain::U256(core::U128{1'000'000'000});
    offer.capacity_bytes = 1u << 20;
    offer.max_duration = 1000;
    offer.tolerance_bps = 5000;
    offer.endpoint = "host";
    auto r = run(c.send_market(offer));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  }

  // Matches the order's slot from `host` with the slot's single leaf.
  void match(std::size_t host, std::uint64_t order_id, std::uint32_t slot, const core::Bytes32& leaf) {
    const chain::Chain c = chain_of(host);
    EXPECT_TRUE(run(c.ensure_allowance(chain::U256::max())).has_value());
    auto head = run(c.block_number());
    ASSERT_TRUE(head.has_value());
    chain::market::MatchSlot m;
    m.order_id = order_id;
    m.slot = slot;
    m.collateral = chain::U256(core::U128{1'000'000'000'000'000});
    m.block_number = *head;
    m.leaves = {leaf};
    auto r = run(c.send_market(m));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  }

  // An order of `owner` whose slot 0 `host` holds: its id.
  std::uint64_t matched_order(std::size_t owner, std::size_t host, std::uint8_t seed) {
    const SmallOrder order = small_order(seed);
    const std::uint64_t id = place(owner, order.call);
    post_offer(host);
    match(host, id, 0, order.leaves[0]);
    return id;
  }

  // Moves the chain's clock forward and mines a block at the new time.
  void advance(std::uint64_t seconds) {
    rpc("evm_increaseTime", {seconds});
    rpc("evm_mine", nlohmann::json::array());
  }
  std::uint64_t pending_nonce(std::size_t account) {
    return std::stoull(rpc("eth_getTransactionCount", {chain::to_hex(address(account)), "pending"}).get<std::string>(),
                       nullptr, 16);
  }
  void set_automine(bool on) { rpc("evm_setAutomine", {on}); }
  // Mining off for one test; back on at its end, pass or fail.
  struct ManualMining {
    explicit ManualMining(MarketDevnetTest* t) : test(t) { test->set_automine(false); }
    ~ManualMining() { test->set_automine(true); }
    MarketDevnetTest* test;
  };
};

}  // namespace velnar::node::orders::testing
