/*
 * Runs WebRTC data-channel calls on GStreamer's webrtcbin, one pipeline for each peer connection.
 * GstLibrary builds and starts the pipeline, GstPeer turns the offer, answer and candidates into
 * webrtcbin signals, and GstChannel sends and receives messages. Signals arrive on GStreamer
 * threads and touch only reference-counted shared state, which wakes the waiting coroutines; no
 * lock is held over a co_await. A call needs the remote offer first, then create_answer and
 * set_local_answer, and remote candidates can be placed only once the offer is known. Steps that
 * may block, starting and tearing down, run on the blocking pool.
 */
#include "node/shared/integrations/transport/webrtc/gst_rtc.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/webrtc/framing.hpp"
#include "node/shared/integrations/transport/webrtc/gst_pipeline.hpp"
#include "node/shared/integrations/transport/webrtc/ice.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport::webrtc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velnar_node::transport::webrtc";

// send waits while more than this is buffered, and goes on once the buffer has
// fallen under the low mark (webrtcbin's buffered-amount-low signal).
constexpr std::uint64_t kSendHigh = std::uint64_t{1} << 20;
// The low mark only decides when webrtcbin signals. The loop in send compares with the high mark
// alone, so its timed re-check can let a sender go on at, say, 900 KiB, before the signal has
// come.
constexpr std::uint64_t kSendLow = std::uint64_t{256} << 10;

// What webrtcbin builds inside itself for a data-channel call.
constexpr const char* kElements[] = {"webrtcbin", "rtpbin",      "nicesrc", "nicesink", "dtlssrtpenc",
                                     "dtlssrtpdec", "srtpenc", "srtpdec", "sctpenc",  "sctpdec"};

// Goes up when create has filled a pipeline and down at the end of tear_down, so a pipeline still
// waiting on the blocking pool counts as live.
std::atomic<std::size_t> g_live_pipelines{0};
// Lowered by a weak reference when the object itself dies, not when its pipeline is released. A
// leaked reference to a webrtcbin therefore keeps this count up while g_live_pipelines falls.
std::atomic<std::size_t> g_live_webrtcbins{0};
std::atomic<std::uint64_t> g_pipeline_ids{0};
// The largest payload total seen in one channel's queue, over all channels since the last reset;
// the per-message overhead is not in it.
std::atomic<std::size_t> g_queue_peak{0};

// A queued message is charged this much beyond its bytes against the queue's
// limit, for what even an empty one holds; a browser's credit counts it too.
constexpr std::size_t kQueuedOverhead = kMessageOverhead;

// Starts GStreamer once for the process. The outcome is kept, so a failed start is not tried again
// and each later call gets the same text. Callers on other threads wait in call_once until the
// first has finished.
std::optional<std::string> init_gstreamer() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    // gst_init_check reports a failure, where gst_init would end the process.
    if (gst_init_check(nullptr, nullptr, &error) == FALSE) {
      failure = std::string("GStreamer did not start: ") + (error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
  });
  return failure;
}

// Names the first element of the list that the registry lacks, so a missing plugin is told at once
// and not as a failure in the middle of a call. The factory found is a reference of our own and is
// given back.
std::optional<std::string> missing_element() {
  for (const char* name : kElements) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      return std::string("the GStreamer element ") + name + " is missing";
    }
    gst_object_unref(factory);
  }
  return std::nullopt;
}

// Takes ownership of `error`, which may be null, and copies its text before freeing it. Trailing
// full stops and newlines are cut because the text is put inside a longer sentence: "not
// writable.\n" becomes "not writable".
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  g_clear_error(&error);
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

// Connects `callback` with a reference to `shared` as its data. GLib holds the
// closure for the length of every emission and drops the reference only when
// the handler is disconnected and no emission runs, so a callback running on a
// GStreamer thread while its owner disconnects still finds its state alive.
template <typename Shared>
gulong connect_shared(gpointer instance, const char* signal, GCallback callback, std::shared_ptr<Shared> shared) {
  // A C callback carries one raw pointer, which cannot count references, so a shared_ptr on the
  // heap is passed. The closure's destroy function deletes it, and that drops the reference.
  auto* box = new std::shared_ptr<Shared>(std::move(shared));
  return g_signal_connect_data(
      instance, signal, callback, box,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); }, GConnectFlags(0));
}

template <typename Shared>
Shared& shared_of(gpointer data) {
  // Borrows from the box that the closure owns, so the result is good only while the callback
  // runs.
  return **static_cast<std::shared_ptr<Shared>*>(data);
}

// The check for a live handler avoids GLib's warning about an unknown id. Clearing the list makes
// a second call do nothing. The instance itself must still be alive.
void disconnect_all(gpointer instance, std::vector<gulong>& handlers) {
  for (gulong id : handlers) {
    if (g_signal_handler_is_connected(instance, id) != FALSE) {
      g_signal_handler_disconnect(instance, id);
    }
  }
  handlers.clear();
}

// ---------------------------------------------------------------------------
// Promises: webrtcbin answers on its own thread; the waiting task is woken
// through a Notify and gives up after the limit.

struct PromiseState {
  // Guards `done` and `reply`, which the GStreamer thread writes and the waiting task reads.
  std::mutex mutex;
  bool done = false;
  GstStructure* reply = nullptr;
  runtime::Notify ready;
  // Frees a reply that nobody took, such as one that came just after wait had given up.
  ~PromiseState() {
    if (reply != nullptr) {
      gst_structure_free(reply);
    }
  }
};

