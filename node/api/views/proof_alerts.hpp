// The host's proof alerts as the hosting page and the event pump see them:
// each alert with its stable identifier and its JSON object. Only reads;
// safe from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/api/views/host_misses.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::proofs {
struct Alert;
}

namespace velnar::node::api::views {

// (identifier, alert object).
using AlertEntry = std::pair<std::string, nlohmann::json>;

// The identifier and the ten-member object of one alert.
AlertEntry alert_entry(const proofs::Alert& alert);

// The proof service's alerts in their order, with the checks the chain index
// shows the market slashed this wallet for: a miss replaces the failed proof
// or terminated contract of its identifier and the late risk of its check.
// Each identifier comes once. Empty without hosting services. A failed read is the error.
Task<Result<std::vector<AlertEntry>>> proof_alerts(std::shared_ptr<app::Node> node);
// The same over a record the caller has already read.
Task<Result<std::vector<AlertEntry>>> proof_alerts(std::shared_ptr<app::Node> node, HostChainRecord record);

}  // namespace velnar::node::api::views
