// Hosting access and the host's own offer: `host` turns a missing hosting
// bundle into the one error that tells the user what to do, and `my_offer`
// shows the offer as the market holds it now. Only reads; safe from any
// number of tasks at once.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/app/services.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::host {

inline constexpr std::string_view kChooseStorage = "Choose a storage folder first.";

// The node's hosting services (its own handles, valid after a later install);
// rule NOT_READY kChooseStorage when none are built.
Task<Result<app::Host>> host(std::shared_ptr<app::Node> node);

// The active offer as an object (auto_match, capacity_bytes, max_duration,
// posted_at, price, provider, tolerance_bps, used_bytes), or null when the
// market shows none or a withdrawn one. `posted_at` is the indexed posting
// time, the clock's time until the index has seen the offer. Errors: no
// hosting services, the used-bytes read, no wallet (LOCKED), the chain's.
Task<Result<nlohmann::json>> my_offer(std::shared_ptr<app::Node> node);

}  // namespace velnar::node::api::host
