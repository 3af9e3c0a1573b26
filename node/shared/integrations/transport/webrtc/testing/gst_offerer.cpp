/*
 * Runs the offering end of a WebRTC data-channel call on a webrtcbin in its own pipeline and
 * speaks the framed request and answer exchange over its channels. GStreamer signal handlers write
 * into two mutex-guarded state structs, and the blocking calls sleep on their condition variables
 * until a flag or message appears. A call runs as offer, set_answer, add_candidate,
 * wait_connected, then first_channel or open. Each Channel holds its own reference to the data
 * channel, while the webrtcbin belongs to the pipeline and goes with it in close. browser_exchange
 * uses just the OffererChannel interface, so it touches no GStreamer type.
 */
#include "node/shared/integrations/transport/webrtc/testing/gst_offerer.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "node/shared/integrations/transport/webrtc/framing.hpp"
#include "node/shared/integrations/transport/webrtc/gst_pipeline.hpp"

namespace velnar::node::transport::webrtc::testing {

namespace {

// Used for setup steps without which no test could continue; failures a test may want to check
// come back as false, null or nullopt instead.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test offerer: %s\n", what);
  std::abort();
}

// Shared between a Channel and the closures of its three handlers. `mutex` guards the other
// fields, and the flags only go from false to true, so a channel that opened and then closed has
// both set.
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> messages;
  bool open = false;
  bool closed = false;
};

// A channel's handlers hold its state through the closure, so one still running
// on a GStreamer thread after the disconnect finds it alive.
gulong connect_state(GstWebRTCDataChannel* channel, const char* signal, GCallback callback,
                     const std::shared_ptr<ChannelState>& state) {
  return g_signal_connect_data(
      channel, signal, callback, new std::shared_ptr<ChannelState>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ChannelState>*>(data); }, GConnectFlags(0));
}
ChannelState* state_of(gpointer data) { return static_cast<std::shared_ptr<ChannelState>*>(data)->get(); }

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto* s = state_of(data);
  std::lock_guard lock(s->mutex);
  s->open = true;
  s->changed.notify_all();
}
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto* s = state_of(data);
  std::lock_guard lock(s->mutex);
  s->closed = true;
  s->changed.notify_all();
}
// The bytes are copied into the queue because the GBytes belongs to the signal emission. A
// zero-length message becomes an empty vector, which recv returns as a value distinct from
// nullopt. Text messages have a separate signal that is not connected, so they never reach the
// queue.
void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* s = state_of(data);
  gsize size = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  std::lock_guard lock(s->mutex);
  s->messages.emplace_back(p, p + size);
  s->changed.notify_all();
}

