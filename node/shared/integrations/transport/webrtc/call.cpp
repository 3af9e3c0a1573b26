#include "node/shared/integrations/transport/webrtc/call.hpp"

#include <algorithm>
#include <exception>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/runtime/spawn.hpp"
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
  ExchangeOptions exchange = options.exchange;
  exchange.drain_limit = options.drain_limit;
  if (channel.protocol() == kCreditProtocol) {
    exchange.credit = options.credit;
  }
  std::unique_ptr<MessageStream> stream = messages(channel);
  ChannelSender sender(channel);
  Result<void> served = co_await serve_channel(*stream, sender, std::move(server), exchange);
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
  co_await runtime::on_strand(strand, std::move(work));
}

Outbox::Outbox(Outgoing out, signal::SessionId to, signal::CallId call)
    : out_(std::move(out)), to_(to), call_(call) {}

void Outbox::answer(signal::ProviderToServer message) {
  std::lock_guard lock(mutex_);
  // A failed send means the session has ended: the call goes on without it.
  (void)out_.send(std::move(message));
  if (held_) {
    for (signal::ProviderToServer& m : *held_) {
      (void)out_.send(std::move(m));
    }
    held_.reset();
  }
}

void Outbox::candidate(std::optional<core::JsonValue> candidate) {
  signal::ProviderToServer message{signal::ProviderToServer::Candidate{to_, call_, std::move(candidate)}};
  std::lock_guard lock(mutex_);
  if (held_) {
    held_->push_back(std::move(message));
    return;
  }
  (void)out_.send(std::move(message));
}

void Outbox::error(signal::ErrorCode code, std::string text) {
  signal::ProviderToServer message{signal::ProviderToServer::Error{to_, call_, code, std::move(text)}};
  std::lock_guard lock(mutex_);
  (void)out_.send(std::move(message));
}

Handler::Handler(Outgoing out, signal::SessionId to, signal::CallId call, runtime::WatchSender<rtc::PeerState> state,
                 std::shared_ptr<Activity> activity, std::shared_ptr<Ctx> ctx, runtime::CancelToken token)
    : outbox_(std::move(out), to, call),
      state_(std::move(state)),
      activity_(std::move(activity)),
      ctx_(std::move(ctx)),
      token_(std::move(token)) {}

void Handler::set_meta(SdpMeta meta) {
  std::lock_guard lock(meta_mutex_);
  if (!meta_) {
    meta_ = std::move(meta);
  }
}

void Handler::on_ice_candidate(rtc::CandidateInit candidate) {
  std::optional<SdpMeta> meta;
  {
    std::lock_guard lock(meta_mutex_);
    meta = meta_;
  }
  if (meta) {
    candidate.sdp_mid = std::move(meta->mid);
    candidate.username_fragment = std::move(meta->ufrag);
  }
  outbox_.candidate(candidate_json(candidate));
}

void Handler::on_ice_gathering_state_change(rtc::GatheringState state) {
  if (state == rtc::GatheringState::Complete) {
    outbox_.candidate(std::nullopt);
  }
}

void Handler::on_connection_state_change(rtc::PeerState state) { state_.send(state); }

void Handler::on_data_channel(std::unique_ptr<DataChannel> channel) {
  // The task owns the channel from here; when the set is closed it is dropped
  // unserved, and a channel arriving after the call ended sees the cancelled
  // token and is closed at once.
  Task<void> task = run_channel(std::move(channel), ctx_->server, activity_, token_);
  ctx_->channel_tasks.spawn("webrtc channel", std::move(task));
}

core::JsonValue candidate_json(const rtc::CandidateInit& candidate) {
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? core::JsonValue::string(*t) : core::JsonValue::null();
  };
  std::vector<std::pair<std::string, core::JsonValue>> members;
  members.emplace_back("candidate", core::JsonValue::string(candidate.candidate));
  members.emplace_back("sdpMid", text_or_null(candidate.sdp_mid));
  members.emplace_back("sdpMLineIndex", candidate.sdp_mline_index ? core::JsonValue::number_u64(*candidate.sdp_mline_index)
                                                                  : core::JsonValue::null());
  members.emplace_back("usernameFragment", text_or_null(candidate.username_fragment));
  if (candidate.url) {
    members.emplace_back("url", core::JsonValue::string(*candidate.url));
  }
  return core::JsonValue::object(std::move(members));
}