// Runs on every change of the promise, an interruption by ~Promise included, and then counts as
// done with no reply. gst_promise_wait does not block here, since the promise has already left the
// pending state.
void on_promise_changed(GstPromise* promise, gpointer data) {
  PromiseState& state = shared_of<PromiseState>(data);
  const GstPromiseResult result = gst_promise_wait(promise);
  const GstStructure* reply = result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
  {
    std::lock_guard lock(state.mutex);
    state.done = true;
    // The promise owns its reply and may free it as soon as this returns, so the waiting task gets
    // a copy.
    state.reply = reply != nullptr ? gst_structure_copy(reply) : nullptr;
  }
  state.ready.notify_one();
}

// Owns one GstPromise and shares its state with the callback, so the state outlives whichever side
// finishes first. Made for a single request: get() is handed to a webrtcbin signal, then wait() is
// called once.
class Promise {
 public:
  Promise() : state_(std::make_shared<PromiseState>()) {
    auto* box = new std::shared_ptr<PromiseState>(state_);
    promise_ = gst_promise_new_with_change_func(on_promise_changed, box,
                                                [](gpointer data) { delete static_cast<std::shared_ptr<PromiseState>*>(data); });
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() {
    // A promise given up on is interrupted: a late reply is then dropped by GStreamer.
    gst_promise_interrupt(promise_);
    gst_promise_unref(promise_);
  }

  GstPromise* get() const { return promise_; }

  // The reply (a copy owned by the caller; null for an empty reply), or the error text.
  Task<tl::expected<GstStructure*, std::string>> wait(std::chrono::milliseconds limit, std::string_view what) {
    using namespace asio::experimental::awaitable_operators;
    // The wait races the notification against the timer, and the one that loses is cancelled.
    // as_tuple turns the timer's cancellation into a value where it would otherwise be thrown.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto ready = state_->ready.notified();
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(ready) || std::move(expired));
    std::lock_guard lock(state_->mutex);
    // `done` decides, not which of the two woke first, so a reply that lands together with the
    // time limit is still taken.
    if (!state_->done) {
      co_return tl::unexpected(std::string("webrtcbin did not answer ") + std::string(what) + " in time");
    }
    // Taking the pointer out leaves null behind, so ~PromiseState does not free what the caller
    // now owns.
    GstStructure* reply = std::exchange(state_->reply, nullptr);
    // webrtcbin reports a refusal as a reply with an "error" field, not as a broken promise. The
    // GError read from it is a copy, which is why the structure can be freed before take_error
    // uses it.
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      gst_structure_free(reply);
      co_return tl::unexpected(take_error(error, std::string(what) + " failed"));
    }
    co_return reply;
  }

 private:
  std::shared_ptr<PromiseState> state_;
  GstPromise* promise_;
};

// ---------------------------------------------------------------------------
// SDP and candidates.

bool is_wildcard(const rtc::SocketAddress& address) { return address.ip == "0.0.0.0" || address.ip == "::"; }

// The "a=mid:" of each media section, in order.
std::vector<std::optional<std::string>> media_mids(const GstSDPMessage* sdp) {
  // A section without a mid still gets an entry, so that a position here equals the media line
  // index. Sections with mid "0", none and "data" give "0", nullopt, "data", and "data" is found
  // at 2.
  std::vector<std::optional<std::string>> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.push_back(mid != nullptr ? std::optional<std::string>(mid) : std::nullopt);
  }
  return mids;
}

// Looks only at line starts, so "m=" inside another line does not count. Stepping past each '\n'
// handles lines ending in "\r\n" as well.
bool has_media_line(std::string_view sdp) {
  for (std::size_t at = 0; at < sdp.size();) {
    if (sdp.substr(at, 2) == "m=") {
      return true;
    }
    const std::size_t next = sdp.find('\n', at);
    if (next == std::string_view::npos) {
      break;
    }
    at = next + 1;
  }
  return false;
}

// Splits at single spaces into views of `text`, which must outlive them. "a b" gives two fields;
// "a  b" and a leading space give an empty list, which candidate_fault then refuses for its field
// count. One space at the very end is let pass.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end == at) {
      return {};  // two spaces in a row
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The length cap bounds the digits, not the value: with 5 allowed, "70000" passes, which is why
// the port is also compared with 65535.
bool all_digits(std::string_view s, std::size_t max_len) {
  return !s.empty() && s.size() <= max_len &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_token(std::string_view s) {
  // Visible characters without the separators that would break the line.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a byte above 0x7f would be negative; the cast makes the range test
    // refuse it. Spaces, line ends and other control characters fail too.
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// 1 to 32 letters, digits, '+' or '/'. The cast matters because isalnum is undefined for negative
// values.
bool is_ice_chars(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
  });
}

