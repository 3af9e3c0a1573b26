/*
 * Carries out the orders port on top of a chain client. The member functions encode an order into
 * call bytes where needed and pass them, with a copy of the client, to free coroutines that do the
 * waiting. Wallet operations first fetch the sender and then send or submit through it, while
 * reads go through the client. A hash from a submission is later resolved by a single receipt read
 * or by the longer settling, which can use the origin noted at submission. Order ids come from the
 * logs of successful receipts.
 */
#include "node/features/orders/ports/orders_on_chain.hpp"

#include <algorithm>
#include <limits>

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/settle_broadcast.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"
#include "node/shared/outbox/broadcast_origins.hpp"

namespace velnar::node::orders {
namespace {

// Every coroutine here takes its arguments by value and holds its own copy of
// the client, so the adapter (or a caller's borrowed call) may go away while
// it runs.

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The limit is compared by subtraction, because a + b would already have wrapped by the time it
  // could be tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Testing a for zero first keeps the division valid. The product overflows exactly when b is
  // greater than the maximum divided by a.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// A fixed base plus a fixed amount for each shard, used when the order cannot be estimated. Zero
// shards give the base alone, and huge counts stay at the 64-bit maximum.
std::uint64_t fallback_order_gas(std::size_t shards) {
  const std::uint64_t n = shards > std::numeric_limits<std::uint64_t>::max()
                              ? std::numeric_limits<std::uint64_t>::max()
                              : static_cast<std::uint64_t>(shards);
  return saturating_add(kPlaceOrderBaseGas, saturating_mul(kPlaceOrderShardGas, n));
}

Task<Result<std::uint64_t>> period_len_of(chain::Chain chain) {
  chain::market::PeriodLen view;
  auto value = co_await chain.market_view(std::move(view));
  if (!value) {
    co_return chain::chain_err(value.error());
  }
  co_return *value;
}

Task<Result<std::string>> my_address_of(chain::Chain chain) {
  auto sender = chain.sender();
  // The sender's own error is passed on unchanged, so a caller can still recognise the Locked
  // error of a missing wallet.
  if (!sender) {
    co_return sender.error();
  }
  co_return chain::to_hex((*sender)->address());
}

Task<Result<void>> ensure_allowance_of(chain::Chain chain, core::U128 need) {
  // Widening from 128 to 256 bits loses nothing, and it matches the width in which token
  // allowances are kept.
  chain::U256 wide(need);
  auto out = co_await chain.ensure_allowance(wide);
  co_return out;
}

// Sends the order and resumes once there is a receipt, then reads the new order's id from the
// market's logs, since a transaction's receipt carries no return value.
Task<Result<std::pair<std::uint64_t, std::string>>> place_with(chain::Chain chain, chain::Bytes data) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  // Shared ownership keeps the sender alive across the wait, even if the client's wallet changes
  // meanwhile.
  std::shared_ptr<const chain::TxSender> s = std::move(*sender);
  const core::Address market = chain.settings().market;
  const chain::U256 value;  // market calls carry no value
  auto receipt = co_await s->send(market, std::move(data), value);
  if (!receipt) {
    co_return receipt.error();
  }
  // The transaction is already mined here, so an error from reading the logs does not mean that
  // nothing happened on chain.
  auto id = order_id_of(receipt->logs, market);
  if (!id) {
    co_return id.error();
  }
  co_return std::pair<std::uint64_t, std::string>(*id, chain::to_hex(receipt->transaction_hash));
}

// Returns as soon as the sender has a hash. No receipt has been seen, so the hash alone does not
// say whether the order was placed.
Task<Result<std::string>> submit_with(chain::Chain chain, chain::Bytes data) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  std::shared_ptr<const chain::TxSender> s = std::move(*sender);
  const core::Address market = chain.settings().market;
  const chain::U256 value;
  auto hash = co_await s->submit(market, std::move(data), value);
  if (!hash) {
    co_return hash.error();
  }
  co_return chain::to_hex(*hash);
}

