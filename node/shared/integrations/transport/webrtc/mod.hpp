// The WebRTC provider: follows the relay list and keeps one signalling session
// per distinct signalling URL, each with its relay's ICE servers; owns the
// context its sessions and calls share, and stops them in order (sessions,
// calls, data-channel tasks). One task; its tables belong to it alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/node_key.hpp"
#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/webrtc/admission.hpp"
#include "node/shared/integrations/transport/webrtc/ctx.hpp"
#include "node/shared/integrations/transport/webrtc/session.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"
#include "signal/sign.hpp"

namespace velnar::node::transport::webrtc {

// Runs one signalling session until its token is cancelled (run_session in production).
using SessionRunner =
    std::function<Task<void>(std::shared_ptr<Ctx>, std::string url, std::vector<IceServer>, runtime::CancelToken)>;

struct ProviderOptions {
  // What every session gets; the session runner, when set, replaces run_session.
  SessionOptions session;
  SessionRunner run_session;
  // The WebRTC library the calls use; with none, every offer gets an internal error.
  std::shared_ptr<rtc::Library> library;
  CallTiming call_timing;
  CallLimits limits;
  // Reads the process's descriptors at start (for the call cap) and before each
  // call. Empty: the soft limit is raised to the hard one at start, and this
  // process's descriptors are read.
  DescriptorProbe descriptors;
  std::shared_ptr<Resolver> resolver;
};

// The signalling key of the node: the same Ed25519 pair as its peer identity.
signal::NodeKey node_key(const NodeSecretKey& key);

// The provider task: follows `relays` until `token` is cancelled, then waits
// for its sessions, then every call, then every data-channel task. When the
// relay list's sender goes away the running sessions are kept until the token
// is cancelled. Writes no log of its own; never throws.
Task<void> run_provider(NodeSecretKey key, std::shared_ptr<ShardServer> server,
                        runtime::WatchReceiver<RelayList::Snapshot> relays, runtime::CancelToken token,
                        ProviderOptions options = {});

// The node's provider loop (the hosting switch's runner): subscribes to the
// relay list it is given and runs run_provider with `options`.
using ProviderLoop = std::function<Task<void>(NodeSecretKey key, std::shared_ptr<ShardServer> server,
                                              RelayList relays, runtime::CancelToken token)>;
ProviderLoop provider_runner(ProviderOptions options = {});

}  // namespace velnar::node::transport::webrtc
