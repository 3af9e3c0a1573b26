// The host's contract list as the hosting page shows it: one object per
// contract the proof service lists, with its times, status and amounts.
// Only reads; safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::proofs {
struct HostedContract;
}

namespace velnar::node::api::views {

// The twenty-member object of one contract under the chain's genesis and
// period length at Unix time `now`. Times saturate at 2^64 - 1.
nlohmann::json contract_json(const proofs::HostedContract& contract, std::uint64_t genesis,
                             std::uint64_t period_len, std::uint64_t now);

// Every contract of ProofService::list_contracts in its order; empty without
// hosting services (nothing is read then). Without the chain timing, genesis
// 0 and a period length of 1 are used. The list's failure is the error.
Task<Result<std::vector<nlohmann::json>>> host_contract_list(std::shared_ptr<app::Node> node);

}  // namespace velnar::node::api::views
