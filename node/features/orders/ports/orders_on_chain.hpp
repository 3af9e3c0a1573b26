// OrdersOnChain: OrdersChain over the node's chain client. It keeps no state
// of its own; the renter's transactions go straight through the client's
// transaction sender. Immutable; safe from any number of tasks at once.
#pragma once

#include "node/features/orders/ports/orders_chain.hpp"
#include <optional>

#include "node/shared/db/pool.hpp"
#include "node/shared/integrations/chain/chain.hpp"

namespace velnar::node::orders {

// Gas assumed when an estimate yields nothing: an approval, and an order
// transaction of n shards (kPlaceOrderBaseGas + n * kPlaceOrderShardGas).
inline constexpr std::uint64_t kApproveGas = 62000;
inline constexpr std::uint64_t kPlaceOrderBaseGas = 258000;
inline constexpr std::uint64_t kPlaceOrderShardGas = 68000;

inline constexpr std::string_view kInvalidTxHashMessage = "Invalid transaction hash.";

class OrdersOnChain final : public OrdersChain {
 public:
  // `settle_wait` paces and bounds settle_placement: at most two minutes by
  // default. With `origins` the signer and nonce of each placement are kept
  // in the node's database, so that a placement can be proven dropped after
  // a restart; without, only while the endpoint still knows it.
  explicit OrdersOnChain(chain::Chain chain, chain::ReceiptWait settle_wait = {},
                         std::optional<db::Pool> origins = std::nullopt)
      : chain_(std::move(chain)), settle_wait_(settle_wait), origins_(std::move(origins)) {}

  Task<Result<std::uint64_t>> period_len() const override;
  Task<Result<std::string>> my_address() const override;
  Task<Result<void>> ensure_allowance(core::U128 need) const override;
  Task<Result<std::pair<std::uint64_t, std::string>>> place_order(PlaceOrderCall call) const override;
  Task<Result<std::string>> submit_place_order(const PlaceOrderCall& call) const override;
  Task<Result<PlaceStatus>> placed_order(std::string tx_hash) const override;
  Task<Result<std::string>> cancel_unmatched(std::uint64_t order_id) const override;
  Task<Result<core::U128>> place_fee(const PlaceOrderCall& call, core::U128 need) const override;
  Task<Result<std::pair<core::U128, core::U128>>> balances() const override;
  Task<bool> needs_confirmation() const override;
  Task<Result<PlaceSettlement>> settle_placement(std::string tx_hash, std::uint32_t reads) const override;
  Task<Result<std::optional<std::uint64_t>>> wallet_quiet() const override;

 private:
  const chain::Chain chain_;
  const chain::ReceiptWait settle_wait_;
  const std::optional<db::Pool> origins_;
};

}  // namespace velnar::node::orders
