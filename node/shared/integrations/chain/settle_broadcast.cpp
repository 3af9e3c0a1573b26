#include "node/shared/integrations/chain/settle_broadcast.hpp"

#include <utility>

namespace velnar::node::chain {

Task<Result<BroadcastFate>> settle_broadcast(Chain chain, core::Hash tx_hash, ReceiptWait wait,
                                             bool wait_while_unknown, runtime::CancelToken token) {
  const int attempts = wait.attempts < 1 ? 1 : wait.attempts;
  for (int i = 0; i < attempts; ++i) {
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
    if (receipt->has_value()) {
      BroadcastFate fate;
      fate.kind = (*receipt)->success ? BroadcastFate::Kind::Mined : BroadcastFate::Kind::Reverted;
      fate.receipt = std::move(**receipt);
      co_return fate;
    }
    auto known = co_await chain.transaction_known(tx_hash);
    if (!known) {
      co_return known.error();
    }
    const bool last = i + 1 == attempts;
    if (!*known && (!wait_while_unknown || last)) {
      co_return BroadcastFate{BroadcastFate::Kind::Dropped, std::nullopt};
    }
  }
  co_return BroadcastFate{BroadcastFate::Kind::Unconfirmed, std::nullopt};
}

}  // namespace velnar::node::chain
