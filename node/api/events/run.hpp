// The two tasks that push the node's changes to the interface: the event pump
// and the upload-progress forwarder. Each runs until its token is cancelled;
// spawn each with its own child token.
#pragma once

#include <memory>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::events {

class EventSink;

// Once a second recomputes the status, wallet, order progress, proof alerts and
// hosted contracts as their timers allow and emits the items that changed. The
// first pass only primes. Cancellation ends it in the wait between passes; a
// pass under way is finished first.
Task<void> run(std::shared_ptr<app::Node> node, std::shared_ptr<EventSink> sink, runtime::CancelToken cancel);

// Emits every upload-progress record of the orders service as
// "node://upload-progress" as it is published; skips records lost to lag. Ends
// on cancellation or when the channel closes (at once without renter services).
Task<void> forward_uploads(std::shared_ptr<app::Node> node, std::shared_ptr<EventSink> sink,
                           runtime::CancelToken cancel);

}  // namespace velnar::node::api::events
