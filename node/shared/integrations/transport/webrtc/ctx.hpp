// What a host's WebRTC sessions and calls share: the shard server the data
// channels serve, the trackers of the call and data-channel tasks, the
// provider's token and the node's signalling key. Created once by the provider
// and shared by reference counting. The trackers and the token are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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
  // From the answer to a connection: ICE checks take a few seconds, and each
  // unconnected call holds a place a browser elsewhere could use.
  std::chrono::milliseconds unconnected{std::chrono::seconds(20)};
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  std::chrono::milliseconds tick{std::chrono::seconds(5)};
};

// How many calls a host takes, and from one browser session. A browser's
// offers arrive without any cost to it, while each call holds a peer connection
// with its sockets, threads and buffers: these bound what one browser can take.
struct CallLimits {
  // Running calls of the whole provider, before the descriptor bound.
  std::size_t max_calls = 64;
  // Running calls of one browser session, and those of them not yet connected
  // (answering, or checking for up to `CallTiming::unconnected` after the answer).
  std::size_t calls_per_browser = 8;
  std::size_t unconnected_per_browser = 2;
  // Descriptors one call may hold (its ICE sockets, event fds, pipes), and
  // those kept free for the rest of the node at all times.
  std::size_t descriptors_per_call = 24;
  std::size_t descriptor_reserve = 256;
  // Browser candidates passed to one call, those inside its offer included;
  // later ones are dropped.
  std::size_t candidates_per_call = 24;
  // Received bytes queued per data channel (each message counted 64 bytes
  // larger) before it fails, and the budgets of a call's and the host's channels.
  std::size_t channel_receive_bytes = std::size_t{8} << 20;
  ReceiveLimits receive;
};

// Open descriptors of the process and its soft limit.
struct DescriptorUse {
  std::size_t open = 0;
  std::size_t limit = 0;
};
// Reads them now; none when they cannot be read.
using DescriptorProbe = std::function<std::optional<DescriptorUse>()>;

// How far one call got, written by the call and read by the session that
// started it (for its per-browser limits).
struct CallProgress {
  std::atomic<bool> connected{false};
  std::atomic<bool> ended{false};
};

struct Ctx {
  Ctx(runtime::Executor executor, std::shared_ptr<ShardServer> server_, runtime::CancelToken cancel_, signal::NodeKey key_,
      std::shared_ptr<rtc::Library> library_, CallTiming call_timing_ = {}, CallLimits limits_ = {})
      : server(std::move(server_)),
        call_tasks(executor, cancel_),
        channel_tasks(executor, cancel_),
        cancel(std::move(cancel_)),
        key(std::move(key_)),
        library(std::move(library_)),
        call_timing(call_timing_),
        limits(limits_),
        call_cap(limits_.max_calls),
        receive_budget(ReceiveBudget::create(limits_.receive)) {}

  std::shared_ptr<ShardServer> server;
  runtime::TaskSet call_tasks;
  runtime::TaskSet channel_tasks;
  runtime::CancelToken cancel;
  signal::NodeKey key;
  // The WebRTC library every call creates its peer connection with.
  std::shared_ptr<rtc::Library> library;
  CallTiming call_timing;
  CallLimits limits;
  // Running calls the provider takes: limits.max_calls, or fewer when the
  // descriptors left at start cannot hold that many.
  std::size_t call_cap;
  // Read before each call is taken; empty: no descriptor check.
  DescriptorProbe descriptors;
  // Every call's received channel bytes.
  std::shared_ptr<ReceiveBudget> receive_budget;
  // Resolves ICE host names for the bind list; null is the system's.
  std::shared_ptr<Resolver> resolver;
};

// One browser offer as a session hands it to its call.
struct Offer {
  std::string sdp;
  std::vector<IceServer> ice;
  signal::SessionId session;
  signal::CallId call;
  // Set by the session to follow the call; may be null.
  std::shared_ptr<CallProgress> progress;
};

// The session's outgoing queue, and a call's candidate channel (none stands for
// the browser's end of candidates).
using Outgoing = runtime::MpscSender<signal::ProviderToServer>;
using CandidateSender = runtime::MpscSender<std::optional<core::JsonValue>>;
using CandidateReceiver = runtime::MpscReceiver<std::optional<core::JsonValue>>;

}  // namespace velnar::node::transport::webrtc
