// The hosting commands: every name the node commands do not own arrives here.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::node::api::host {

// Runs the hosting command `cmd` (exact name); any other name fails with
// NotFound "Unknown command: {}." naming it exactly as it arrived.
Task<Result<nlohmann::json>> dispatch_host(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                           std::string cmd, nlohmann::json args);

}  // namespace velnar::node::api::host
