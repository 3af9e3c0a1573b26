// The signer and nonce of the transactions the node broadcast, kept in the
// key-value table under "tx_origin." and the transaction hash, so that a
// stored hash can still be settled after the endpoint has forgotten the
// transaction (a restart, a pool that dropped it). Used by every part that
// keeps a hash to settle later. Each function runs a few statements on the
// pool and reads of the chain; safe from any task.
#pragma once

#include "core/hash.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/chain/settle_broadcast.hpp"

namespace velnar::node::outbox {

// Asks the endpoint for the transaction's signer and nonce and keeps them.
// An endpoint that does not know it (yet) keeps nothing; settling learns it
// later. Errors: the chain's or the database's; the caller may go on, since
// only the proof of a drop depends on it.
Task<Result<void>> note_broadcast(db::Pool pool, chain::Chain chain, core::Hash tx_hash);

// Keeps the signer and nonce of a transaction the node signed, and its raw
// bytes, before it is broadcast: its origin is then never unknown, and it can
// be broadcast again unchanged. Errors: the database's (then broadcast
// nothing).
Task<Result<void>> note_signed(db::Pool pool, chain::SignedBroadcast signed_tx);

// settle_broadcast with what was kept of the transaction; what it learned
// of the signer and nonce is kept for the next time (a failure to keep it
// is dropped: the fate stands). Errors: those of settle_broadcast, and the
// Db error of the read.
Task<Result<chain::BroadcastFate>> settle_noted(db::Pool pool, chain::Chain chain, core::Hash tx_hash,
                                                chain::ReceiptWait wait, runtime::CancelToken token);

// settle_noted, after broadcasting once more, unchanged, a transaction the
// node signed itself that the endpoint has forgotten while its nonce is still
// free: at most one of the two broadcasts can be mined. A refused broadcast
// is dropped (the nonce taken meanwhile, or no funds yet): settling tells.
// One whose nonce nothing tells is settled with the whole wait, unsent.
Task<Result<chain::BroadcastFate>> settle_resending(db::Pool pool, chain::Chain chain, core::Hash tx_hash,
                                                    chain::ReceiptWait wait, runtime::CancelToken token);

}  // namespace velnar::node::outbox