// Reads the receipt once, without waiting, and turns it into a status; a caller that gets Pending
// has to ask again.
Task<Result<PlaceStatus>> placed_order_of(chain::Chain chain, std::string tx_hash) {
  // Malformed text is refused before any network request is made.
  const auto hash = chain::parse_bytes32(tx_hash);
  if (!hash) {
    co_return AppError::invalid(std::string(kInvalidTxHashMessage));
  }
  auto receipt = co_await chain.receipt(*hash);
  if (!receipt) {
    co_return chain::chain_err(receipt.error());
  }
  // There are two layers here: a failed read was an error above, while a successful read without a
  // receipt means the transaction is not mined yet.
  if (!receipt->has_value()) {
    co_return PlaceStatus::pending();
  }
  const chain::TxReceipt& r = **receipt;
  if (!r.success) {
    co_return PlaceStatus::reverted();
  }
  // Reached only for a successful receipt; a reverted transaction leaves no logs from which an id
  // could be read.
  auto id = order_id_of(r.logs, chain.settings().market);
  if (!id) {
    co_return id.error();
  }
  co_return PlaceStatus::placed(*id);
}

// Waits for a receipt, unlike the submitting path, so the returned hash is that of a mined
// transaction.
Task<Result<std::string>> cancel_of(chain::Chain chain, std::uint64_t order_id) {
  chain::market::MarketCall call = chain::market::CancelUnmatched{order_id};
  auto receipt = co_await chain.send_market(std::move(call));
  if (!receipt) {
    co_return receipt.error();
  }
  co_return chain::to_hex(receipt->transaction_hash);
}

// Adds up gas and multiplies it by the gas price. Without a wallet, both the approval and the
// order use fixed amounts. With a wallet whose allowance is too low, the approval is estimated and
// the order is fixed. With enough allowance, the order alone is counted and estimated. Failed
// estimates fall back to the fixed amounts, so only a failed gas price read makes the whole call
// fail.
Task<Result<core::U128>> place_fee_of(chain::Chain chain, chain::Bytes order_data, std::size_t shards,
                                      core::U128 need) {
  auto price = co_await chain.gas_price();
  if (!price) {
    co_return chain::chain_err(price.error());
  }
  const chain::Chain& c = chain;
  const core::Address market = c.settings().market;
  const core::Address token = c.settings().zodi;

  // Without a wallet nothing is asked of the token: the fixed amounts apply.
  std::optional<core::Address> wallet;
  // A missing wallet is not an error here, unlike in the operations that send: the fee can still
  // be quoted before one is attached.
  if (auto sender = c.sender()) {
    wallet = (*sender)->address();
  }

  // Starts as true so that a quote without a wallet includes the approval and does not come out
  // too low.
  bool approval_needed = true;
  if (wallet) {
    chain::token::Allowance query{*wallet, market};
    auto allowance = co_await c.token_view(std::move(query));
    // An allowance that cannot be read counts as too low.
    approval_needed = !allowance || *allowance < chain::U256(need);
  }

  std::uint64_t gas = 0;
  if (approval_needed) {
    std::uint64_t approve_gas = kApproveGas;
    if (wallet) {
      // Estimates an approval of the largest amount, the same amount that ensure_allowance is
      // meant to approve, so the estimate fits the transaction that would be sent.
      chain::Bytes approve = chain::token::Approve{market, chain::U256::max()}.encode();
      auto estimate = co_await c.estimate_gas(*wallet, token, std::move(approve));
      approve_gas = estimate.value_or(kApproveGas);
    }
    gas = saturating_add(gas, approve_gas);
  }
  // The order is never estimated while its approval is missing: the estimate
  // would revert on the allowance.
  std::uint64_t order_gas = fallback_order_gas(shards);
  if (wallet && !approval_needed) {
    auto estimate = co_await c.estimate_gas(*wallet, market, std::move(order_data));
    order_gas = estimate.value_or(order_gas);
  }
  gas = saturating_add(gas, order_gas);

  const core::U128 g = gas;
  // Checks before multiplying, since the product could wrap to a small fee. The price is too large
  // exactly when it exceeds the maximum divided by g; 200000 gas at 1000000000 each passes and
  // gives 200000000000000.
  if (g != 0 && *price > core::kU128Max / g) {
    co_return core::kU128Max;
  }
  co_return g * *price;
}

// Both balances belong to the one address read at the start. If either read fails the whole result
// is an error, so a caller never gets half a pair.
Task<Result<std::pair<core::U128, core::U128>>> balances_of(chain::Chain chain) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  const core::Address wallet = (*sender)->address();
  chain::token::BalanceOf query{wallet};
  auto tokens = co_await chain.token_view(std::move(query));
  if (!tokens) {
    co_return chain::chain_err(tokens.error());
  }
  auto native = co_await chain.balance(wallet);
  if (!native) {
    co_return chain::chain_err(native.error());
  }
  // Chain balances have 256 bits; a larger one becomes 2^128 - 1 instead of losing its high bits.
  co_return std::pair<core::U128, core::U128>(tokens->saturate_u128(), native->saturate_u128());
}