class Channel final : public OffererChannel {
 public:
  // Takes over the caller's reference to `channel`, which the destructor drops.
  Channel(GstWebRTCDataChannel* channel, std::string protocol) : channel_(channel), protocol_(std::move(protocol)) {
    ids_.push_back(connect_state(channel_, "on-open", G_CALLBACK(on_channel_open), shared_));
    ids_.push_back(connect_state(channel_, "on-close", G_CALLBACK(on_channel_close), shared_));
    ids_.push_back(connect_state(channel_, "on-message-data", G_CALLBACK(on_channel_data), shared_));
    GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // Read after the handlers are connected: a channel that opened before that has already emitted
    // "on-open", and without this check wait_open would sleep until its limit.
    g_object_get(channel_, "ready-state", &ready, nullptr);
    // "on-open" may already have run since the handlers were connected: only
    // ever raise the flag here.
    if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
      std::lock_guard lock(state_.mutex);
      state_.open = true;
    }
  }
  // Disconnecting makes GLib drop each closure, and with it that closure's share of the state. It
  // must come before the unref, since the ids mean something only on a live `channel_`.
  ~Channel() override {
    for (gulong id : ids_) {
      g_signal_handler_disconnect(channel_, id);
    }
    g_object_unref(channel_);
  }

  bool wait_open(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_.mutex);
    // A close also ends the wait, so a channel that fails to open does not use up the whole limit.
    // The second test then tells the two apart; a channel that opened and has since closed still
    // counts as opened.
    return state_.changed.wait_for(lock, limit, [&] { return state_.open || state_.closed; }) && state_.open;
  }

  const std::string& protocol() const override { return protocol_; }

  bool send(std::span<const std::uint8_t> message) override {
    // webrtcbin queues without bound: keep a few MiB in flight at most. A
    // channel whose amount stops falling for 20 s has stalled: the send fails.
    guint64 low = G_MAXUINT64;
    // The stall clock restarts only on a new lowest reading. With readings of 6, 5 and 5.5 MiB it
    // runs from the 5 MiB one, so an amount that merely swings up and down still times out. `low`
    // starts at the maximum, so the first reading over the threshold always sets it.
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      guint64 buffered = 0;
      g_object_get(channel_, "buffered-amount", &buffered, nullptr);
      if (buffered < (4u << 20)) {
        break;
      }
      {
        // Locked only for this check: holding the mutex through the sleep would block the handlers
        // that set `closed` and queue messages.
        std::lock_guard lock(state_.mutex);
        if (state_.closed) {
          return false;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (buffered < low) {
        low = buffered;
        since = now;
      } else if (now - since > std::chrono::seconds(20)) {
        std::fprintf(stderr, "test offerer: %llu bytes stay buffered on the channel\n",
                     static_cast<unsigned long long>(buffered));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // g_bytes_new copies the data, so the caller may reuse its buffer as soon as send returns.
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    g_clear_error(&error);
    return ok != FALSE;
  }

  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_.mutex);
    // Messages that arrived before a close are still handed out one per call; nullopt for a closed
    // channel comes only once the queue is empty.
    if (!state_.changed.wait_for(lock, limit, [&] { return !state_.messages.empty() || state_.closed; }) ||
        state_.messages.empty()) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> m = std::move(state_.messages.front());
    state_.messages.pop_front();
    return m;
  }

  bool wait_closed(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_.mutex);
    return state_.changed.wait_for(lock, limit, [&] { return state_.closed; });
  }

  // Only asks for the close. The `closed` flag is set by on_channel_close, so a caller that needs
  // the channel gone follows this with wait_closed.
  void close() override { gst_webrtc_data_channel_close(channel_); }

 private:
  GstWebRTCDataChannel* channel_;
  const std::string protocol_;
  std::shared_ptr<ChannelState> shared_ = std::make_shared<ChannelState>();
  // Must stay declared after `shared_`, because members are initialised in declaration order and
  // this binds to what `shared_` points at.
  ChannelState& state_ = *shared_;
  std::vector<gulong> ids_;
};

// Filled by the webrtcbin handlers through a plain pointer, unlike ChannelState, so the Offerer
// must disconnect them before this goes away. Both flags latch: a later state change does not
// clear them.
struct OffererState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<rtc::CandidateInit> candidates;
  bool gathered = false;
  bool connected = false;
};

// An empty candidate marks the end of candidates and is dropped. Nobody is notified here, because
// candidates() waits for `gathered`, not for single entries.
void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* s = static_cast<OffererState*>(data);
  if (candidate == nullptr || *candidate == '\0') {
    return;
  }
  rtc::CandidateInit c;
  c.candidate = candidate;
  c.sdp_mline_index = static_cast<std::uint16_t>(mline);
  std::lock_guard lock(s->mutex);
  s->candidates.push_back(std::move(c));
}

// A notify signal carries no value, so the property is read back, before the mutex is taken so
// that no GObject call runs under it.
void on_gathering(GObject* webrtc, GParamSpec*, gpointer data) {
  auto* s = static_cast<OffererState*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  std::lock_guard lock(s->mutex);
  s->gathered = s->gathered || state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  s->changed.notify_all();
}

void on_connection(GObject* webrtc, GParamSpec*, gpointer data) {
  auto* s = static_cast<OffererState*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  std::lock_guard lock(s->mutex);
  s->connected = s->connected || state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  s->changed.notify_all();
}

// Waits for webrtcbin's reply; the caller owns nothing of it.
// Waits for webrtcbin's reply; the caller owns nothing of it. An empty reply is
// a success, answered as the promise's own (empty) structure.
const GstStructure* wait_reply(GstPromise* promise) {
  // Made once and never freed, so callers can treat a null result as failure and any other pointer
  // as success.
  static const GstStructure* const kEmpty = gst_structure_new_empty("empty");
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return nullptr;
  }
  // The reply is borrowed from the promise: callers must extract what they need before
  // gst_promise_unref, as offer() does.
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) {
    return kEmpty;
  }
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    // gst_structure_get hands out a copy of the error, which is why it is cleared here although
    // the reply itself is not freed.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::fprintf(stderr, "test offerer: %s\n", error != nullptr ? error->message : "error");
    g_clear_error(&error);
    return nullptr;
  }
  return reply;
}

