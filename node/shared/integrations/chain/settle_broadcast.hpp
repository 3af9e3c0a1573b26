// settle_broadcast: what became of a transaction that was broadcast earlier
// and whose outcome was never recorded. The one rule set by which a stored
// transaction hash is settled before anything is sent again: a transaction
// is gone only when its receipt says it failed, or when its account's mined
// nonce has passed its own without it; anything else may still be mined.
// Stateless; safe from any task.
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
    Dropped,      // no receipt, and its nonce was used by another transaction: it can never be mined
    Unconfirmed,  // neither, after the wait: it may still be mined, so sending again could get both mined
  };
  Kind kind = Kind::Unconfirmed;
  std::optional<TxReceipt> receipt;
  // The signer and nonce, as given or as learned from the endpoint meanwhile.
  std::optional<TxOrigin> origin;
};

// Reads the receipt up to max(wait.attempts, 1) times, wait.interval apart.
// A receipt settles the transaction at once. Without one, the signer and
// nonce are taken from the endpoint while it knows the transaction, else
// from `origin` (what was learned of it earlier); once the signer's mined
// nonce has passed that nonce the transaction is Dropped (after one more
// receipt read, for one mined in between). An endpoint that does not know the
// transaction proves nothing: it may sit in another node's pool.
// Errors: a read that cannot reach the chain ends the settling with its error
// (nothing is known, so the caller must keep the hash and send nothing); the
// rule error CANCELLED when `token` is cancelled during a pause.
Task<Result<BroadcastFate>> settle_broadcast(Chain chain, core::Hash tx_hash, std::optional<TxOrigin> origin,
                                             ReceiptWait wait, runtime::CancelToken token);

}  // namespace velnar::node::chain
