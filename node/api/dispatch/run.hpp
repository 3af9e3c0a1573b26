// The command entry point shared by the desktop bridge and the HTTP control
// route: one name and one JSON argument in, one JSON value or error out. It
// hands a name to the node commands or to the hosting commands.
#pragma once

#include <memory>
#include <string>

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

namespace velnar::node::api::dispatch {

// Runs the command `cmd` (exact name) with `args` (null when the caller got
// none, or the reader's refusal of the caller's text): a node command through
// commands::run, any other name through host::dispatch_host. Safe to call
// concurrently; the background jobs it starts outlive the call.
Task<Result<nlohmann::json>> run(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                 std::string cmd, commands::Argument args);

}  // namespace velnar::node::api::dispatch