// Checks the text against the candidate-attribute grammar: "candidate:"
// foundation, component, transport, priority, address, port, "typ", type, then
// name/value pairs. webrtcbin takes any text and reads a wrong one as the end of
// candidates, so what does not parse is refused here.
std::optional<std::string> candidate_fault(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  // The text may come as a whole attribute line or without its "a=".
  if (text.rfind("a=", 0) == 0) {
    text.remove_prefix(2);
  }
  // An empty text, which in trickle ICE can mean the end of candidates, is refused here as well,
  // having no prefix.
  if (text.rfind(kPrefix, 0) != 0) {
    return "the candidate does not begin with \"candidate:\"";
  }
  const std::vector<std::string_view> f = split_spaces(text.substr(kPrefix.size()));
  // Eight fields are fixed and the rest come in pairs: 8 or 12 fields pass, 9 leaves a name
  // without its value. This check also makes the fixed indexes below valid.
  if (f.size() < 8 || (f.size() - 8) % 2 != 0) {
    return "the candidate has the wrong number of fields";
  }
  std::uint32_t port = 0;
  const bool port_ok = all_digits(f[5], 5) && std::from_chars(f[5].data(), f[5].data() + f[5].size(), port).ec == std::errc() &&
                       port <= 65535;
  // The address is checked only as a token, so a host name passes as well as a numeric address.
  // The type after "typ" is not compared with the known ones either.
  if (!is_ice_chars(f[0]) || !all_digits(f[1], 5) || !is_token(f[2]) || !all_digits(f[3], 10) || !is_token(f[4]) ||
      !port_ok || f[6] != "typ" || !is_token(f[7])) {
    return "the candidate does not parse";
  }
  for (std::size_t i = 8; i < f.size(); ++i) {
    if (!is_token(f[i])) {
      return "the candidate does not parse";
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Data channels.

struct ChannelShared {
  explicit ChannelShared(std::size_t limit_) : limit(limit_) {}
  // Compared with `charged`, which counts overhead, so many tiny messages reach it although their
  // own bytes are few.
  const std::size_t limit;
  std::mutex mutex;
  std::deque<ChannelEvent> events;
  std::size_t queued = 0;   // the messages' bytes
  std::size_t charged = 0;  // and their overhead, held to the limit
  bool ended = false;  // the close event is queued; nothing is added after it
  // Why the channel broke; stays empty after an orderly close. send reports this text in
  // preference to the plain "closed" one.
  std::optional<std::string> failure;
  // Moves on for a new message, for the end and for the buffered-amount-low signal. Both
  // next_event and send wait on it, so each must look at the state again after waking.
  runtime::EventCount changed;
  // The call's and the host's budgets; set once, before the first message.
  std::unique_ptr<ReceiveBudget::Share> share;

  // Under mutex.
  void end_locked() {
    // The flag keeps the Close event single and last, however many of on-close, on-error and a
    // failure arrive.
    if (!ended) {
      ended = true;
      events.push_back(ChannelEvent{ChannelEvent::Kind::Close, {}, true});
    }
  }
  // Under mutex: drops what is queued and ends with `why`.
  void fail_locked(std::string why) {
    // Queued messages are lost here, unlike in close(), and the reader next sees only the Close
    // event. The budget share is not touched: push gives the bytes back itself, before `charged`
    // is set to zero.
    failure = std::move(why);
    events.clear();
    queued = 0;
    charged = 0;
    end_locked();
  }
  // Runs on a GStreamer thread and never waits for room. The message is queued, dropped because
  // the channel has ended, or fails the channel; the wake after the lock is released tells the
  // reader of the last as well as the first.
  void push(std::vector<std::uint8_t> data, bool binary) {
    const std::size_t charge = data.size() + kQueuedOverhead;
    // Charged before the channel's lock: a charge may fail other channels,
    // each under its own lock.
    const bool budgeted = share == nullptr || share->charge(charge);
    {
      std::lock_guard lock(mutex);
      if (ended) {
        // The message is dropped, so what was charged for it a moment ago is given back.
        if (budgeted && share) {
          share->release(charge);
        }
        return;
      }
      if (!budgeted) {
        fail_locked("the call's or the host's received channel bytes passed their budget");
      } else if (charged + charge > limit) {
        // A sender that does not keep to its credit (or takes none) is not
        // held back here: past the limit the channel fails.
        if (share) {
          // Gives back this message and everything still queued. With a limit of 1,000 and 900
          // charged, a charge of 100 still fits, while 101 fails the channel and releases 1,001.
          share->release(charged + charge);
        }
        fail_locked("the data channel's receive queue passed " + std::to_string(limit) + " bytes");
      } else {
        charged += charge;
        queued += data.size();
        // Raises the shared peak without a lock. A failed exchange loads the current value into
        // `peak`, so the loop ends once this queue is no longer the larger one.
        std::size_t peak = g_queue_peak.load(std::memory_order_relaxed);
        while (queued > peak && !g_queue_peak.compare_exchange_weak(peak, queued, std::memory_order_relaxed)) {
        }
        events.push_back(ChannelEvent{ChannelEvent::Kind::Message, std::move(data), binary});
      }
    }
    changed.notify_all();
  }
  // Failed by the budget to make room for another channel.
  void evict() {
    {
      std::lock_guard lock(mutex);
      // A channel that has ended keeps its first outcome and the events it still holds.
      if (ended) {
        return;
      }
      fail_locked("the call's or the host's received channel bytes passed their budget");
    }
    changed.notify_all();
  }
  void close(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      // The first failure stands, so an on-close after an error does not hide the reason. Messages
      // queued before the close stay in front of the Close event and can still be read.
      if (error && !failure) {
        failure = std::move(error);
      }
      end_locked();
    }
    changed.notify_all();
  }
};

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  // With null `bytes` both p and size stay zero, which makes an empty message.
  const auto* p = bytes != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  // An exception must not unwind through GLib's C frames, so a failed allocation becomes the end
  // of this channel.
  try {
    shared_of<ChannelShared>(data).push(std::vector<std::uint8_t>(p, p + size), true);
  } catch (const std::exception&) {
    shared_of<ChannelShared>(data).close("out of memory");
  }
}

// Text messages go into the same queue with `binary` false. The text is a C string, so it is
// measured up to its first zero byte.
void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  const std::string_view s = text != nullptr ? std::string_view(text) : std::string_view();
  try {
    shared_of<ChannelShared>(data).push(std::vector<std::uint8_t>(s.begin(), s.end()), false);
  } catch (const std::exception&) {
    shared_of<ChannelShared>(data).close("out of memory");
  }
}

