// The hosting page's state object: the switch and its blockers, the storage
// folder and how full it is, the own offer, locked collateral, earnings,
// proof alerts and the newest proof. Only reads; safe from any number of
// tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::host {

// The alert of a switch that reads on while the hosting loops do not run and
// no blocker says why.
inline constexpr std::string_view kHostingStoppedKind = "hosting_stopped";
inline constexpr std::string_view kHostingStoppedMessage =
    "Hosting is switched on but not running, so no proofs are made. Switch it off and on again to see why.";

// The nine-member state object. Without hosting services only `enabled` and
// `blockers` are read. Only the offer needs the chain: when it cannot be read
// (the chain is down, the wallet locked) `offer` is null and a warning is
// logged. A failed read of the blockers, the switch, the capacity, the
// contracts, the events, the alerts or the proofs is the error; a collateral
// or event amount that does not read adds 0.
Task<Result<nlohmann::json>> host_state(std::shared_ptr<app::Node> node);

// The state object of a node without hosting services: the switch and the
// blockers given, nothing stored, earned or alerted.
nlohmann::json bare_host_state(bool enabled, std::vector<std::string> blockers);

}  // namespace velnar::node::api::host
