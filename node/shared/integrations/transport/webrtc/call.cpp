#include "node/shared/integrations/transport/webrtc/call.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport::webrtc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnar_node::transport::webrtc";

class ChannelMessages final : public MessageStream {
 public:
  explicit ChannelMessages(DataChannel& channel) : channel_(channel) {}

  Task<std::optional<std::vector<std::uint8_t>>> next() override {
    while (!ended_) {
      std::optional<ChannelEvent> event = co_await channel_.next_event();
      if (!event || event->kind == ChannelEvent::Kind::Close) {
        ended_ = true;
        break;
      }
      if (event->kind == ChannelEvent::Kind::Message) {
        co_return std::move(event->data);
      }
    }
    co_return std::nullopt;
  }

 private:
  DataChannel& channel_;
  bool ended_ = false;
};

class ChannelSender final : public MessageSender {
 public:
  explicit ChannelSender(DataChannel& channel) : channel_(channel) {}
  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    tl::expected<void, std::string> r = co_await channel_.send(message);
    co_return r;
  }

 private:
  DataChannel& channel_;
};

// Reads and drops messages until the stream ends.
Task<void> discard_all(MessageStream& stream) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> m = co_await stream.next();
    if (!m) {
      co_return;
    }
  }
}

Task<void> drain(MessageStream& stream, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto discard = discard_all(stream);
  // Ended or timed out, the channel is closed next either way.
  co_await (std::move(discard) || timer.async_wait(asio::use_awaitable));
}

// serve_dc with a bug's exception logged here, so that it does not wait for the
// token to end the race; a cancellation goes on up.
Task<void> serve_guarded(DataChannel& channel, std::shared_ptr<ShardServer> server, std::shared_ptr<Activity> activity,
                         ChannelOptions options) {
  try {
    co_await serve_dc(channel, std::move(server), std::move(activity), options);
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    if (internal::is_cancellation(e)) {
      throw;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::error(kTarget, "kênh velnar/1 qua WebRTC gặp ngoại lệ", {{"error", std::string_view(err.what())}});
    } catch (...) {
      log::error(kTarget, "kênh velnar/1 qua WebRTC gặp ngoại lệ", {});
    }
  }
}

Task<void> channel_on_strand(DataChannel& channel, std::shared_ptr<ShardServer> server,
                             std::shared_ptr<Activity> activity, runtime::CancelToken token, ChannelOptions options) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // When the token wins, serve_dc is cancelled where it stands: its parts end,
    // its guard is released and its pipes dropped before the race completes.
    auto serve = serve_guarded(channel, std::move(server), std::move(activity), options);
    auto cancelled = token.cancelled();
    co_await (std::move(serve) || std::move(cancelled));
  } catch (const std::exception&) {
    // Only the loser's cancellation can land here.
  }
  try {
    // A close failure changes nothing for the host.
    tl::expected<void, std::string> closed = co_await channel.close();
    (void)closed;
  } catch (const std::exception&) {
  }
}

}  // namespace

Busy::~Busy() {
  if (activity_ != nullptr) {
    activity_->release();
  }
}

Activity::Activity(Now now) : now_(std::move(now)), last_(now_()) {}

Busy Activity::enter() {
  std::lock_guard lock(mutex_);
  ++busy_;
  last_ = now_();
  return Busy(this);
}

std::optional<Busy> Activity::try_enter(std::uint64_t limit) {
  std::lock_guard lock(mutex_);
  if (busy_ >= limit) {
    return std::nullopt;
  }
  ++busy_;
  last_ = now_();
  return Busy(this);
}

void Activity::release() {
  std::lock_guard lock(mutex_);
  if (busy_ > 0) {
    --busy_;
  }
  last_ = now_();
}

Activity::Clock::duration Activity::idle_for() const {
  std::lock_guard lock(mutex_);
  if (busy_ != 0) {
    return Clock::duration::zero();
  }
  return now_() - last_;
}

std::uint64_t Activity::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::unique_ptr<MessageStream> messages(DataChannel& channel) { return std::make_unique<ChannelMessages>(channel); }

Task<void> serve_dc(DataChannel& channel, std::shared_ptr<ShardServer> server, std::shared_ptr<Activity> activity,
                    ChannelOptions options) {
  // Each channel holds two 256 KiB pipes while served: the limit bounds a call's memory.
  std::optional<Busy> busy = activity->try_enter(options.max_channels);
  if (!busy) {
    co_return;
  }
  const std::optional<std::string> label = channel.label();
  if (!label || *label != kChannelLabel) {
    co_return;
  }
  std::unique_ptr<MessageStream> stream = messages(channel);
  ChannelSender sender(channel);
  Result<void> served = co_await serve_channel(*stream, sender, std::move(server), options.exchange);
  if (!served) {
    log::debug(kTarget, "kênh velnar/1 qua WebRTC lỗi", {{"error", served.error()}});
    co_return;
  }
  co_await drain(*stream, options.drain_limit);
}

Task<void> run_channel(std::unique_ptr<DataChannel> channel, std::shared_ptr<ShardServer> server,
                       std::shared_ptr<Activity> activity, runtime::CancelToken token, ChannelOptions options) {
  // The race's cancellation must not run beside its loser's completion on another
  // thread: it runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = channel_on_strand(*channel, std::move(server), std::move(activity), std::move(token), options);
  co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

Task<void> run_call(std::shared_ptr<Ctx> ctx, Offer offer, Outgoing out, CandidateReceiver candidates) {
  // Not answered yet: the call ends at once.
  (void)ctx;
  (void)offer;
  (void)out;
  (void)candidates;
  co_return;
}

}  // namespace velnar::node::transport::webrtc
