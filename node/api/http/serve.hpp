// The local HTTP control server: POST /api/{cmd} for local tools and the
// MetaMask bridge page with its result route, on 127.0.0.1 only. One server per
// process; serve may be called from any task.
#pragma once

#include <chrono>
#include <cstddef>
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

// The control server's limits on its clients.
struct ControlServerOptions {
  // A connection waits this long for the first byte of each request (the first
  // one too); then it is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // From a request's first byte to its last, and for writing each answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // Open connections at most. At the limit a new connection closes the oldest
  // one that is not being answered; when every one is, the new one is closed.
  std::size_t max_connections = 64;
};

// Opens the control port (the configuration's `control_port`, 0 for any free
// one), writes `control.json` with the port and a fresh token, tells the
// MetaMask bridge the port and, when `sink` wants events, spawns the event pump
// and the upload forwarder into the node's task set. The server then runs on
// its own until `token` is cancelled, finishes the requests under way and
// deletes `control.json`. Returns the bound port. Errors: Network when the port
// cannot be opened, Io when `control.json` cannot be written; a failed call
// leaves no file and no listener.
Task<Result<std::uint16_t>> serve(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                  runtime::CancelToken token, ControlServerOptions options = {});

}  // namespace velnar::node::api::http
