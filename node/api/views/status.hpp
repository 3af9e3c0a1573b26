// The node status view: version, platform, chain and peer reachability, the
// chain in use, onboarding, wallet, hosting switch, locks, backup and the next
// proof check of the user's contracts, read afresh on each call (the chain
// timing excepted). Reads only; calls may run side by side.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "node/api/views/common.hpp"
#include "node/app/chain_timing.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::api::views {

// The status object (15 keys in byte order). Errors: the wallet read's, the
// next-check reads', the key status's and the two key-value reads'; a failed
// block number only gives online false, a failed timing genesis 0 and period 1.
Task<Result<nlohmann::json>> status(NodePtr node);

// The start of the earliest check period still ahead of `now` among the
// wallet's matched slots and the host's matched shards; none when the period
// length is 0, `now` is before genesis or nothing is ahead. Errors of the
// index and storage reads end it.
Task<Result<std::optional<std::uint64_t>>> next_check_at(NodePtr node, app::ChainTiming timing, std::uint64_t now);

// "Arbitrum One", "Arbitrum Sepolia", "Arbitrum devnode (local)" or "Arbitrum".
const char* network_name(std::uint64_t chain_id);

}  // namespace velnar::node::api::views