class Offerer final : public GstOfferer {
 public:
  explicit Offerer(const OffererOptions& options) {
    if (gst_init_check(nullptr, nullptr, nullptr) == FALSE) {
      fail("gst_init failed");
    }
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      fail("no webrtcbin");
    }
    // The bin takes the element's floating reference, so `webrtc_` is never unreferenced
    // separately.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    for (const std::string& ip : options.local_ips) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", ip.c_str(), &added);
    }
    // Limits ICE to UDP candidates. The agent came from g_object_get with a reference of its own,
    // released on the next line.
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    gst_object_unref(ice);
    // Connected before the pipeline starts, so no candidate or state change can slip past. The ids
    // are kept for close().
    ids_.push_back(g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_candidate), &state_));
    ids_.push_back(g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), &state_));
    ids_.push_back(g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection), &state_));
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      fail("the pipeline did not start");
    }
  }
  ~Offerer() override { close(); }

  std::string offer(const std::string& label) override {
    // The channel has to exist before "create-offer", since webrtcbin writes a data section into
    // the SDP only when a data channel was requested.
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &first_);
    if (first_ == nullptr) {
      fail("no data channel");
    }
    first_wrapped_ = std::make_unique<Channel>(first_, std::string());
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    const GstStructure* reply = wait_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply != nullptr) {
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (offer == nullptr) {
      fail("no offer");
    }
    promise = gst_promise_new();
    // Applying the local description starts ICE gathering. The text returned below comes from the
    // offer made before that, so the candidates found now reach the other side through
    // candidates() instead.
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
    (void)wait_reply(promise);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
  }

  bool set_answer(const std::string& sdp) override {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    // The description takes ownership of `message`, so freeing `answer` releases both.
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
    const bool ok = wait_reply(promise) != nullptr;
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    return ok;
  }

  void add_candidate(const rtc::CandidateInit& candidate) override {
    // A candidate without an index goes to section 0, the only one in an offer that carries
    // nothing but data channels.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint{candidate.sdp_mline_index.value_or(0)},
                          candidate.candidate.c_str());
  }

  std::vector<rtc::CandidateInit> candidates(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_.mutex);
    // The wait's result is ignored on purpose: after a timeout the caller gets whatever candidates
    // have arrived so far.
    state_.changed.wait_for(lock, limit, [&] { return state_.gathered; });
    return state_.candidates;
  }

  bool wait_connected(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_.mutex);
    return state_.changed.wait_for(lock, limit, [&] { return state_.connected; });
  }

  std::unique_ptr<OffererChannel> first_channel(std::chrono::milliseconds limit) override {
    // On a timeout the wrapper stays here, so the call can be repeated. Once the channel has been
    // handed over, or before offer() has run, the answer is null.
    if (!first_wrapped_ || !first_wrapped_->wait_open(limit)) {
      return nullptr;
    }
    first_ = nullptr;
    return std::move(first_wrapped_);
  }

  std::unique_ptr<OffererChannel> open(const std::string& label, std::chrono::milliseconds limit,
                                       const std::string& protocol) override {
    GstStructure* init = nullptr;
    if (!protocol.empty()) {
      init = gst_structure_new("application/data-channel", "protocol", G_TYPE_STRING, protocol.c_str(), nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init, &channel);
    if (init != nullptr) {
      gst_structure_free(init);
    }
    if (channel == nullptr) {
      return nullptr;
    }
    auto wrapped = std::make_unique<Channel>(channel, protocol);
    // On failure `wrapped` goes out of scope, which disconnects its handlers and drops the
    // reference.
    if (!wrapped->wait_open(limit)) {
      return nullptr;
    }
    return wrapped;
  }

  // Can run twice, by an explicit call and again from the destructor: the null `pipeline_` makes
  // the second a no-op. No other method that uses `webrtc_` may be called afterwards.
  void close() override {
    if (pipeline_ == nullptr) {
      return;
    }
    for (gulong id : ids_) {
      g_signal_handler_disconnect(webrtc_, id);
    }
    first_wrapped_.reset();
    flush_sctp_senders(pipeline_);
    // GStreamer requires an element to be in the NULL state before its last reference goes, so
    // this precedes the unref, which also frees the webrtcbin.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* first_ = nullptr;
  std::unique_ptr<Channel> first_wrapped_;
  OffererState state_;
  std::vector<gulong> ids_;
};

}  // namespace

