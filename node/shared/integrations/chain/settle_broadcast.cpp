/*
 * Polls the chain until a transaction's fate is certain or the attempts run out. Each round reads
 * the receipt, then the transaction's signer and nonce, then the signer's mined nonce, and stops
 * at the first conclusive answer or read error. The origin is kept from round to round, so what
 * was learned once still counts after the endpoint forgets the transaction.
 */
#include "node/shared/integrations/chain/settle_broadcast.hpp"

#include <utility>

namespace velnar::node::chain {
namespace {

// The fate a receipt gives, none without one.
std::optional<BroadcastFate> by_receipt(std::optional<TxReceipt> receipt, const std::optional<TxOrigin>& origin) {
  if (!receipt) {
    return std::nullopt;
  }
  BroadcastFate fate;
  fate.kind = receipt->success ? BroadcastFate::Kind::Mined : BroadcastFate::Kind::Reverted;
  fate.receipt = std::move(*receipt);
  fate.origin = origin;
  return fate;
}

}  // namespace

Task<Result<BroadcastFate>> settle_broadcast(Chain chain, core::Hash tx_hash, std::optional<TxOrigin> origin,
                                             ReceiptWait wait, runtime::CancelToken token) {
  // Zero or negative attempts still give one full round.
  const int attempts = wait.attempts < 1 ? 1 : wait.attempts;
  for (int i = 0; i < attempts; ++i) {
    // The pause comes before each round but the first, so the last round is not followed by a
    // useless wait.
    if (i > 0) {
      const bool slept = co_await runtime::sleep_or_cancel(wait.interval, token);
      if (!slept) {
        co_return AppError::rule(ErrorCode::Cancelled, "The wait for the transaction was cancelled.");
      }
    }
    auto receipt = co_await chain.receipt(tx_hash);
    if (!receipt) {
      co_return receipt.error();
    }
    if (auto fate = by_receipt(std::move(*receipt), origin)) {
      co_return std::move(*fate);
    }
    auto known = co_await chain.transaction_origin(tx_hash);
    if (!known) {
      co_return known.error();
    }
    if (known->has_value()) {
      origin = **known;
    }
    if (!origin) {
      continue;  // nothing says which nonce it holds: it may still come
    }
    auto mined = co_await chain.mined_nonce(origin->from);
    if (!mined) {
      co_return mined.error();
    }
    // The mined nonce is the next one the account will use. For a transaction with nonce 5, a
    // count of 5 leaves its place open, while 6 means that nonce is spent.
    if (*mined <= origin->nonce) {
      continue;
    }
    // The nonce is used. Mined between the two reads, or replaced.
    auto again = co_await chain.receipt(tx_hash);
    if (!again) {
      co_return again.error();
    }
    if (auto fate = by_receipt(std::move(*again), origin)) {
      co_return std::move(*fate);
    }
    // The nonce is spent and the second read found no receipt either, so the remaining attempts
    // could change nothing.
    co_return BroadcastFate{BroadcastFate::Kind::Dropped, std::nullopt, origin};
  }
  co_return BroadcastFate{BroadcastFate::Kind::Unconfirmed, std::nullopt, origin};
}

}  // namespace velnar::node::chain
