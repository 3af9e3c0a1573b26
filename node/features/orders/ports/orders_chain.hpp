// OrdersChain: the orders feature's port to the market contract and the
// payment token (views, fee estimate, balances, allowance, placing and
// cancelling orders), and PlaceStatus, the outcome of a placed transaction.
// Implementations are shared and safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/u128.hpp"
#include "node/features/orders/ports/place_order_call.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::orders {

// What the chain says of a placeOrder transaction.
class PlaceStatus {
 public:
  enum class Kind : std::uint8_t { Pending, Placed, Reverted };

  // Pending.
  PlaceStatus() = default;
  // No receipt yet.
  static PlaceStatus pending() { return PlaceStatus(Kind::Pending, 0); }
  // Mined and succeeded; the new order's id.
  static PlaceStatus placed(std::uint64_t order_id) { return PlaceStatus(Kind::Placed, order_id); }
  // Mined and failed.
  static PlaceStatus reverted() { return PlaceStatus(Kind::Reverted, 0); }

  Kind kind() const { return kind_; }
  // The order id of a Placed status, none otherwise.
  std::optional<std::uint64_t> order_id() const {
    return kind_ == Kind::Placed ? std::optional<std::uint64_t>(order_id_) : std::nullopt;
  }
  friend bool operator==(const PlaceStatus&, const PlaceStatus&) = default;

 private:
  PlaceStatus(Kind kind, std::uint64_t order_id) : kind_(kind), order_id_(order_id) {}
  Kind kind_ = Kind::Pending;
  std::uint64_t order_id_ = 0;
};

// What a stored placeOrder hash came to once settled: a successful receipt
// (with the order id), a failed one, one whose nonce the wallet has used for
// another transaction (it can never be mined), or, after the wait, none of
// these: it may still be mined. Unseen is Unconfirmed for a hash the
// endpoint never knew during the whole wait and whose signer and nonce were
// never learnt (a browser wallet's that never reached it, or was replaced
// there): nothing on chain can ever tell whether it may still land.
struct PlaceSettlement {
  enum class Kind : std::uint8_t { Placed, Reverted, Dropped, Unconfirmed, Unseen };
  Kind kind = Kind::Unconfirmed;
  std::uint64_t order_id = 0;  // Placed only
  friend bool operator==(const PlaceSettlement&, const PlaceSettlement&) = default;
};

// Addresses and transaction hashes cross the port as "0x" and lower-case hex
// digits. "need" is the amount of payment tokens that the order's placeOrder
// takes from the wallet. Operations that need the wallet fail with the rule
// error Locked when no wallet is attached. Arguments passed by reference are
// read before the call returns; the returned task owns what it needs.
class OrdersChain {
 public:
  virtual ~OrdersChain() = default;

  // The market's period length in seconds.
  virtual Task<Result<std::uint64_t>> period_len() const = 0;
  // The wallet's address text.
  virtual Task<Result<std::string>> my_address() const = 0;
  // Approves the market for 2^256 - 1 tokens when its allowance is below need.
  virtual Task<Result<void>> ensure_allowance(core::U128 need) const = 0;
  // Places the order and waits for it: (order id, transaction hash text).
  virtual Task<Result<std::pair<std::uint64_t, std::string>>> place_order(PlaceOrderCall call) const = 0;
  // Hands the order to the wallet without waiting: the transaction hash text.
  virtual Task<Result<std::string>> submit_place_order(const PlaceOrderCall& call) const = 0;
  // The outcome of a placing transaction; invalid input "Invalid transaction
  // hash." for a text that is not 64 hex digits.
  virtual Task<Result<PlaceStatus>> placed_order(std::string tx_hash) const = 0;
  // Cancels the order's unmatched slots: the transaction hash text.
  virtual Task<Result<std::string>> cancel_unmatched(std::uint64_t order_id) const = 0;
  // The network fee (native currency's smallest unit) of the approval, when
  // one is needed, plus the order transaction; saturates at 2^128 - 1.
  virtual Task<Result<core::U128>> place_fee(const PlaceOrderCall& call, core::U128 need) const = 0;
  // (token balance, native balance), each saturated at 2^128 - 1.
  virtual Task<Result<std::pair<core::U128, core::U128>>> balances() const = 0;
  // Whether the user confirms each transaction in a browser wallet; false
  // without a wallet.
  virtual Task<bool> needs_confirmation() const = 0;
  // Settles a placeOrder hash stored before its outcome was known, with at
  // most `reads` reads of the chain (the adapter paces them and may bound
  // them further). A placement the node's own key signed that the endpoint
  // has forgotten while its nonce is free is first broadcast again
  // unchanged: at most one of the two can be mined. Errors: the chain's when it cannot be read
  // (nothing is known: keep the hash); Chain "The order transaction has no
  // OrderPlaced event." for a successful receipt without one; invalid input
  // kInvalidTxHashMessage for a text that is not 64 hex digits.
  virtual Task<Result<PlaceSettlement>> settle_placement(std::string tx_hash, std::uint32_t reads) const = 0;
  // The latest block number when the wallet has nothing waiting in the pool
  // (its pending and mined transaction counts are equal); none while it has.
  // Locked without a wallet.
  virtual Task<Result<std::optional<std::uint64_t>>> wallet_quiet() const = 0;
};

}  // namespace velnar::node::orders