std::unique_ptr<GstOfferer> GstOfferer::create(OffererOptions options) { return std::make_unique<Offerer>(options); }

std::optional<std::string> browser_exchange(OffererChannel& channel, std::string_view request, std::chrono::milliseconds limit,
                                            const std::function<void(std::span<const std::uint8_t>)>& on_payload,
                                            bool keep_to_credit) {
  // Turning `keep_to_credit` off only lifts the sending limit; credit messages are still
  // recognised by the channel's protocol when the answer is read.
  const bool credit = keep_to_credit && channel.protocol() == kCreditProtocol;
  std::uint64_t granted = 0;
  std::uint64_t spent = 0;
  // What the host answered while the request still waited for credit.
  std::deque<std::vector<std::uint8_t>> early;
  // Messages set aside during sending come first, which keeps the answer in arrival order. `limit`
  // applies to each receive, not to the whole exchange.
  const auto next = [&]() -> std::optional<std::vector<std::uint8_t>> {
    if (!early.empty()) {
      std::vector<std::uint8_t> m = std::move(early.front());
      early.pop_front();
      return m;
    }
    return channel.recv(limit);
  };
  // Sends `m` once the host has granted room for it.
  const auto send = [&](std::span<const std::uint8_t> m) {
    // Under credit `spent` never exceeds `granted`, so the unsigned difference cannot wrap. A
    // message costs its size, type byte included, plus kMessageOverhead, and grants add up: the
    // loop keeps reading until their sum covers it.
    while (credit && granted - spent < m.size() + kMessageOverhead) {
      std::optional<std::vector<std::uint8_t>> got = channel.recv(limit);
      if (!got || got->empty()) {
        return false;
      }
      if ((*got)[0] != kCreditType) {
        early.push_back(std::move(*got));
        continue;
      }
      Result<std::uint64_t> grant = parse_credit(*got);
      if (!grant) {
        return false;
      }
      granted += *grant;
    }
    spent += m.size() + kMessageOverhead;
    return channel.send(m);
  };
  constexpr std::size_t kPayload = 16383;
  std::vector<std::uint8_t> message;
  // Each message is a type byte of 1 and up to 16,383 payload bytes, 16,384 in all. A 40,000-byte
  // request goes out as payloads of 16,383, 16,383 and 7,234; an empty one sends just the end
  // marker.
  for (std::size_t at = 0; at < request.size(); at += kPayload) {
    const std::string_view part = request.substr(at, kPayload);
    message.assign(1, 1);
    message.insert(message.end(), part.begin(), part.end());
    if (!send(message)) {
      return std::nullopt;
    }
  }
  const std::uint8_t end = 2;
  // The end marker needs credit too, so it can wait for a grant even after all the payload has
  // gone.
  if (!send(std::span<const std::uint8_t>(&end, 1))) {
    return std::nullopt;
  }
  std::string response;
  for (;;) {
    std::optional<std::vector<std::uint8_t>> m = next();
    if (!m || m->empty()) {
      return std::nullopt;
    }
    if ((*m)[0] == kCreditType && channel.protocol() == kCreditProtocol) {
      // The amount is dropped because nothing is left to send; parsing only checks that the
      // message is well formed.
      if (!parse_credit(*m)) {
        return std::nullopt;
      }
      continue;
    }
    if ((*m)[0] == 2) {
      // With `on_payload` set this is an empty string, still distinct from the nullopt that means
      // failure.
      return response;
    }
    if (on_payload) {
      on_payload(std::span<const std::uint8_t>(*m).subspan(1));
    } else {
      response.append(m->begin() + 1, m->end());
    }
  }
}

}  // namespace velnar::node::transport::webrtc::testing