core::JsonResult<rtc::CandidateInit> read_candidate(const core::JsonValue& value) {
  core::ObjectReader r(value, "struct RTCIceCandidateInit", 5);
  rtc::CandidateInit c;
  c.candidate = r.required<std::string>("candidate");
  c.sdp_mid = r.nullable<std::string>("sdpMid");
  c.sdp_mline_index = r.nullable<std::uint16_t>("sdpMLineIndex");
  c.username_fragment = r.nullable<std::string>("usernameFragment");
  c.url = r.nullable<std::string>("url");
  core::JsonResult<void> done = r.finish();
  if (!done) {
    return tl::unexpected(std::move(done).error());
  }
  return c;
}

namespace {

using CallClock = std::chrono::steady_clock;

constexpr std::string_view kAnswerFailed = "không trả lời được offer WebRTC";
constexpr std::string_view kMalformedCandidate = "ứng viên ICE sai định dạng";
constexpr std::string_view kRefusedCandidate = "bỏ ứng viên ICE của trình duyệt";

// The loop's four events, in the order of their numbers when none is drawn.
enum class Event : std::uint8_t { Stop, Candidate, State, Tick };
constexpr int kEvents = 4;

// One item of the candidate channel: its close, or a value (none: the browser's
// end of candidates, which changes nothing).
struct CandidateItem {
  bool closed = false;
  std::optional<core::JsonValue> value;
};

// The next item of `candidates`; with none, waits until cancelled.
Task<CandidateItem> next_candidate(CandidateReceiver* candidates) {
  if (candidates == nullptr) {
    asio::steady_timer never(co_await asio::this_coro::executor, CallClock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return CandidateItem{};
  }
  std::optional<std::optional<core::JsonValue>> item = co_await candidates->recv();
  if (!item) {
    co_return CandidateItem{true, std::nullopt};
  }
  co_return CandidateItem{false, std::move(*item)};
}

// Returns once the cell holds a value `probe` has not seen, or is closed. The
// probe is a copy: the call's own receiver still sees the change.
Task<void> state_change(runtime::WatchReceiver<rtc::PeerState> probe) {
  const bool changed = co_await probe.changed();
  (void)changed;
}

Task<void> sleep_until(CallClock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until one of the loop's events may be ready. A candidate item the wait
// took is handed back, so that none is lost to the race; the other waits take
// nothing. Runs on the call's strand.
Task<std::optional<CandidateItem>> wake(runtime::CancelToken stop, CandidateReceiver* candidates,
                                        runtime::WatchReceiver<rtc::PeerState> state, CallClock::time_point tick_at) {
  auto executor = co_await asio::this_coro::executor;
  auto stopped = stop.cancelled();
  auto item = next_candidate(candidates);
  auto changed = state_change(std::move(state));
  auto tick = sleep_until(tick_at);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(stopped), asio::deferred),
                                                       asio::co_spawn(executor, std::move(item), asio::deferred),
                                                       asio::co_spawn(executor, std::move(changed), asio::deferred),
                                                       asio::co_spawn(executor, std::move(tick), asio::deferred));
  // The group completes once every wait has: the losers are cancelled, and one
  // that finished in the same instant keeps its result.
  auto results = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& [order, stop_e, item_e, item_r, state_e, tick_e] = results;
  for (const std::exception_ptr* e : {&stop_e, &item_e, &state_e, &tick_e}) {
    if (*e && !internal::is_cancellation(*e)) {
      std::rethrow_exception(*e);
    }
  }
  // Every wait aborted: the call's own task is being cancelled.
  const std::exception_ptr& first = order[0] == 0 ? stop_e : order[0] == 1 ? item_e : order[0] == 2 ? state_e : tick_e;
  if (first) {
    std::rethrow_exception(first);
  }
  if (!item_e) {
    co_return std::move(item_r);
  }
  co_return std::nullopt;
}

// Cancels the call's token however the call ends, so that its channel tasks stop.
class CancelOnExit {
 public:
  explicit CancelOnExit(runtime::CancelToken token) : token_(std::move(token)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { token_.cancel(); }

 private:
  runtime::CancelToken token_;
};

constexpr std::string_view kNoLibrary = "no WebRTC library is available";

void answer_failed(Outbox& outbox, signal::ErrorCode code, const AppError& error) {
  log::debug(kTarget, kAnswerFailed, {{"error", error}});
  outbox.error(code, error.public_message());
}

Task<void> call_on_strand(std::shared_ptr<Ctx> ctx, Offer offer, Outgoing out, CandidateReceiver candidates) {
  const CallTiming timing = ctx->call_timing;
  const auto tick_every = std::max(timing.tick, std::chrono::milliseconds(1));

  // Answering: not raced against the provider's token, so a call that is
  // answering when the provider stops answers first and ends at its first turn.
  auto watch = runtime::make_watch(rtc::PeerState::New);
  runtime::WatchReceiver<rtc::PeerState> state = std::move(watch.second);
  auto activity = std::make_shared<Activity>();
  auto handler = std::make_shared<Handler>(std::move(out), offer.session, offer.call, std::move(watch.first), activity,
                                           ctx, ctx->cancel.child());
  const CancelOnExit stop_channels(handler->token());

  std::vector<IceServer> servers = ice_servers(offer.ice);
  std::vector<IceServer> lookup = servers;
  std::vector<rtc::SocketAddress> binds = co_await udp_binds(std::move(lookup), ctx->resolver);
  rtc::PeerConfig config;
  config.ice_servers = std::move(servers);
  config.mdns = false;
  config.binds = binds;
  config.channel_queue_limit = ctx->limits.channel_receive_bytes;
  config.receive_budget = ctx->receive_budget->call();
  std::shared_ptr<rtc::Events> events = handler;
  if (!ctx->library) {
    answer_failed(handler->outbox(), signal::ErrorCode::Internal, rtc_error(std::string(kNoLibrary)));
    co_return;
  }
  auto created = co_await ctx->library->create(std::move(config), std::move(events));
  if (!created) {
    answer_failed(handler->outbox(), signal::ErrorCode::Internal, rtc_error(created.error()));
    co_return;
  }
  // On an answering failure below, the connection is released without a close
  // and the held candidates are dropped with the handler.
  std::unique_ptr<rtc::PeerConnection> pc = std::move(*created);
  // Candidates inside the offer count against the call's cap as trickled ones do.
  std::string remote_sdp = cap_candidates(offer.sdp, ctx->limits.candidates_per_call).sdp;
  auto remote = co_await pc->set_remote_offer(std::move(remote_sdp));
  if (!remote) {
    // Unreadable and refused offers alike are the browser's fault.
    answer_failed(handler->outbox(), signal::ErrorCode::BadRequest, rtc_error(remote.error().text));
    co_return;
  }
  auto answer = co_await pc->create_answer();
  if (!answer) {
    answer_failed(handler->outbox(), signal::ErrorCode::Internal, rtc_error(answer.error()));
    co_return;
  }
  // Before the local description: every candidate gathered from it on carries them.
  handler->set_meta(sdp_meta(*answer));
  std::string local_sdp = *answer;
  auto local = co_await pc->set_local_answer(std::move(local_sdp));
  if (!local) {
    answer_failed(handler->outbox(), signal::ErrorCode::Internal, rtc_error(local.error()));
    co_return;
  }
  handler->outbox().answer(ctx->key.answer(offer.session, offer.call, offer.sdp, std::move(*answer)));

  const CallClock::time_point answered = CallClock::now();
  bool connected = false;
  bool reading = true;
  CallClock::time_point next_tick = answered;
  std::optional<CandidateItem> pending;
  std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> draw(0, kEvents - 1);

  for (;;) {
    // The event checked first is drawn anew on every turn, so that none of them
    // can starve the others.
    const int first = draw(rng);
    std::optional<Event> ready;
    for (int k = 0; k < kEvents && !ready; ++k) {
      const auto event = static_cast<Event>((first + k) % kEvents);
      switch (event) {
        case Event::Stop:
          if (ctx->cancel.is_cancelled()) {
            ready = event;
          }
          break;
        case Event::Candidate:
          if (!pending && reading) {
            std::optional<std::optional<core::JsonValue>> item = candidates.try_recv();
            if (item) {
              pending = CandidateItem{false, std::move(*item)};
            }
          }
          if (pending) {
            ready = event;
          }
          break;
        case Event::State:
          if (state.has_changed() || state.is_closed()) {
            ready = event;
          }
          break;
        case Event::Tick:
          if (CallClock::now() >= next_tick) {
            ready = event;
          }
          break;
      }
    }
    if (!ready) {
      CandidateReceiver* source = reading && !pending ? &candidates : nullptr;
      std::optional<CandidateItem> taken = co_await wake(ctx->cancel, source, state, next_tick);
      if (taken) {
        pending = std::move(taken);
      }
      continue;
    }

    bool end = false;
    switch (*ready) {
      case Event::Stop:
        end = true;
        break;
      case Event::Candidate: {
        CandidateItem item = std::move(*pending);
        pending.reset();
        if (item.closed) {
          // The session is gone: the call goes on without its candidates.
          reading = false;
          break;
        }
        // The end of candidates, as an absent value or a JSON null, changes nothing.
        if (!item.value || item.value->is_null()) {
          break;
        }
        core::JsonResult<rtc::CandidateInit> read = read_candidate(*item.value);
        if (!read) {
          log::debug(kTarget, kMalformedCandidate, {{"error", read.error().display()}});
          break;
        }
        if (read->candidate.empty()) {
          break;
        }
        // A browser's candidates steer the host's checks: none to addresses it would never use.
        if (std::optional<std::string> skipped = skip_candidate(read->candidate, binds)) {
          log::debug(kTarget, kRefusedCandidate, {{"error", *skipped}});
          break;
        }
        auto added = co_await pc->add_ice_candidate(std::move(*read));
        if (!added) {
          log::debug(kTarget, kRefusedCandidate, {{"error", added.error()}});
        }
        break;
      }
      case Event::State:
        if (!state.has_changed()) {
          end = true;  // the handler's sender is gone
          break;
        }
        switch (state.get_and_mark_seen()) {
          case rtc::PeerState::Connected:
            connected = true;
            if (offer.progress) {
              offer.progress->connected.store(true);
            }
            break;
          case rtc::PeerState::Failed:
          case rtc::PeerState::Closed:
            end = true;
            break;
          default:
            break;
        }
        break;
      case Event::Tick: {
        const CallClock::time_point now = CallClock::now();
        next_tick += tick_every;
        if (next_tick <= now) {
          next_tick = now + tick_every;
        }
        if (!connected) {
          end = now - answered > timing.unconnected;
        } else {
          end = activity->idle_for() > timing.idle;
        }
        break;
      }
    }
    if (end) {
      break;
    }
  }

  // The end: close, stop the channel tasks, then release in order.
  auto closed = co_await pc->close();
  (void)closed;
  handler->token().cancel();
  pc.reset();
  handler.reset();
  activity.reset();
  candidates.close();
}

}  // namespace

Task<void> run_call(std::shared_ptr<Ctx> ctx, Offer offer, Outgoing out, CandidateReceiver candidates) {
  // The loop's races must not emit cancellations beside their waits' completions
  // on another thread: the call runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = call_on_strand(std::move(ctx), std::move(offer), std::move(out), std::move(candidates));
  try {
    co_await runtime::on_strand(strand, std::move(work));
  } catch (const std::exception& e) {
    const std::exception_ptr error = std::current_exception();
    if (!internal::is_cancellation(error)) {
      log::error(kTarget, "cuộc gọi WebRTC gặp ngoại lệ", {{"error", std::string_view(e.what())}});
    }
  } catch (...) {
    log::error(kTarget, "cuộc gọi WebRTC gặp ngoại lệ", {});
  }
}

}  // namespace velnar::node::transport::webrtc
