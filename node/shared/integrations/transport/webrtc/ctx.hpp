// What a host's WebRTC sessions and calls share: the shard server the data
// channels serve, the trackers of the call and data-channel tasks, the
// provider's token and the node's signalling key. Created once by the provider
// and shared by reference counting. The trackers and the token are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/webrtc/ice.hpp"
#include "node/shared/integrations/transport/webrtc/rtc.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/task_set.hpp"
#include "signal/ids.hpp"
#include "signal/messages.hpp"
#include "signal/sign.hpp"

namespace velnar::node::transport::webrtc {

// A call's time limits.
struct CallTiming {
  std::chrono::milliseconds unconnected{std::chrono::seconds(60)};
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  std::chrono::milliseconds tick{std::chrono::seconds(5)};
};

struct Ctx {
  Ctx(runtime::Executor executor, std::shared_ptr<ShardServer> server_, runtime::CancelToken cancel_, signal::NodeKey key_,
      std::shared_ptr<rtc::Library> library_, CallTiming call_timing_ = {})
      : server(std::move(server_)),
        call_tasks(executor, cancel_),
        channel_tasks(executor, cancel_),
        cancel(std::move(cancel_)),
        key(std::move(key_)),
        library(std::move(library_)),
        call_timing(call_timing_) {}

  std::shared_ptr<ShardServer> server;
  runtime::TaskSet call_tasks;
  runtime::TaskSet channel_tasks;
  runtime::CancelToken cancel;
  signal::NodeKey key;
  // The WebRTC library every call creates its peer connection with.
  std::shared_ptr<rtc::Library> library;
  CallTiming call_timing;
  // Resolves ICE host names for the bind list; null is the system's.
  std::shared_ptr<Resolver> resolver;
};

// One browser offer as a session hands it to its call.
struct Offer {
  std::string sdp;
  std::vector<IceServer> ice;
  signal::SessionId session;
  signal::CallId call;
};

// The session's outgoing queue, and a call's candidate channel (none stands for
// the browser's end of candidates).
using Outgoing = runtime::MpscSender<signal::ProviderToServer>;
using CandidateSender = runtime::MpscSender<std::optional<core::JsonValue>>;
using CandidateReceiver = runtime::MpscReceiver<std::optional<core::JsonValue>>;

}  // namespace velnar::node::transport::webrtc
