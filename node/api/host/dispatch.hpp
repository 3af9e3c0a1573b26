// The hosting commands: every name the node commands do not own arrives here.
// Any number of calls may run at once; the storage-location changes of one
// process are serialised.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/api/commands/argument.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::node::api::host {

inline constexpr std::string_view kStorageFolderName = "velnar-storage";
// Gas units of an offer post when no estimate can be had.
inline constexpr std::uint64_t kDefaultOfferGas = 150000;
inline constexpr std::string_view kHostTarget = "velnar_node::api::host";

// Runs the hosting command `cmd` (exact name): list_disks, post_offer,
// preview_offer, get_host_state, withdraw_offer, set_auto_match,
// set_hosting_enabled, list_host_contracts, withdraw_collateral,
// set_storage_location, remove_storage_location. A command with a request
// reads it first; any other name fails with NotFound "Unknown command: {}."
// naming it exactly as it arrived.
Task<Result<nlohmann::json>> dispatch_host(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                           std::string cmd, commands::Argument args);

}  // namespace velnar::node::api::host
