/*
 * Ties the token's call, view and event structs to the compiled ABI at build time, then expands
 * the binding macros for each of them; the two free functions pass a TokenCall variant on to the
 * shared binding code.
 */
#include "node/shared/integrations/chain/token_abi.hpp"

#include "node/shared/integrations/chain/compiled_abi.hpp"

namespace velnar::node::chain::token {

// A failed check stops the build.
static_assert(binding::check_calls<TokenCall, compiled::kToken>());
static_assert(binding::check_views<compiled::kToken, BalanceOf, Allowance>());
static_assert(binding::check_events<compiled::kToken, TransferEvent>());

VELNAR_ABI_DEFINE_VIEW(BalanceOf)
VELNAR_ABI_DEFINE_VIEW(Allowance)
VELNAR_ABI_DEFINE_CALL(Approve)
VELNAR_ABI_DEFINE_CALL(Mint)
VELNAR_ABI_DEFINE_CALL(Transfer)

Bytes encode(const TokenCall& call) { return binding::encode_any(call); }
std::string_view signature(const TokenCall& call) { return binding::signature_of(call); }

VELNAR_ABI_DEFINE_EVENT(TransferEvent)

}  // namespace velnar::node::chain::token