// An orderly close carries no error text, so the reader gets what is queued and then the Close
// event.
void on_channel_close(GstWebRTCDataChannel*, gpointer data) { shared_of<ChannelShared>(data).close(std::nullopt); }

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
  // The error belongs to the signal's emitter, so only its text is copied and nothing is freed.
  const std::string text = error != nullptr && error->message != nullptr ? error->message : "data channel error";
  shared_of<ChannelShared>(data).close(text);
}

void on_channel_low(GstWebRTCDataChannel*, gpointer data) {
  ChannelShared& shared = shared_of<ChannelShared>(data);
  {
    // Taken so that the wake cannot fall between a sender's check and its wait.
    std::lock_guard lock(shared.mutex);
  }
  shared.changed.notify_all();
}

// Joins a GStreamer channel to coroutines. The callbacks share only ChannelShared, never this
// object, so it can be destroyed while one of them still runs. Its own reference to the GStreamer
// channel keeps channel_ valid until then.
class GstChannel final : public DataChannel {
 public:
  // Takes a reference to `channel`; called inside on-data-channel, on the
  // GStreamer thread, so that no message arrives before its handler.
  GstChannel(GstWebRTCDataChannel* channel, std::size_t queue_limit, ReceiveBudget::Call* budget)
      : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))),
        shared_(std::make_shared<ChannelShared>(queue_limit)) {
    if (budget != nullptr) {
      // Weak: the budget outlives the channel's state only as a bystander.
      shared_->share = budget->join([weak = std::weak_ptr<ChannelShared>(shared_)] {
        if (auto shared = weak.lock()) {
          shared->evict();
        }
      });
    }
    // g_object_get returns a newly allocated string, which is copied and freed. A missing label
    // stays nullopt, apart from an empty one.
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    if (label != nullptr) {
      label_ = label;
      g_free(label);
    }
    gchar* protocol = nullptr;
    g_object_get(channel_, "protocol", &protocol, nullptr);
    if (protocol != nullptr) {
      protocol_ = protocol;
      g_free(protocol);
    }
    g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(kSendLow), nullptr);
    handlers_.push_back(connect_shared(channel_, "on-message-data", G_CALLBACK(on_channel_data), shared_));
    handlers_.push_back(connect_shared(channel_, "on-message-string", G_CALLBACK(on_channel_string), shared_));
    handlers_.push_back(connect_shared(channel_, "on-close", G_CALLBACK(on_channel_close), shared_));
    handlers_.push_back(connect_shared(channel_, "on-error", G_CALLBACK(on_channel_error), shared_));
    handlers_.push_back(connect_shared(channel_, "on-buffered-amount-low", G_CALLBACK(on_channel_low), shared_));
    // The channel may have closed before on-close was connected, and then no signal would ever end
    // next_event. Should the signal come as well, the second close changes nothing.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
      shared_->close(std::nullopt);
    }
  }
  GstChannel(const GstChannel&) = delete;
  GstChannel& operator=(const GstChannel&) = delete;
  ~GstChannel() override {
    // Handlers go first, because their ids mean something only on a live instance.
    disconnect_all(channel_, handlers_);
    g_object_unref(channel_);
  }

  std::optional<std::string> label() const override { return label_; }
  std::string protocol() const override { return protocol_; }

  // Waits until at most 1 MiB is buffered, then hands over the whole message, so the buffer may
  // pass the mark by one message. The caller's bytes must stay valid until this completes, since
  // they are copied only after the wait. An end or a failure during the wait is seen on the next
  // turn of the loop.
  Task<tl::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->failure) {
          co_return tl::unexpected(*shared_->failure);
        }
        if (shared_->ended) {
          co_return tl::unexpected(std::string("the data channel is closed"));
        }
        // The epoch is read before the buffered amount: a low signal after this
        // point wakes the wait below.
        seen = shared_->changed.epoch();
      }
      guint64 buffered = 0;
      // Read with the mutex released: the channel's callbacks take that same mutex on GStreamer
      // threads.
      g_object_get(channel_, "buffered-amount", &buffered, nullptr);
      if (buffered <= kSendHigh) {
        break;
      }
      // The timer only re-reads the amount, should a signal ever be missed.
      asio::steady_timer poll(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      auto woken = shared_->changed.wait_past(seen);
      auto polled = poll.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await (std::move(woken) || std::move(polled));
    }
    // g_bytes_new copies the message, so GStreamer may go on using it after the caller's buffer is
    // gone. The unref below drops only our own reference.
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
    g_bytes_unref(bytes);
    if (sent == FALSE) {
      co_return tl::unexpected(take_error(error, "the data channel refused the message"));
    }
    co_return tl::expected<void, std::string>();
  }

  // Hands out events in order. Queued events come before the check for the end, so the reader gets
  // the remaining messages, then one Close event, then nullopt on every later call.
  Task<std::optional<ChannelEvent>> next_event() override {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->events.empty()) {
          ChannelEvent event = std::move(shared_->events.front());
          shared_->events.pop_front();
          shared_->queued -= std::min(shared_->queued, event.data.size());
          // A Close event has no data and was never charged, but it is last in the queue, so
          // `charged` is already 0 and the minimum releases nothing. For a message this gives back
          // just what push charged.
          const std::size_t back = std::min(shared_->charged, event.data.size() + kQueuedOverhead);
          shared_->charged -= back;
          if (shared_->share) {
            shared_->share->release(back);
          }
          co_return event;
        }
        if (shared_->ended) {
          co_return std::nullopt;
        }
        // Read under the lock, so a push right after the unlock has already moved the epoch and
        // the wait below returns at once.
        seen = shared_->changed.epoch();
      }
      co_await shared_->changed.wait_past(seen);
    }
  }

  Task<tl::expected<void, std::string>> close() override {
    // Only asks for the close. The end reaches next_event through the on-close signal, after the
    // messages that were queued before it.
    gst_webrtc_data_channel_close(channel_);
    co_return tl::expected<void, std::string>();
  }

 private:
  GstWebRTCDataChannel* const channel_;
  const std::shared_ptr<ChannelShared> shared_;
  std::vector<gulong> handlers_;
  std::optional<std::string> label_;
  std::string protocol_;
};

