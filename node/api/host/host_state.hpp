// The hosting page's state object: the switch and its blockers, the storage
// folder and how full it is, the own offer, locked collateral, earnings,
// proof alerts and the newest proof. Only reads; safe from any number of
// tasks at once.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::host {

// The nine-member state object. Without hosting services only `enabled` and
// `blockers` are read. A failed read of the blockers, the switch, the
// capacity, the contracts, the events, the alerts, the proofs or the offer
// is the error; a collateral or event amount that does not read adds 0.
Task<Result<nlohmann::json>> host_state(std::shared_ptr<app::Node> node);

}  // namespace velnar::node::api::host
