// The market's check-period clock (genesis, period length, proof window) as
// the views use it: read from the market contract once per run and held in
// the node's timing cell, with a key-value copy for a chain that cannot be
// reached. Safe from any number of tasks at once.
#pragma once

#include <optional>
#include <string_view>

#include "node/api/views/common.hpp"
#include "node/app/chain_timing.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::views {

using app::ChainTiming;

// The key-value entry holding the last chain read, "genesis,period,window".
inline constexpr std::string_view kTimingKey = "chain.timing";

// The cell's value; else the contract's genesis, periodLen and windowLen
// (copied to kTimingKey, then held); else, when the chain cannot be read, the
// copy when exactly three of its pieces read. Errors: the copy's write or
// read error, or the chain's error; a failed call leaves the cell empty.
Task<Result<ChainTiming>> timing(NodePtr node);

// The timing, or genesis 0 and period length 1 when it cannot be had.
Task<ChainTiming> timing_or_neutral(NodePtr node);

// The pieces of a stored copy that read as 64-bit decimals; exactly three or none.
std::optional<ChainTiming> parse_timing(std::string_view text);

}  // namespace velnar::node::api::views
