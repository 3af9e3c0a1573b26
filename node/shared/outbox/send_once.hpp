// send_once: the outbox protocol through which the host sends each
// state-changing market call at most once per business key. Every attempt is
// recorded in the `outbox` table; the transaction hash is stored as soon as
// the transaction is broadcast, so a later attempt asks for that hash's
// receipt before it sends anything again. Takes no lock: keeping one
// invocation per key in flight is the caller's task. Safe from any task.
#pragma once

#include <cstdint>
#include <string>

#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/chain.hpp"
#include "node/shared/integrations/chain/market_abi.hpp"

namespace velnar::node::outbox {

// Sends `call` to the market under `business_key` unless the key is already
// confirmed, and returns the transaction hash ("0x" and 64 lower-case hex
// digits; the stored text, possibly empty, for a confirmed key). `kind` and
// the call's encoding are stored when the row is created; `now` stamps every
// write of this invocation.
//
// A row left with a hash by an earlier attempt (the node stopped, or the wait
// ended, before the outcome was recorded) is settled first: a successful
// receipt confirms it without sending; only a reverted one, or one whose
// nonce its account has used for another transaction, is sent anew; any
// other is waited for again and, still unmined, fails without a send. When
// that check cannot reach the chain, its error is returned and nothing is
// sent.
//
// Errors: the Db error of a failed statement before the send (nothing is
// sent); the chain client's error unchanged (Locked without a wallet, Chain
// for a refused, reverted or unmined transaction), after which the row is
// "failed"; the Db error of a recording statement after the send.
Task<Result<std::string>> send_once(db::Pool pool, chain::Chain chain, std::string business_key, std::string kind,
                                    chain::market::MarketCall call, std::int64_t now);

// Whether the last send under `business_key` may still be mined, so that
// what it stands for must be kept: true for a row "pending" or "sent" (an
// attempt runs, or stopped before its outcome was recorded) and for a row
// with a hash that one read of the chain does not show reverted or dropped
// (a mined one counts as landed, true); false without a row, for a confirmed
// row, and for one without a hash that failed. A transaction the node signed
// that the endpoint has forgotten is broadcast again, unchanged, on the way.
// Errors: Db, and the chain's when it cannot be read (nothing is known).
Task<Result<bool>> may_still_land(db::Pool pool, chain::Chain chain, std::string business_key);

}  // namespace velnar::node::outbox
