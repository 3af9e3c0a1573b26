// One browser call and its data channels: run_call with its signalling sender
// (Outbox) and its peer-connection events (Handler); the activity record that its
// housekeeping reads (Activity, with the Busy guard of one served channel), the
// message stream of a channel, serve_dc for one channel and the channel task that
// races it against the call's cancellation. Outbox, Handler and Activity are
// thread-safe; a channel belongs to its task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/webrtc/ctx.hpp"
#include "node/shared/integrations/transport/webrtc/data_channel.hpp"
#include "node/shared/integrations/transport/webrtc/framing.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"
#include "node/shared/runtime/watch.hpp"
#include "signal/messages.hpp"

namespace velnar::node::transport::webrtc {

inline constexpr std::string_view kChannelLabel = "velnar/1";

class Activity;

// Held while one channel is served; releasing it counts the channel out.
class Busy {
 public:
  Busy(Busy&& other) noexcept : activity_(std::exchange(other.activity_, nullptr)) {}
  Busy& operator=(Busy&&) = delete;
  Busy(const Busy&) = delete;
  ~Busy();

 private:
  friend class Activity;
  explicit Busy(Activity* activity) : activity_(activity) {}
  Activity* activity_;
};

// How many channels of a call are being served, and since when nothing changed.
// Shared by the call and its channel tasks; must outlive every Busy it hands out.
class Activity {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` is the monotonic time source (a manual one in tests).
  explicit Activity(Now now = &Clock::now);

  // Counts one more channel served.
  Busy enter();
  // As enter, unless `limit` channels are already served: none then.
  std::optional<Busy> try_enter(std::uint64_t limit);
  // Zero while any channel is served, else the time since the last enter or release.
  Clock::duration idle_for() const;
  std::uint64_t busy() const;

 private:
  friend class Busy;
  void release();

  const Now now_;
  mutable std::mutex mutex_;
  std::uint64_t busy_ = 0;
  Clock::time_point last_;
};

struct ChannelOptions {
  // After a served exchange, what the browser still sends is read and dropped
  // until it closes the channel, for at most this long.
  std::chrono::milliseconds drain_limit{std::chrono::seconds(30)};
  // Channels of one call served at once; further ones are closed unread.
  std::uint64_t max_channels = 32;
  ExchangeOptions exchange;
  // The credit of a channel opened with kCreditProtocol.
  CreditOptions credit;
};

// The messages received on `channel` (text and binary alike), ending at its close
// event or the end of its events. The channel must outlive the stream.
std::unique_ptr<MessageStream> messages(DataChannel& channel);

// Serves one "velnar/1" exchange on `channel` when it is labelled "velnar/1" and
// the call has room (with credit when its sub-protocol asks for it), then drains; logs a failed exchange at DEBUG. Counted in
// `activity` while it runs. Does not close the channel.
Task<void> serve_dc(DataChannel& channel, std::shared_ptr<ShardServer> server, std::shared_ptr<Activity> activity,
                    ChannelOptions options = {});

// The task of one data channel: serve_dc until it ends or `token` is cancelled
// (then abandoned where it stands, with no end marker), then closes the channel.
// Never throws.
Task<void> run_channel(std::unique_ptr<DataChannel> channel, std::shared_ptr<ShardServer> server,
                       std::shared_ptr<Activity> activity, runtime::CancelToken token, ChannelOptions options = {});

// The call's sender of signalling messages to one browser. Candidates are held
// until the answer has gone out, then sent at once; a send into a queue whose
// session has ended is dropped. Thread-safe: each operation runs whole under one
// lock, so a candidate racing the answer leaves after it and every older one.
class Outbox {
 public:
  Outbox(Outgoing out, signal::SessionId to, signal::CallId call);

  // Sends `message` (the answer), then the held candidates in order; from then on
  // candidates are no longer held.
  void answer(signal::ProviderToServer message);
  // The candidate message of `candidate` (none: the end of candidates), held
  // until the answer or sent at once.
  void candidate(std::optional<core::JsonValue> candidate);
  // The error message; never held.
  void error(signal::ErrorCode code, std::string text);

 private:
  Outgoing out_;
  const signal::SessionId to_;
  const signal::CallId call_;
  std::mutex mutex_;
  std::optional<std::vector<signal::ProviderToServer>> held_{std::in_place};
};

// The call's handler of peer-connection events, shared with the WebRTC library,
// which calls it from its own threads. Gathered candidates carry the mid and ufrag
// of the call's answer once set_meta has run; connection states go to the watch
// cell; every data channel is served as a task of ctx->channel_tasks until `token`
// is cancelled.
class Handler final : public rtc::Events {
 public:
  // The handler's own Outbox is made of `out`, `to` and `call`.
  Handler(Outgoing out, signal::SessionId to, signal::CallId call, runtime::WatchSender<rtc::PeerState> state,
          std::shared_ptr<Activity> activity, std::shared_ptr<Ctx> ctx, runtime::CancelToken token);

  Outbox& outbox() { return outbox_; }
  // Stores the answer's mid and ufrag, once, before the answer is set locally.
  void set_meta(SdpMeta meta);
  const runtime::CancelToken& token() const { return token_; }

  void on_ice_candidate(rtc::CandidateInit candidate) override;
  void on_ice_gathering_state_change(rtc::GatheringState state) override;
  void on_connection_state_change(rtc::PeerState state) override;
  void on_data_channel(std::unique_ptr<DataChannel> channel) override;

 private:
  Outbox outbox_;
  runtime::WatchSender<rtc::PeerState> state_;
  const std::shared_ptr<Activity> activity_;
  const std::shared_ptr<Ctx> ctx_;
  const runtime::CancelToken token_;
  mutable std::mutex meta_mutex_;
  std::optional<SdpMeta> meta_;
};

// The RTCIceCandidateInit JSON form of `candidate`: "candidate", "sdpMid",
// "sdpMLineIndex", "usernameFragment" (null when absent), "url" only when present.
core::JsonValue candidate_json(const rtc::CandidateInit& candidate);
// Reads a browser's RTCIceCandidateInit: "candidate" a text, the others absent,
// null or of their type (sdpMLineIndex within u16); other members are skipped.
core::JsonResult<rtc::CandidateInit> read_candidate(const core::JsonValue& value);

// One browser call: answers `offer` with a signed answer through `out`, applies
// the browser's candidates, serves the data channels the browser opens, and
// ends by the call's own rules (ctx->call_timing) or when ctx->cancel is
// cancelled. Never throws.
Task<void> run_call(std::shared_ptr<Ctx> ctx, Offer offer, Outgoing out, CandidateReceiver candidates);

}  // namespace velnar::node::transport::webrtc