Task<bool> needs_confirmation_of(chain::Chain chain) {
  // The result type has no room for an error, so any failure to get a sender counts as no
  // confirmation needed.
  auto sender = chain.sender();
  if (!sender) {
    co_return false;
  }
  std::shared_ptr<const chain::TxSender> s = std::move(*sender);
  const bool out = co_await s->needs_confirmation();
  co_return out;
}

// Runs before the broadcast and stores the signed transaction. The flag is shared with the
// submitting coroutine, which reads it afterwards to learn whether this step was completed.
Task<Result<void>> note_placement(db::Pool pool, std::shared_ptr<bool> noted, chain::SignedBroadcast signed_tx) {
  VELNAR_CO_TRY(co_await outbox::note_signed(std::move(pool), std::move(signed_tx)));
  *noted = true;
  co_return Result<void>();
}

Task<Result<std::string>> submit_noted_of(chain::Chain chain, chain::Bytes data, std::optional<db::Pool> origins) {
  // With no store for origins there is nowhere to note anything, so the order is submitted
  // plainly.
  if (!origins) {
    auto plain = co_await submit_with(chain, std::move(data));
    co_return plain;
  }
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  std::shared_ptr<const chain::TxSender> s = std::move(*sender);
  // The node's own key notes the signer, the nonce it chose and the signed
  // bytes before the broadcast, so the placement's origin is never unknown
  // and a placement the pool evicted can be broadcast again unchanged.
  auto noted = std::make_shared<bool>(false);
  db::Pool pool = *origins;
  // The lambda is not a coroutine itself: it hands its captures to note_placement as arguments,
  // which that coroutine keeps in its own frame. Were the lambda the coroutine, its captures would
  // be gone once the closure was destroyed.
  chain::BeforeBroadcast before = [pool, noted](chain::SignedBroadcast signed_tx) {
    return note_placement(pool, noted, std::move(signed_tx));
  };
  const chain::U256 value;
  auto hash = co_await s->submit_noted(chain.settings().market, std::move(data), value, std::move(before));
  if (!hash) {
    co_return hash.error();
  }
  // Still false means the callback did not store anything, as when a wallet signs and broadcasts
  // by itself. The origin is then noted from the hash, after the fact.
  if (!*noted) {
    // A browser wallet broadcasts on its own: its endpoint may not have
    // passed it on yet, and then the settling learns them.
    auto kept = co_await outbox::note_broadcast(pool, chain, *hash);
    (void)kept;
  }
  // The hash is returned even if noting it failed. The transaction is already out, and an error
  // here could lead a caller to place the order a second time.
  co_return chain::to_hex(*hash);
}

// Follows a stored hash until its fate is known or the wait runs out, then maps that fate to the
// port's own kinds. An error leaves the outcome unknown and must not be taken as a failed
// placement.
Task<Result<PlaceSettlement>> settle_placement_of(chain::Chain chain, std::string tx_hash, chain::ReceiptWait wait,
                                                  std::optional<db::Pool> origins) {
  const auto hash = chain::parse_bytes32(tx_hash);
  if (!hash) {
    co_return AppError::invalid(std::string(kInvalidTxHashMessage));
  }
  // A placement is gone only by its receipt or by its nonce: an endpoint
  // that does not know it proves nothing (a browser wallet may pass it on
  // late), and placing again then could pay for the order twice.
  const runtime::CancelToken token = chain.cancel_token();
  // A starting value only; both branches below replace it.
  Result<chain::BroadcastFate> fate = AppError::chain("not settled");
  // With a store, settling can use the noted signer and nonce and can broadcast kept bytes again.
  // Without one it begins with no origin and has nothing to resend.
  if (origins) {
    fate = co_await outbox::settle_resending(*origins, chain, *hash, wait, token);
  } else {
    const std::optional<chain::TxOrigin> unknown;
    fate = co_await chain::settle_broadcast(chain, *hash, unknown, wait, token);
  }
  if (!fate) {
    co_return chain::chain_err(fate.error());
  }
  // The order id stays 0 for every kind but Placed, so callers have to check the kind before using
  // it.
  PlaceSettlement out;
  switch (fate->kind) {
    // The braces give id its own scope; without them the later case labels would jump past its
    // initialisation, which does not compile.
    case chain::BroadcastFate::Kind::Mined: {
      auto id = order_id_of(fate->receipt->logs, chain.settings().market);
      if (!id) {
        co_return id.error();
      }
      out.kind = PlaceSettlement::Kind::Placed;
      out.order_id = *id;
      break;
    }
    case chain::BroadcastFate::Kind::Reverted:
      out.kind = PlaceSettlement::Kind::Reverted;
      break;
    case chain::BroadcastFate::Kind::Dropped:
      out.kind = PlaceSettlement::Kind::Dropped;
      break;
    case chain::BroadcastFate::Kind::Unconfirmed:
      // The endpoint, once it knows a transaction, gives its origin.
      out.kind = fate->origin ? PlaceSettlement::Kind::Unconfirmed : PlaceSettlement::Kind::Unseen;
      break;
  }
  co_return out;
}

