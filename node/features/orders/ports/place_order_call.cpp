/*
 * Turns a prepared order into the market contract's call, and finds the id the market gave it in
 * the logs of the placing transaction. The two functions share no state: the caller sends what
 * place_call returns, then hands the receipt's logs to order_id_of.
 */
#include "node/features/orders/ports/place_order_call.hpp"

#include <string>

#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

constexpr std::string_view kTarget = "velnar_node::features::orders::ports";

}  // namespace

chain::market::PlaceOrder place_call(const PlaceOrderCall& call) {
  chain::market::PlaceOrder out;
  out.price = chain::U256(call.price);
  out.duration = call.duration;
  out.shard_bytes = call.shard_bytes;
  out.k = call.k;
  out.roots = call.roots;
  out.leaf_counts = call.leaf_counts;
  out.manifest = call.manifest;
  return out;
}

Result<std::uint64_t> order_id_of(std::span<const chain::LogEntry> logs, const core::Address& market) {
  const core::Hash& topic = chain::market::OrderPlaced::topic();
  for (const chain::LogEntry& log : logs) {
    // Only the configured market may name the order: any contract that the
    // transaction touched can emit a log that looks like OrderPlaced.
    if (log.address != market || log.topics.empty() || log.topics.front() != topic) {
      continue;
    }
    // A matching first topic does not prove that the rest is well formed, so decoding can still
    // fail; the loop then goes on to later logs.
    auto event = chain::market::OrderPlaced::decode(log.topics, log.data, chain::kLenient);
    if (!event) {
      const AppError error = chain::to_app_error(event.error());
      log::warn(kTarget, "log OrderPlaced sai định dạng", {{"error", error}});
      continue;
    }
    return event->order_id;
  }
  return AppError::chain(std::string(kNoOrderPlacedMessage));
}

}  // namespace velnar::node::orders
