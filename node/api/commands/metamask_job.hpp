// The MetaMask connection job: waits for the bridge page's answer to one
// connect request and, for an address, makes that account the node's wallet,
// routes later transactions through the bridge and tells the interface.
// Free-standing: it holds its own shares of the node and the sink.
#pragma once

#include <chrono>
#include <memory>

#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::api::events {
class EventSink;
}
namespace velnar::node::metamask_bridge {
struct BridgeResult;
}

namespace velnar::node::api::commands {

// Waits at most `wait` for `answer`. A time-out, a dropped request, any
// answer but an address, an address that is not 40 hex digits (after an
// optional "0x"/"0X") or a failed wallet write end it with no effect and no
// trace. Otherwise: KeysService::connect_metamask, a BridgeTxSender attached
// to the wallet, Node::touch() and one "node://metamask-connected" {address}.
Task<void> metamask_job(runtime::MpscReceiver<metamask_bridge::BridgeResult> answer, std::shared_ptr<app::Node> node,
                        std::shared_ptr<events::EventSink> sink, std::chrono::steady_clock::duration wait);

}  // namespace velnar::node::api::commands