// Compares the wallet's mined and pending transaction counts at the node. Counts of 7 and 7 give
// the block number, while 7 and 8 mean one is waiting and give none.
Task<Result<std::optional<std::uint64_t>>> wallet_quiet_of(chain::Chain chain) {
  auto sender = chain.sender();
  if (!sender) {
    co_return sender.error();
  }
  const core::Address wallet = (*sender)->address();
  // The head first: a count read after it can only be newer.
  auto head = co_await chain.block_number();
  if (!head) {
    co_return chain::chain_err(head.error());
  }
  // The flag selects the count: false for mined transactions, true below to include those in the
  // pool. If one is sent or mined between the two reads, the counts differ and the answer is none,
  // which errs on the careful side.
  auto mined = co_await chain.rpc().transaction_count(wallet, false);
  if (!mined) {
    co_return chain::chain_err(mined.error());
  }
  auto pending = co_await chain.rpc().transaction_count(wallet, true);
  if (!pending) {
    co_return chain::chain_err(pending.error());
  }
  if (*pending != *mined) {
    // An empty optional inside a successful result: the wallet is busy, which is different from a
    // chain that could not be read.
    co_return std::optional<std::uint64_t>();
  }
  co_return std::optional<std::uint64_t>(*head);
}

}  // namespace

Task<Result<std::uint64_t>> OrdersOnChain::period_len() const { return period_len_of(chain_); }

Task<Result<std::string>> OrdersOnChain::my_address() const { return my_address_of(chain_); }

Task<Result<void>> OrdersOnChain::ensure_allowance(core::U128 need) const { return ensure_allowance_of(chain_, need); }

Task<Result<std::pair<std::uint64_t, std::string>>> OrdersOnChain::place_order(PlaceOrderCall call) const {
  return place_with(chain_, place_call(call).encode());
}

// The borrowed call is encoded before the coroutine is created, so the caller may drop it as soon
// as this returns.
Task<Result<std::string>> OrdersOnChain::submit_place_order(const PlaceOrderCall& call) const {
  return submit_noted_of(chain_, place_call(call).encode(), origins_);
}

Task<Result<PlaceStatus>> OrdersOnChain::placed_order(std::string tx_hash) const {
  return placed_order_of(chain_, std::move(tx_hash));
}

Task<Result<std::string>> OrdersOnChain::cancel_unmatched(std::uint64_t order_id) const {
  return cancel_of(chain_, order_id);
}

// The number of roots is the shard count for the fixed gas amount. It is taken here, along with
// the encoded bytes, because the coroutine does not keep the call.
Task<Result<core::U128>> OrdersOnChain::place_fee(const PlaceOrderCall& call, core::U128 need) const {
  return place_fee_of(chain_, place_call(call).encode(), call.roots.size(), need);
}

Task<Result<std::pair<core::U128, core::U128>>> OrdersOnChain::balances() const { return balances_of(chain_); }

Task<bool> OrdersOnChain::needs_confirmation() const { return needs_confirmation_of(chain_); }

Task<Result<PlaceSettlement>> OrdersOnChain::settle_placement(std::string tx_hash, std::uint32_t reads) const {
  // Works on a copy, so a caller's limit does not change the wait settings of this shared adapter.
  chain::ReceiptWait wait = settle_wait_;
  // Raising the bound to at least 1 keeps a zero or negative setting from becoming a huge unsigned
  // number or an upper limit below the lower one, which std::clamp does not allow. With 20
  // attempts configured, 0 reads become 1, 5 stay 5 and 50 become 20.
  const auto bound = static_cast<std::uint32_t>(std::max(settle_wait_.attempts, 1));
  wait.attempts = static_cast<int>(std::clamp<std::uint32_t>(reads, 1, bound));
  return settle_placement_of(chain_, std::move(tx_hash), wait, origins_);
}

Task<Result<std::optional<std::uint64_t>>> OrdersOnChain::wallet_quiet() const { return wallet_quiet_of(chain_); }

}  // namespace velnar::node::orders