// ---------------------------------------------------------------------------
// The peer connection.

struct PeerShared {
  PeerShared(std::shared_ptr<rtc::Events> events_, std::size_t queue_limit_,
             std::shared_ptr<ReceiveBudget::Call> budget_)
      : events(std::move(events_)), queue_limit(queue_limit_), budget(std::move(budget_)) {}
  const std::shared_ptr<rtc::Events> events;
  const std::size_t queue_limit;
  const std::shared_ptr<ReceiveBudget::Call> budget;
  // Guards local_mids and failed. The other members are const and are read without it.
  std::mutex mutex;
  // Filled by set_local_answer, so that local candidates can name their section by mid as well as
  // by index.
  std::vector<std::optional<std::string>> local_mids;
  // Set by the first pipeline error. Later ones are then neither logged nor reported.
  bool failed = false;
};

rtc::PeerState peer_state(GstWebRTCPeerConnectionState state) {
  // Without a default label a compiler can warn when the enum grows; a value not listed ends as
  // Unspecified.
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return rtc::PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return rtc::PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return rtc::PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return rtc::PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return rtc::PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return rtc::PeerState::Closed;
  }
  return rtc::PeerState::Unspecified;
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  PeerShared& shared = shared_of<PeerShared>(data);
  std::string_view text = candidate != nullptr ? std::string_view(candidate) : std::string_view();
  // Candidates are passed on without the attribute prefix, starting at "candidate:".
  if (text.rfind("a=", 0) == 0) {
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return;  // the end of candidates comes as the gathering state
  }
  try {
    rtc::CandidateInit init;
    init.candidate = std::string(text);
    // Clamped to what 16 bits hold, where a plain cast would wrap: 65,536 would become 0 and name
    // the wrong section.
    init.sdp_mline_index = static_cast<std::uint16_t>(std::min<guint>(mline, 65535));
    {
      std::lock_guard lock(shared.mutex);
      // An index past the known sections leaves sdp_mid unset, and the candidate goes out with its
      // index alone.
      if (mline < shared.local_mids.size()) {
        init.sdp_mid = shared.local_mids[mline];
      }
    }
    // Called after the lock is released, so the receiver may call back into the peer without
    // meeting a held mutex.
    shared.events->on_ice_candidate(std::move(init));
  } catch (const std::exception&) {
    // A candidate that cannot be passed on is dropped.
  }
}

void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  // A notify signal carries no value, so the state is read anew. Two quick changes may thus both
  // report the later state.
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  rtc::GatheringState s = rtc::GatheringState::New;
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) {
    s = rtc::GatheringState::Gathering;
  } else if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    s = rtc::GatheringState::Complete;
  }
  try {
    shared_of<PeerShared>(data).events->on_ice_gathering_state_change(s);
  } catch (const std::exception&) {
  }
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // As with gathering, this is the state at the time of reading, not necessarily the one that
  // raised the signal.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  try {
    shared_of<PeerShared>(data).events->on_connection_state_change(peer_state(state));
  } catch (const std::exception&) {
  }
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  PeerShared& shared = shared_of<PeerShared>(data);
  try {
    // The wrapper is complete, with its handlers connected, before the receiver sees it. If the
    // receiver throws, the wrapper is destroyed and its handlers go with it. The budget pointer is
    // only borrowed; PeerShared owns it.
    auto wrapped = std::make_unique<GstChannel>(channel, shared.queue_limit, shared.budget.get());
    shared.events->on_data_channel(std::move(wrapped));
  } catch (const std::exception&) {
  }
}

