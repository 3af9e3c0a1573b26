// PlaceOrderCall: the prepared placeOrder call of an upload, its market call
// form, and the order id read back from the placing transaction's logs.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain_types.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"

namespace velnar::node::orders {

struct PlaceOrderCall {
  core::U128 price = 0;
  std::uint64_t duration = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::vector<core::Bytes32> roots;  // one Merkle root per shard
  std::vector<std::uint64_t> leaf_counts;
  chain::Bytes manifest;  // the sealed manifest
  friend bool operator==(const PlaceOrderCall&, const PlaceOrderCall&) = default;
};

// The market's placeOrder call with the same values, the price widened to 256 bits.
chain::market::PlaceOrder place_call(const PlaceOrderCall& call);

// "The order transaction has no OrderPlaced event."
inline constexpr std::string_view kNoOrderPlacedMessage = "The order transaction has no OrderPlaced event.";

// The order id of the first log emitted by `market` that decodes as
// OrderPlaced. Logs of other contracts and other events are skipped; a
// malformed OrderPlaced log is logged at WARN and skipped. Chain error
// kNoOrderPlacedMessage when no log qualifies.
Result<std::uint64_t> order_id_of(std::span<const chain::LogEntry> logs, const core::Address& market);

}  // namespace velnar::node::orders
