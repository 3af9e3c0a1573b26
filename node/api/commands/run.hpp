// The node commands (wallet, keys, orders, downloads, checks, market, transfers)
// by name: one name and one JSON argument in, one JSON value or error out. The
// entry point that also reaches the hosting commands is dispatch::run.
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

namespace velnar::node::api::commands {

// Whether `cmd` (exact name) is one of the node commands run() runs.
bool is_node_command(std::string_view cmd);

// Runs the node command `cmd` (exact name) with `args` (null when the caller
// got none, or the reader's refusal of the caller's text); any other name fails
// with NotFound "Unknown command: {}.". Safe to call concurrently; the
// background jobs it starts outlive the call.
Task<Result<nlohmann::json>> run(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                 std::string cmd, Argument args);

// Whether `cmd` only reads: callers leave the node's touched counter alone
// after it. Exact names, node and hosting commands alike.
bool is_read_only(std::string_view cmd);

}  // namespace velnar::node::api::commands