// Runs on the thread that posts: a pipeline ERROR is the failed state.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    const std::string text = take_error(error, "pipeline error");
    PeerShared& shared = shared_of<PeerShared>(data);
    bool first = false;
    {
      // Errors can be posted from several threads at once, and the exchange under the lock lets
      // exactly one of them report Failed.
      std::lock_guard lock(shared.mutex);
      first = !std::exchange(shared.failed, true);
    }
    if (first) {
      log::debug(kTarget, "đường ống WebRTC báo lỗi", {{"error", text}});
      try {
        shared.events->on_connection_state_change(rtc::PeerState::Failed);
      } catch (const std::exception&) {
      }
    }
  }
  // Nobody pops this bus: every message is dropped here. A dropped message is
  // the handler's to release; each one holds its source element.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// Sets the pipeline to NULL and releases it; blocking, so run on the blocking pool.
void tear_down(GstElement* pipeline) {
  // The order matters: setting the state to NULL waits for the streaming threads, and a sender
  // still waiting for room would hold it up. Nothing may use the webrtcbin pointer after the
  // pipeline is released here.
  flush_sctp_senders(pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  g_live_pipelines.fetch_sub(1);
}

constexpr std::string_view kClosed = "the peer connection is closed";

// One call's peer connection. A null pipeline_ means closed, and each operation checks that first,
// because webrtc_ dangles from then on. The caller runs the steps one after another; nothing here
// guards pipeline_ or offer_mids_ against use from two threads.
class GstPeer final : public rtc::PeerConnection {
 public:
  GstPeer(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<PeerShared> shared, GstOptions options)
      : pipeline_(pipeline), webrtc_(webrtc), shared_(std::move(shared)), options_(options) {}
  GstPeer(const GstPeer&) = delete;
  GstPeer& operator=(const GstPeer&) = delete;
  ~GstPeer() override {
    // After close() the pipeline is already gone and nothing is left to do.
    if (pipeline_ != nullptr) {
      detach();
      // Released without close: the pipeline goes down on the blocking pool,
      // never on the caller's thread.
      GstElement* pipeline = std::exchange(pipeline_, nullptr);
      runtime::post_blocking([pipeline] { tear_down(pipeline); });
    }
  }

  // Must run before the pipeline starts, or early states and candidates would go unseen. Each
  // handler and the bus get their own reference to shared_, so none of them depends on this
  // object's life.
  void connect_handlers() {
    handlers_.push_back(connect_shared(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), shared_));
    handlers_.push_back(connect_shared(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), shared_));
    handlers_.push_back(connect_shared(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), shared_));
    handlers_.push_back(connect_shared(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), shared_));
    GstBus* bus = gst_element_get_bus(pipeline_);
    auto* box = new std::shared_ptr<PeerShared>(shared_);
    gst_bus_set_sync_handler(bus, on_bus_message, box,
                             [](gpointer data) { delete static_cast<std::shared_ptr<PeerShared>*>(data); });
    gst_object_unref(bus);
  }

  // Disconnects every handler; nothing reaches the events after this returns,
  // but a callback already running may still finish with its own reference.
  void detach() {
    // Needs a live pipeline, since it uses webrtc_ and the bus, so callers run it before they give
    // the pipeline away. Replacing the bus handler with null also frees the box that held its
    // reference.
    disconnect_all(webrtc_, handlers_);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }

  // The flag in OfferError is true where the offer's text is at fault and false where the
  // connection is closed or webrtcbin gave an error or no answer in time.
  Task<tl::expected<void, OfferError>> set_remote_offer(std::string sdp) override {
    if (pipeline_ == nullptr) {
      co_return tl::unexpected(OfferError{false, std::string(kClosed)});
    }
    // GStreamer's reader takes almost any text and webrtcbin an offer without media.
    if (sdp.rfind("v=0", 0) != 0) {
      co_return tl::unexpected(OfferError{true, "the offer is not SDP text"});
    }
    if (!has_media_line(sdp)) {
      co_return tl::unexpected(OfferError{true, "the offer has no media section"});
    }
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
      gst_sdp_message_free(message);
      co_return tl::unexpected(OfferError{true, "the offer does not parse as SDP"});
    }
    // Read out before the message is handed over. add_ice_candidate needs this list to find
    // sections, so it refuses every candidate until an offer has been parsed.
    offer_mids_ = media_mids(message);
    // The description takes the message.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
    // Made before the signal is emitted, since webrtcbin may answer from its own thread at any
    // time after that. On every way out the destructor interrupts and releases it.
    Promise promise;
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise.get());
    gst_webrtc_session_description_free(offer);
    tl::expected<GstStructure*, std::string> reply = co_await promise.wait(options_.promise_limit, "the offer");
    if (!reply) {
      co_return tl::unexpected(OfferError{false, reply.error()});
    }
    // An accepted offer may come back with no reply or with an empty structure, which is ours to
    // free.
    if (*reply != nullptr) {
      gst_structure_free(*reply);
    }
    co_return tl::expected<void, OfferError>();
  }

  // Needs an accepted offer. Only makes the text; nothing takes effect until it is passed to
  // set_local_answer.
  Task<tl::expected<std::string, std::string>> create_answer() override {
    if (pipeline_ == nullptr) {
      co_return tl::unexpected(std::string(kClosed));
    }
    Promise promise;
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise.get());
    tl::expected<GstStructure*, std::string> reply = co_await promise.wait(options_.promise_limit, "the answer");
    if (!reply) {
      co_return tl::unexpected(reply.error());
    }
    GstWebRTCSessionDescription* answer = nullptr;
    if (*reply != nullptr) {
      // The description read here is a copy, so the reply is freed first and the description
      // separately, after its text has been made.
      gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
      gst_structure_free(*reply);
    }
    if (answer == nullptr) {
      co_return tl::unexpected(std::string("webrtcbin made no answer"));
    }
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    gst_webrtc_session_description_free(answer);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    co_return out;
  }

  // Applies the answer, on which webrtcbin starts gathering local candidates. The caller may have
  // edited the text, so it is parsed again here.
  Task<tl::expected<void, std::string>> set_local_answer(std::string sdp) override {
    if (pipeline_ == nullptr) {
      co_return tl::unexpected(std::string(kClosed));
    }
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message) != GST_SDP_OK) {
      gst_sdp_message_free(message);
      co_return tl::unexpected(std::string("the answer does not parse as SDP"));
    }
    {
      // Stored before the signal is emitted: candidates can arrive on another thread while
      // webrtcbin is still answering, and they would find no mids otherwise.
      std::lock_guard lock(shared_->mutex);
      shared_->local_mids = media_mids(message);
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    Promise promise;
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise.get());
    gst_webrtc_session_description_free(answer);
    tl::expected<GstStructure*, std::string> reply = co_await promise.wait(options_.promise_limit, "the local answer");
    if (!reply) {
      co_return tl::unexpected(reply.error());
    }
    if (*reply != nullptr) {
      gst_structure_free(*reply);
    }
    co_return tl::expected<void, std::string>();
  }

  // Success means that the candidate was well formed and handed over. The signal returns nothing,
  // so whether webrtcbin can use it is not known here.
  Task<tl::expected<void, std::string>> add_ice_candidate(rtc::CandidateInit candidate) override {
    if (pipeline_ == nullptr) {
      co_return tl::unexpected(std::string(kClosed));
    }
    if (std::optional<std::string> fault = candidate_fault(candidate.candidate)) {
      co_return tl::unexpected(std::move(*fault));
    }
    guint index = 0;
    // An index is preferred to a mid when both are given. With the mids "0" and "data", index 1
    // passes and 2 is refused, while mid "data" alone becomes index 1.
    if (candidate.sdp_mline_index) {
      index = *candidate.sdp_mline_index;
      if (index >= offer_mids_.size()) {
        co_return tl::unexpected("the offer has no media section " + std::to_string(index));
      }
    } else {
      // webrtcbin needs the index; a candidate naming its section by mid alone gets it from the offer.
      const auto found =
          candidate.sdp_mid ? std::find(offer_mids_.begin(), offer_mids_.end(), candidate.sdp_mid) : offer_mids_.end();
      // A candidate with neither index nor mid goes straight to the end of the list. Searching for
      // nullopt would match the first section that has no mid.
      if (found == offer_mids_.end()) {
        co_return tl::unexpected(std::string("the candidate names no media section of the offer"));
      }
      index = static_cast<guint>(found - offer_mids_.begin());
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", index, candidate.candidate.c_str());
    co_return tl::expected<void, std::string>();
  }

  // May be called again: with no pipeline left it succeeds at once. It returns only after the
  // teardown has finished on the blocking pool.
  Task<tl::expected<void, std::string>> close() override {
    if (pipeline_ == nullptr) {
      co_return tl::expected<void, std::string>();
    }
    detach();
    // Cleared before the wait, so a second close or the destructor running meanwhile does not tear
    // the same pipeline down twice.
    GstElement* pipeline = std::exchange(pipeline_, nullptr);
    co_await runtime::blocking([pipeline] { tear_down(pipeline); });
    co_return tl::expected<void, std::string>();
  }

 private:
  // Owned by this object until close or the destructor hands it to tear_down; null afterwards.
  GstElement* pipeline_;
  GstElement* const webrtc_;  // owned by the pipeline: gone once it is torn down
  const std::shared_ptr<PeerShared> shared_;
  const GstOptions options_;
  std::vector<gulong> handlers_;
  std::vector<std::optional<std::string>> offer_mids_;
};

