// The local HTTP control server: POST /api/{cmd} for local tools and the
// MetaMask bridge page with its result route, on 127.0.0.1 only. One server per
// process; serve may be called from any task.
#pragma once

#include <cstdint>
#include <memory>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::node::api::http {

// Opens the control port (the configuration's `control_port`, 0 for any free
// one), writes `control.json` with the port and a fresh token, tells the
// MetaMask bridge the port and, when `sink` wants events, spawns the event pump
// and the upload forwarder into the node's task set. The server then runs on
// its own until `token` is cancelled, finishes the requests under way and
// deletes `control.json`. Returns the bound port. Errors: Network when the port
// cannot be opened, Io when `control.json` cannot be written; a failed call
// leaves no file and no listener.
Task<Result<std::uint16_t>> serve(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                  runtime::CancelToken token);

}  // namespace velnar::node::api::http
