// The wallet view: the stored wallet's kind and address, the configured chain
// and the address's token and ether balances. Reads only; several calls may
// run at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "node/api/views/common.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::views {

// {address, chain_id, eth, kind, zodi}: the stored address unchanged, each
// balance "0" when its read fails. Errors: the wallet read's, NOT_READY
// without a wallet, Invalid "Invalid wallet address." (before any chain call)
// when the stored text is not 40 hex digits with an optional "0x" or "0X".
Task<Result<nlohmann::json>> wallet_info(NodePtr node);

}  // namespace velnar::node::api::views
