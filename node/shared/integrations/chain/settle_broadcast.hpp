// settle_broadcast: what became of a transaction that was broadcast earlier
// and whose outcome was never recorded. The one rule set by which a stored
// transaction hash is settled before anything is sent again. Stateless; safe
// from any task.
#pragma once

#include <cstdint>
#include <optional>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::chain {

struct BroadcastFate {
  enum class Kind : std::uint8_t {
    Mined,        // a successful receipt (in `receipt`): the call is done
    Reverted,     // a failed receipt: the call was not done, its nonce is used
    Dropped,      // unknown to the endpoint: its nonce is free, a new send cannot double it
    Unconfirmed,  // the endpoint still holds it after the wait: sending again could get both mined
  };
  Kind kind = Kind::Unconfirmed;
  std::optional<TxReceipt> receipt;
};

// Reads the receipt up to max(wait.attempts, 1) times, wait.interval apart.
// A receipt settles the transaction at once. A transaction without one that
// the endpoint holds is read again until the reads run out (Unconfirmed). One
// the endpoint does not know is Dropped at once, or, with
// `wait_while_unknown` (a browser wallet's endpoint may not have passed it
// on yet), only when it is still unknown at the last read.
// Errors: a read that cannot reach the chain ends the settling with its error
// (nothing is known, so the caller must keep the hash and send nothing); the
// rule error CANCELLED when `token` is cancelled during a pause.
Task<Result<BroadcastFate>> settle_broadcast(Chain chain, core::Hash tx_hash, ReceiptWait wait,
                                             bool wait_while_unknown, runtime::CancelToken token);

}  // namespace velnar::node::chain