void set_if_present(gpointer object, const char* property, gboolean value) {
  // Which properties exist depends on the installed GStreamer and libnice, and setting an unknown
  // one makes GLib log a warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(object), property) != nullptr) {
    g_object_set(object, property, value, nullptr);
  }
}

// Makes peer connections. It holds only its options, and what it shares with other instances are
// the process-wide counters and the single start of GStreamer.
class GstLibrary final : public rtc::Library {
 public:
  explicit GstLibrary(GstOptions options) : options_(options) {}

  Task<tl::expected<std::unique_ptr<rtc::PeerConnection>, std::string>> create(
      rtc::PeerConfig config, std::shared_ptr<rtc::Events> events) override {
    if (std::optional<std::string> failure = init_gstreamer()) {
      co_return tl::unexpected(std::move(*failure));
    }
    if (std::optional<std::string> missing = missing_element()) {
      co_return tl::unexpected(std::move(*missing));
    }
    const std::string name = "velnar-call-" + std::to_string(g_pipeline_ids.fetch_add(1));
    GstElement* pipeline = gst_pipeline_new(name.c_str());
    GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (pipeline == nullptr || webrtc == nullptr) {
      // A new element has a floating reference. Sinking it first makes it ours, so the unref then
      // destroys the element properly.
      if (webrtc != nullptr) {
        gst_object_unref(gst_object_ref_sink(webrtc));
      }
      if (pipeline != nullptr) {
        gst_object_unref(pipeline);
      }
      co_return tl::unexpected(std::string("the GStreamer element webrtcbin cannot be made"));
    }
    // The bin takes over the floating reference, so `webrtc` is only borrowed from here on and
    // lives as long as the pipeline keeps it.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_live_pipelines.fetch_add(1);
    g_live_webrtcbins.fetch_add(1);
    // Runs when the object is disposed of, whoever held the last reference.
    g_object_weak_ref(G_OBJECT(webrtc), [](gpointer, GObject*) { g_live_webrtcbins.fetch_sub(1); }, nullptr);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    // webrtcbin takes one STUN server; TURN servers each through add-turn-server.
    if (std::optional<std::string> stun = gst_stun_server(config.ice_servers)) {
      g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);
    }
    for (const std::string& turn : gst_turn_servers(config.ice_servers)) {
      // The signal returns a value, so a place for it must be passed. It is not examined: a TURN
      // server that is refused does not stop the call from being made.
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    }
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      // The wildcard adds nothing: libnice then lists the interfaces itself.
      for (const rtc::SocketAddress& bind : config.binds) {
        // Only the bind's ip is handed to the agent; the call takes no port.
        if (!is_wildcard(bind)) {
          gboolean added = FALSE;
          g_signal_emit_by_name(ice, "add-local-ip-address", bind.ip.c_str(), &added);
        }
      }
      set_if_present(ice, "ice-tcp", FALSE);
      // libnice's UPnP discovery opens SSDP sockets on every interface for each
      // call, and asks the router for port mappings: the host wants neither.
      GObject* agent = nullptr;
      // The agent inside the ICE object is a property that not every version has, and asking for
      // an unknown one would log a warning.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
      }
      if (agent != nullptr) {
        set_if_present(agent, "upnp", options_.upnp ? TRUE : FALSE);
        set_if_present(agent, "ice-tcp", FALSE);
        g_object_unref(agent);
      }
      gst_object_unref(ice);
    }

    auto shared = std::make_shared<PeerShared>(std::move(events), config.channel_queue_limit, config.receive_budget);
    // From here the peer owns the pipeline, and leaving early tears it down through the peer's
    // destructor.
    auto peer = std::make_unique<GstPeer>(pipeline, webrtc, shared, options_);
    peer->connect_handlers();
    // Starting may block, so it runs on the blocking pool. The handlers are already connected, so
    // nothing raised during the start is missed.
    const GstStateChangeReturn started = co_await runtime::blocking(
        [pipeline] { return gst_element_set_state(pipeline, GST_STATE_PLAYING); });
    // Only FAILURE is an error; a start that goes on asynchronously is accepted, and a later fault
    // arrives as a bus message. On failure the peer is destroyed, which posts the teardown.
    if (started == GST_STATE_CHANGE_FAILURE) {
      co_return tl::unexpected(std::string("the WebRTC pipeline did not start"));
    }
    std::unique_ptr<rtc::PeerConnection> out = std::move(peer);
    co_return out;
  }

 private:
  const GstOptions options_;
};

}  // namespace

