// The host's contract list as the hosting page shows it: one object per
// contract the proof service lists, with its times, status and amounts.
// Only reads; safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::proofs {
struct HostedContract;
}

namespace velnar::node::api::views {

// What the chain index holds of one slot: the misses the market counted, what
// they sent to the owner, and whether the collateral was withdrawn.
struct SlotHistory {
  std::uint32_t misses = 0;
  core::U128 slashed = 0;
  bool withdrawn = false;
};

// The twenty-member object of one contract under the chain's genesis and
// period length at Unix time `now`. Times saturate at 2^64 - 1. The misses
// are the more of the contract's health and the history's; the collateral
// left is none once withdrawn or terminated, the chain's while it has a view,
// else the stored collateral less the slashes.
nlohmann::json contract_json(const proofs::HostedContract& contract, std::uint64_t genesis,
                             std::uint64_t period_len, std::uint64_t now, const SlotHistory& history = {});

// Every contract of ProofService::list_contracts in its order; empty without
// hosting services (nothing is read then). Without the chain timing, genesis
// 0 and a period length of 1 are used. The slots' slashes and withdrawals
// come from the chain index. A failure of the list or the index is the error.
Task<Result<std::vector<nlohmann::json>>> host_contract_list(std::shared_ptr<app::Node> node);

}  // namespace velnar::node::api::views
