// A call's data channels: the activity record that its housekeeping reads
// (Activity, with the Busy guard of one served channel), the message stream of a
// channel, serve_dc for one channel and the channel task that races it against
// the call's cancellation. Activity is thread-safe; a channel belongs to its task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/webrtc/ctx.hpp"
#include "node/shared/integrations/transport/webrtc/data_channel.hpp"
#include "node/shared/integrations/transport/webrtc/framing.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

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
};

// The messages received on `channel` (text and binary alike), ending at its close
// event or the end of its events. The channel must outlive the stream.
std::unique_ptr<MessageStream> messages(DataChannel& channel);

// Serves one "velnar/1" exchange on `channel` when it is labelled "velnar/1" and
// the call has room, then drains; logs a failed exchange at DEBUG. Counted in
// `activity` while it runs. Does not close the channel.
Task<void> serve_dc(DataChannel& channel, std::shared_ptr<ShardServer> server, std::shared_ptr<Activity> activity,
                    ChannelOptions options = {});

// The task of one data channel: serve_dc until it ends or `token` is cancelled
// (then abandoned where it stands, with no end marker), then closes the channel.
// Never throws.
Task<void> run_channel(std::unique_ptr<DataChannel> channel, std::shared_ptr<ShardServer> server,
                       std::shared_ptr<Activity> activity, runtime::CancelToken token, ChannelOptions options = {});

// One browser call: answers `offer` with a signed answer through `out`, applies
// the browser's candidates, serves the data channels the browser opens, and
// ends by the call's own rules (ctx->call_timing) or when ctx->cancel is
// cancelled. Never throws.
Task<void> run_call(std::shared_ptr<Ctx> ctx, Offer offer, Outgoing out, CandidateReceiver candidates);

}  // namespace velnar::node::transport::webrtc