std::shared_ptr<rtc::Library> gst_library(GstOptions options) { return std::make_shared<GstLibrary>(options); }

std::size_t gst_live_pipelines() { return g_live_pipelines.load(); }

// Can stay above zero for a moment after a teardown, until the last reference held elsewhere in
// GStreamer is dropped.
std::size_t gst_live_webrtcbins() { return g_live_webrtcbins.load(); }

void flush_sctp_senders(GstElement* bin) {
  // Recurses because webrtcbin keeps its sctpenc in bins nested inside itself.
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue element = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult r = gst_iterator_next(elements, &element);
    if (r == GST_ITERATOR_RESYNC) {
      // A pad flushed twice is no harm.
      gst_iterator_resync(elements);
      continue;
    }
    // Both the end of the list and an iterator error stop the walk.
    if (r != GST_ITERATOR_OK) {
      break;
    }
    auto* e = GST_ELEMENT(g_value_get_object(&element));
    GstElementFactory* factory = gst_element_get_factory(e);
    // Compares the factory's name, since an element's own name can be chosen freely. An element
    // made without a factory is passed over.
    if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "sctpenc") {
      GstIterator* pads = gst_element_iterate_sink_pads(e);
      GValue pad = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
        // The pad takes the event, so it is not released here. No flush-stop follows, so the pads
        // stay flushing and refuse further data, which suits only a bin that is about to go to
        // NULL.
        gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
        g_value_reset(&pad);
      }
      g_value_unset(&pad);
      gst_iterator_free(pads);
    }
    // Drops the reference to the element so that the same GValue can take the next one. `e` must
    // not be used after this.
    g_value_reset(&element);
  }
  g_value_unset(&element);
  gst_iterator_free(elements);
}

// Payload bytes only, so it can stay below a channel's limit even when overhead has filled the
// queue.
std::size_t gst_channel_queue_peak() { return g_queue_peak.load(); }

// Messages already queued do not count again by themselves; the next push to such a channel
// records its full total.
void gst_reset_channel_queue_peak() { g_queue_peak.store(0); }

}  // namespace velnar::node::transport::webrtc
