// MarketDriver: drives the development market for the index's end-to-end
// tests and benchmark: funds accounts, posts offers, places orders whose
// slots have one-leaf trees (so a match needs no proof hashes), matches
// slots and marks orders public. Coroutines over shared chain clients; use
// from one task at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/features/chain_sync/events.hpp"
#include "node/shared/integrations/chain/chain.hpp"

namespace velnar::node::chain_sync::testing {

// The leaf of slot `slot` of a test order, and the root of its one-leaf tree.
inline core::Bytes32 test_leaf(std::uint64_t salt, std::uint32_t slot) {
  core::Bytes32 leaf = core::u256_be(salt);
  leaf[0] = static_cast<std::uint8_t>(slot);
  leaf[1] = static_cast<std::uint8_t>(slot >> 8);
  leaf[2] = 0x5A;
  return leaf;
}
inline core::Bytes32 test_root(const core::Bytes32& leaf) {
  std::uint8_t buf[33] = {0};
  std::copy(leaf.begin(), leaf.end(), buf + 1);
  return core::keccak256(core::ByteView(buf, sizeof buf));
}

struct PlacedOrder {
  std::uint64_t order_id = 0;
  chain::TxReceipt receipt;
  std::vector<core::Bytes32> leaves;
};

// Mints `amount` to the sender of `c` and lets the market spend it.
inline Task<Result<void>> fund(chain::Chain c, chain::U256 amount) {
  auto sender = c.sender();
  if (!sender) {
    co_return sender.error();
  }
  const core::Address to = (*sender)->address();
  chain::token::Mint mint{to, amount};
  VELNAR_CO_TRY(co_await c.send_token(std::move(mint)));
  VELNAR_CO_TRY(co_await c.ensure_allowance(amount));
  co_return Result<void>();
}

// Places an order of k data shards (3k slots) whose leaves depend on `salt`.
inline Task<Result<PlacedOrder>> place_order(chain::Chain c, std::uint64_t salt, std::uint32_t k, chain::U256 price,
                                             std::uint64_t duration, chain::Bytes manifest) {
  chain::market::PlaceOrder call;
  call.price = price;
  call.duration = duration;
  call.shard_bytes = 4096;
  call.k = k;
  call.manifest = std::move(manifest);
  PlacedOrder out;
  for (std::uint32_t i = 0; i < 3 * k; ++i) {
    out.leaves.push_back(test_leaf(salt, i));
    call.roots.push_back(test_root(out.leaves.back()));
    call.leaf_counts.push_back(1);
  }
  chain::market::MarketCall any = std::move(call);
  VELNAR_CO_TRY_ASSIGN(out.receipt, co_await c.send_market(std::move(any)));
  for (const chain::LogEntry& log : out.receipt.logs) {
    auto placed = events::decode_order_placed(log.topics, log.data, chain::kLenient);
    if (placed) {
      out.order_id = placed->order_id;
      co_return out;
    }
  }
  co_return AppError::chain("The order transaction has no OrderPlaced event.");
}

// Matches one slot of `order` from the host `c` with the collateral the order needs.
inline Task<Result<chain::TxReceipt>> match_slot(chain::Chain c, PlacedOrder order, std::uint32_t slot) {
  chain::market::GetOrder get{order.order_id};
  VELNAR_CO_TRY_ASSIGN(chain::market::OrderAnswer terms, co_await c.market_view(std::move(get)));
  VELNAR_CO_TRY_ASSIGN(std::uint64_t head, co_await c.block_number());
  chain::market::MatchSlot call;
  call.order_id = order.order_id;
  call.slot = slot;
  call.collateral = chain::U256(core::u128_mul_saturating(terms.per_check.saturate_u128(), terms.checks));
  call.block_number = head;
  call.leaves = {order.leaves.at(slot)};
  chain::market::MarketCall any = std::move(call);
  co_return co_await c.send_market(std::move(any));
}

}  // namespace velnar::node::chain_sync::testing
