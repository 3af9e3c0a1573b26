#include "tools/relay/relay_server.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "node/shared/integrations/transport/relay/relay_protocol.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/ws/ws_ops.hpp"

namespace velnar::tools::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ops = node::ws;
using tcp = asio::ip::tcp;
using node::AppError;
using node::Result;
using node::Task;
using node::transport::NodeId;
using node::transport::NodeIdHash;
namespace proto = node::transport::relay;
namespace runtime = node::runtime;
namespace log = node::log;

namespace {

constexpr std::string_view kTarget = "velnar_relay";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequestBody = 4096;
constexpr std::size_t kMaxRequestHeader = 8192;
// After refusing an oversized request: how long and how much of the rest is read
// and discarded, so that closing with unread bytes (a reset) does not destroy the
// answer before the client reads it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A logged-in connection reads a message in pieces of this size, each counted
// against the relay's bound; a read buffer larger than kKeptReadBuffer, and a
// written frame larger than kKeptFrame, is freed once done with.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFirstPiece = 4 * 1024;
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
constexpr std::size_t kKeptFrame = 64 * 1024;
constexpr std::uint16_t kCloseTryLater = 1013;
// Descriptors kept free of sockets for the rest of the program.
constexpr std::size_t kDescriptorReserve = 16;

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.data().size()};
}

// A connection as the other connections see it: where datagrams for it queue up.
struct Peer {
  Peer(std::size_t queue_bytes, std::size_t max_frame, runtime::CancelToken t)
      : out(queue_bytes, max_frame), token(std::move(t)) {}

  NodeId id{};
  std::string address;    // the client's IP address, set before the session starts
  std::string group;      // its address group, set with it
  bool counted = false;   // counted in State::logins_by_address (guarded by State::mutex)
  bool pending = false;   // counted in State::pending (guarded by State::mutex)
  proto::FrameQueue out;  // guarded by State::mutex
  std::size_t reading = 0;  // bytes of the read buffer, counted in the bound (State::mutex)
  std::size_t writing = 0;  // bytes of the frame being written, counted too (State::mutex)
  // When the message being read began (steady clock ticks), 0 between messages.
  std::atomic<std::int64_t> message_since{0};
  runtime::Notify ready;  // the writer: a first frame was queued, or the end
  const runtime::CancelToken token;
  std::atomic<std::uint16_t> close_code{0};

  // Ends the connection with `code` (the first code wins); safe from any thread.
  void kick(std::uint16_t code) {
    std::uint16_t none = 0;
    close_code.compare_exchange_strong(none, code);
    token.cancel();
    ready.notify_one();
  }
};

// Tracks running tasks so stop() can wait for them.
struct TaskCount {
  std::atomic<int> running{0};
  runtime::EventCount ended;

  Task<void> wait_idle() {
    for (;;) {
      const auto epoch = ended.epoch();
      if (running.load() == 0) {
        co_return;
      }
      co_await ended.wait_past(epoch);
    }
  }
};

struct Running {
  explicit Running(TaskCount& c) : count(c) { count.running.fetch_add(1); }
  ~Running() {
    count.running.fetch_sub(1);
    count.ended.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  TaskCount& count;
};

void spawn_logged(const runtime::Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kTarget, "tác vụ relay lỗi ngoài dự kiến", {{"error", ex.what()}});
      }
    }
  });
}

std::string host_port(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string path_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return std::string(target.substr(0, q));
}

bool offers_protocol(std::string_view header) {
  // A comma-separated list of tokens.
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string_view::npos) {
      end = header.size();
    }
    std::string_view token = header.substr(at, end - at);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
      token.remove_prefix(1);
    }
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
      token.remove_suffix(1);
    }
    if (token == proto::kProtocol) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

struct RelayServer::State {
  State(runtime::Executor ex, RelayServerOptions o)
      : executor(std::move(ex)), options(std::move(o)), acceptor(asio::make_strand(executor)) {}

  const runtime::Executor executor;
  const RelayServerOptions options;
  std::string url;
  std::string ws_path;
  std::string list_url;
  std::string list_json;
  std::set<std::string> accepted_urls;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  const runtime::CancelToken token;
  TaskCount tasks;

  mutable std::mutex mutex;
  std::unordered_map<NodeId, std::shared_ptr<Peer>, NodeIdHash> peers;
  std::unordered_map<std::string, std::size_t> logins_by_address;
  std::size_t socket_cap = 0;  // max_connections within the descriptor limit; set at start
  std::size_t sockets = 0;     // open connections
  std::list<std::shared_ptr<Peer>> pending;  // not logged in, oldest first
  std::unordered_map<std::string, std::size_t> pending_by_group;
  std::size_t reading_bytes = 0;  // the sum of every Peer::reading
  std::size_t writing_bytes = 0;  // the sum of every Peer::writing
  SignalHub hub{options.signal};
  RelayServerStats stats;  // queued_bytes: the sum of every Peer::out.bytes()

  // Counts `p` among the sockets not logged in. Over its group's cap it is
  // refused; at the total cap it closes the oldest of the group that holds the
  // most, when that holds more than `p`'s. False when refused. Under `mutex`.
  bool admit_pending(const std::shared_ptr<Peer>& p) {
    auto own = pending_by_group.find(p->group);
    const std::size_t mine = own == pending_by_group.end() ? 0 : own->second;
    if (mine >= options.pending_per_address) {
      return false;
    }
    if (pending.size() >= options.pending_connections) {
      auto most = std::max_element(pending_by_group.begin(), pending_by_group.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      if (most == pending_by_group.end() || most->second <= mine) {
        return false;
      }
      const std::string crowded = most->first;
      auto oldest = std::find_if(pending.begin(), pending.end(), [&](const auto& q) { return q->group == crowded; });
      std::shared_ptr<Peer> evicted = *oldest;
      release_pending(*evicted);
      evicted->kick(0);
    }
    p->pending = true;
    pending.push_back(p);
    ++pending_by_group[p->group];
    return true;
  }
  // `p` logged in, upgraded to signalling or ended; under `mutex`.
  void release_pending(Peer& p) {
    if (!p.pending) {
      return;
    }
    p.pending = false;
    pending.remove_if([&](const auto& q) { return q.get() == &p; });
    auto at = pending_by_group.find(p.group);
    if (at != pending_by_group.end() && --at->second == 0) {
      pending_by_group.erase(at);
    }
  }

  // A read buffer's growth is brought back within the bound (fit_reading)
  // before it counts toward the peak.
  void account(bool peak = true) {
    stats.held_bytes = stats.queued_bytes + reading_bytes + writing_bytes;
    if (peak) {
      stats.peak_held_bytes = std::max(stats.peak_held_bytes, stats.held_bytes);
    }
  }
  // Queue accounting, under `mutex`: a queue went from `before` to `after` bytes.
  void queued(std::size_t before, std::size_t after) {
    stats.queued_bytes = stats.queued_bytes + after - before;
    stats.peak_queued_bytes = std::max(stats.peak_queued_bytes, stats.queued_bytes);
    account();
  }
  // `p`'s read buffer (or the frame it writes) now holds `bytes`; under `mutex`.
  void set_reading(Peer& p, std::size_t bytes) {
    reading_bytes = reading_bytes - p.reading + bytes;
    p.reading = bytes;
    account(false);
  }
  void set_writing(Peer& p, std::size_t bytes) {
    writing_bytes = writing_bytes - p.writing + bytes;
    p.writing = bytes;
    account();
  }

  // Brings what the relay holds back within its bound after a read buffer
  // grew: a message being read that holds more than any queue is the first to
  // go (its connection is closed), so a flood of unfinished frames never costs
  // a good pair its datagrams; otherwise the receivers that hold the most lose
  // their oldest datagrams. Under `mutex`.
  void fit_reading() {
    while (stats.held_bytes > options.total_queue_bytes) {
      if (close_largest_reader(nullptr, false)) {
        continue;
      }
      if (make_room(nullptr, 0)) {
        break;
      }
      if (!close_largest_reader(nullptr, true)) {
        break;
      }
    }
    account();
  }

  // Closes the connection reading the largest message (the oldest of those),
  // other than `spare`, and no longer counts its buffer; unless `any`, only
  // when that message holds more than every queue. True when one was closed.
  // Under `mutex`.
  bool close_largest_reader(const Peer* spare, bool any) {
    Peer* largest = nullptr;
    std::size_t most_queued = 0;
    for (const auto& [id, p] : peers) {
      most_queued = std::max(most_queued, p->out.bytes());
      if (p->reading == 0 || p.get() == spare) {
        continue;
      }
      if (largest == nullptr || p->reading > largest->reading ||
          (p->reading == largest->reading && p->message_since.load() < largest->message_since.load())) {
        largest = p.get();
      }
    }
    if (largest == nullptr || (!any && largest->reading <= most_queued)) {
      return false;
    }
    set_reading(*largest, 0);
    largest->kick(kCloseTryLater);
    ++stats.memory_closes;
    return true;
  }

  // Makes room for `need` more queued bytes for `receiver` (none: for a read
  // buffer) within the relay's total, by dropping the oldest frames of the
  // receivers that hold the most. False when `receiver` itself holds the most
  // (its datagram is the one to drop), or when no queue is left to drop from.
  // Under `mutex`; the scan runs only while the relay is at its bound.
  bool make_room(const Peer* receiver, std::size_t need) {
    while (stats.held_bytes + need > options.total_queue_bytes) {
      Peer* largest = nullptr;
      for (const auto& [id, p] : peers) {
        if (largest == nullptr || p->out.bytes() > largest->out.bytes()) {
          largest = p.get();
        }
      }
      if (largest == nullptr || largest->out.bytes() == 0) {
        return false;
      }
      if (receiver != nullptr && (largest == receiver || largest->out.bytes() <= receiver->out.bytes())) {
        return false;
      }
      const std::size_t before = largest->out.bytes();
      const std::size_t freed = largest->out.drop_oldest();
      if (freed == 0) {
        return false;
      }
      queued(before, before - freed);
      stats.evicted_bytes += freed;
    }
    return true;
  }
};

namespace {

using State = RelayServer::State;

template <typename Stream>
struct Session : Peer {
  template <typename... Args>
  Session(const State& st, Args&&... args)
      : Peer(st.options.queue_bytes, std::min(st.options.max_frame, proto::kMaxFrame), st.token.child()),
        ws(std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;
  bool upgraded = false;
  bool logged_in = false;
  TaskCount helpers;
};

template <typename S>
void close_socket(S& s) {
  auto& lowest = beast::get_lowest_layer(s.ws);
  beast::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  lowest.socket().close(ignored);
}

// Closes the socket when `timer` expires, unless it was cancelled first. The
// WebSocket stream's own timeout (30 s for a closing handshake) would otherwise
// keep a client that never answers the close frame.
template <typename S>
Task<void> close_on_timer(std::shared_ptr<S> s, std::shared_ptr<asio::steady_timer> timer) {
  Running running(s->helpers);
  auto [ec] = co_await timer->async_wait(kTuple);
  if (!ec) {
    close_socket(*s);
  }
}

// Closes the connection when its token fires: a WebSocket close with the kick's
// code when upgraded (bounded by close_grace), then the socket.
template <typename S>
Task<void> run_watchdog(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  Running running(s->helpers);
  if (!s->token.is_cancelled()) {
    co_await s->token.cancelled();
  }
  const std::uint16_t code = s->close_code.load();
  if (s->upgraded && s->ws.is_open() && code != 0) {
    auto timer = std::make_shared<asio::steady_timer>(s->ws.get_executor(), st->options.close_grace);
    spawn_logged(s->ws.get_executor(), close_on_timer(s, timer));
    const beast::error_code ec = co_await ops::close(s->ws, websocket::close_reason(code));
    (void)ec;
    timer->cancel();
  }
  close_socket(*s);
  s->ready.notify_one();
}

// The login time limit, from the upgrade on.
template <typename S>
Task<void> run_login_limit(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  Running running(s->helpers);
  const bool slept = co_await runtime::sleep_or_cancel(st->options.login_timeout, s->token);
  if (slept && !s->logged_in) {
    s->kick(proto::kClosePolicy);
  }
}

template <typename S>
Task<void> run_writer(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  Running running(s->helpers);
  for (;;) {
    if (s->token.is_cancelled()) {
      break;
    }
    std::optional<std::vector<std::uint8_t>> frame;
    {
      std::lock_guard lock(st->mutex);
      const std::size_t before = s->out.bytes();
      frame = s->out.pop();
      st->queued(before, s->out.bytes());
      if (frame) {
        st->set_writing(*s, frame->size());
      }
    }
    if (!frame) {
      co_await s->ready.notified();
      continue;
    }
    auto [ec, n] = co_await ops::write(s->ws, asio::buffer(*frame));
    (void)n;
    {
      std::lock_guard lock(st->mutex);
      st->set_writing(*s, 0);
      // A large buffer kept for reuse would be memory outside the bound.
      if (frame->capacity() <= kKeptFrame) {
        s->out.recycle(std::move(*frame));
      }
    }
    if (ec) {
      s->token.cancel();
      break;
    }
  }
}

// Forwards every datagram frame the client sends until the connection ends.
template <typename S>
Task<void> run_reader(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  beast::flat_buffer buf;
  std::vector<std::shared_ptr<Peer>> woken;
  for (;;) {
    buf.clear();
    if (buf.capacity() > kKeptReadBuffer) {
      buf.shrink_to_fit();
    }
    beast::error_code ec;
    bool whole = false;
    std::size_t piece = 0;
    // A message in pieces, each counted against the relay's bound before the next.
    while (!ec && !whole) {
      {
        std::lock_guard lock(st->mutex);
        if (s->token.is_cancelled()) {
          ec = asio::error::operation_aborted;
          break;
        }
        // The buffer grows here, never in the read, so that what is counted is
        // what is held: a few KiB between messages, larger pieces within one.
        piece = s->message_since.load() != 0 ? kReadChunk : kFirstPiece;
        if (buf.capacity() - buf.size() < piece) {
          buf.reserve(std::max(buf.size() + piece, std::min(2 * buf.capacity(), s->ws.read_message_max())));
        }
        piece = buf.capacity() - buf.size();
        st->set_reading(*s, buf.capacity());
        st->fit_reading();
      }
      auto [rec, rn] = co_await s->ws.async_read_some(buf, piece, kTuple);
      ec = rec;
      whole = !rec && s->ws.is_message_done();
      if (!rec && !whole && rn > 0 && s->message_since.load() == 0) {
        s->message_since = std::chrono::steady_clock::now().time_since_epoch().count();
      }
    }
    s->message_since = 0;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        // Beast has already sent the close frame with code 1009.
        std::lock_guard lock(st->mutex);
        ++st->stats.protocol_closes;
      }
      break;
    }
    bool bad = !s->ws.got_binary();
    woken.clear();
    if (!bad) {
      std::lock_guard lock(st->mutex);
      Result<void> r = proto::for_each_datagram(
          bytes_of(buf), proto::kMaxFrameDatagram, [&](const NodeId& to, std::span<const std::uint8_t> data) {
            auto it = st->peers.find(to);
            if (it == st->peers.end()) {
              ++st->stats.dropped_unknown;
              return;
            }
            Peer& p = *it->second;
            const bool was_empty = p.out.empty();
            // A new frame's type byte may come with the record.
            const std::size_t need = proto::kRecordHeader + data.size() + 1;
            if (p.out.bytes() + need > st->options.queue_bytes) {
              ++st->stats.dropped_full;
              return;
            }
            // Unfinished messages of others give way before a datagram does.
            while (!st->make_room(&p, need)) {
              if (!st->close_largest_reader(s.get(), false)) {
                ++st->stats.dropped_full;
                return;
              }
            }
            const std::size_t before = p.out.bytes();
            if (!p.out.push(s->id, data)) {
              ++st->stats.dropped_full;
              return;
            }
            st->queued(before, p.out.bytes());
            ++st->stats.forwarded;
            if (was_empty) {
              woken.push_back(it->second);
            }
          });
      bad = !r;
    }
    for (const auto& p : woken) {
      p->ready.notify_one();
    }
    if (bad) {
      {
        std::lock_guard lock(st->mutex);
        ++st->stats.protocol_closes;
      }
      s->kick(proto::kCloseProtocolError);
      break;
    }
  }
  std::lock_guard lock(st->mutex);
  st->set_reading(*s, 0);
}

// The message time limit: a message begun must be whole within message_timeout.
template <typename S>
Task<void> run_message_limit(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  Running running(s->helpers);
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const std::int64_t since = s->message_since.load();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(st->options.message_timeout);
    if (since != 0) {
      const auto due = Clock::time_point(Clock::duration(since)) + st->options.message_timeout;
      const auto now = Clock::now();
      if (now >= due) {
        {
          std::lock_guard lock(st->mutex);
          ++st->stats.timeout_closes;
        }
        s->kick(proto::kClosePolicy);
        co_return;
      }
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
    }
    if (!co_await runtime::sleep_or_cancel(wait, s->token)) {
      co_return;
    }
  }
}

// Challenge, login, registration. False (with the connection kicked) on failure.
template <typename S>
Task<bool> log_in(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  auto& ws = s->ws;
  const proto::Nonce nonce = proto::random_nonce();
  const std::vector<std::uint8_t> challenge = proto::encode_challenge(nonce);
  auto [wec, wn] = co_await ops::write(ws, asio::buffer(challenge));
  (void)wn;
  if (wec) {
    co_return false;
  }
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ops::read(ws, buf);
  (void)rn;
  if (rec) {
    co_return false;
  }
  Result<proto::Login> login = ws.got_binary() ? proto::decode_login(bytes_of(buf))
                                               : Result<proto::Login>(AppError::network("a text frame"));
  const bool good = login && st->accepted_urls.count(login->relay_url) == 1 && proto::verify_login(*login, nonce);
  if (!good) {
    {
      std::lock_guard lock(st->mutex);
      ++st->stats.refused_logins;
    }
    log::debug(kTarget, "từ chối đăng nhập relay",
               {{"reason", login ? std::string("bad signature or relay URL") : login.error().text()}});
    s->kick(proto::kClosePolicy);
    co_return false;
  }
  s->id = login->id;
  std::shared_ptr<Peer> replaced;
  bool too_many = false;
  {
    std::lock_guard lock(st->mutex);
    if (s->token.is_cancelled()) {
      co_return false;  // stopping
    }
    // A login that replaces a connection from the same address adds none.
    auto existing = st->peers.find(s->id);
    const bool same_address = existing != st->peers.end() && existing->second->address == s->address;
    std::size_t& from_here = st->logins_by_address[s->address];
    if (!same_address && from_here >= st->options.logins_per_address) {
      too_many = true;
      ++st->stats.refused_logins;
      if (from_here == 0) {
        st->logins_by_address.erase(s->address);
      }
    } else {
      ++from_here;
      s->counted = true;
      auto& slot = st->peers[s->id];
      replaced = std::move(slot);
      slot = s;
      ++st->stats.logins;
      s->logged_in = true;
      st->release_pending(*s);
    }
  }
  if (too_many) {
    log::debug(kTarget, "từ chối đăng nhập relay", {{"reason", std::string("too many logins from one address")}});
    s->kick(proto::kClosePolicy);
    co_return false;
  }
  if (replaced) {
    replaced->kick(proto::kCloseReplaced);
  }
  const std::vector<std::uint8_t> welcome = proto::encode_welcome();
  auto [ec, n] = co_await ops::write(ws, asio::buffer(welcome));
  (void)n;
  co_return !ec;
}

template <typename S>
void unregister(State& st, const std::shared_ptr<S>& s) {
  std::lock_guard lock(st.mutex);
  auto it = st.peers.find(s->id);
  if (s->logged_in && it != st.peers.end() && it->second.get() == s.get()) {
    st.peers.erase(it);
  }
  if (s->counted) {
    s->counted = false;
    auto at = st.logins_by_address.find(s->address);
    if (at != st.logins_by_address.end() && --at->second == 0) {
      st.logins_by_address.erase(at);
    }
  }
  st.queued(s->out.bytes(), 0);
  s->out.clear();
  st.release_pending(*s);
}

template <typename S>
Task<void> run_websocket(std::shared_ptr<State> st, std::shared_ptr<S> s, bhttp::request<bhttp::string_body> req) {
  auto& ws = s->ws;
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.idle_timeout = st->options.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(bhttp::field::sec_websocket_protocol, std::string(proto::kProtocol));
    res.set(bhttp::field::server, "velnar-relay");
  }));
  // A login is small: a stranger holds no more than this before it.
  ws.read_message_max(std::min(st->options.login_frame_max, proto::kMaxFrame));
  ws.auto_fragment(false);
  ws.binary(true);
  beast::get_lowest_layer(ws).expires_never();
  const beast::error_code aec = co_await ops::accept(ws, req);
  if (aec) {
    co_return;
  }
  s->upgraded = true;
  spawn_logged(ws.get_executor(), run_login_limit(st, s));
  const bool ok = co_await log_in(st, s);
  if (!ok) {
    co_return;
  }
  ws.read_message_max(std::min(st->options.max_frame, proto::kMaxFrame));
  spawn_logged(ws.get_executor(), run_message_limit(st, s));
  spawn_logged(ws.get_executor(), run_writer(st, s));
  co_await run_reader(st, s);
}

// One signalling connection as the hub drives it.
template <typename S>
class WsSignalSocket final : public SignalSocket {
 public:
  WsSignalSocket(std::shared_ptr<State> st, std::shared_ptr<S> s) : st_(std::move(st)), s_(std::move(s)) {}

  Task<std::optional<std::string>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ops::read(s_->ws, buf);
    (void)n;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        std::lock_guard lock(st_->mutex);
        ++st_->stats.protocol_closes;  // Beast has already sent the close frame with code 1009
      }
      co_return std::nullopt;
    }
    if (!s_->ws.got_text()) {
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }
  Task<bool> write(std::string text) override {
    s_->ws.text(true);
    auto [ec, n] = co_await ops::write(s_->ws, asio::buffer(text));
    (void)n;
    co_return !ec;
  }
  Task<void> close(std::uint16_t code) override {
    if (s_->ws.is_open()) {
      auto timer = std::make_shared<asio::steady_timer>(s_->ws.get_executor(), st_->options.close_grace);
      spawn_logged(s_->ws.get_executor(), close_on_timer(s_, timer));
      const beast::error_code ec = co_await ops::close(s_->ws, websocket::close_reason(code));
      (void)ec;
      timer->cancel();
    }
    close_socket(*s_);
  }
  void abort() override { close_socket(*s_); }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<S> s_;
};

template <typename S>
Task<void> run_signal(std::shared_ptr<State> st, std::shared_ptr<S> s, bhttp::request<bhttp::string_body> req) {
  auto& ws = s->ws;
  websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
  t.idle_timeout = st->options.idle_timeout;
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(bhttp::field::server, "velnar-relay"); }));
  ws.read_message_max(st->hub.options().max_message);
  beast::get_lowest_layer(ws).expires_never();
  const beast::error_code aec = co_await ops::accept(ws, req);
  if (aec) {
    co_return;
  }
  if (st->options.signal_send_buffer > 0) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(st->options.signal_send_buffer),
                                                    ignored);
  }
  {
    // From here the hub's own limits hold the connection.
    std::lock_guard lock(st->mutex);
    st->release_pending(*s);
  }
  auto socket = std::make_shared<WsSignalSocket<S>>(st, s);
  co_await st->hub.serve(std::move(socket), std::string(req.target()), s->address, s->token);
}

template <typename S>
bhttp::response<bhttp::string_body> plain_response(const bhttp::request<bhttp::string_body>& req, bhttp::status status,
                                                  std::string body, std::string_view type) {
  bhttp::response<bhttp::string_body> res{status, req.version()};
  res.set(bhttp::field::server, "velnar-relay");
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Answers a request over the parser's limits with `status`, then closes.
template <typename S>
Task<void> refuse_oversized(std::shared_ptr<S> s, bhttp::status status) {
  auto& stream = s->ws.next_layer();
  auto& lowest = beast::get_lowest_layer(s->ws);
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::server, "velnar-relay");
  res.set(bhttp::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::string(bhttp::obsolete_reason(status)) + "\n";
  res.prepare_payload();
  lowest.expires_after(kLingerTime);
  auto [wec, wn] = co_await ops::http_write(stream, res);
  (void)wn;
  if constexpr (std::is_same_v<S, Session<beast::tcp_stream>>) {
    // The rest of the request is still coming: read it away for a moment after
    // the answer, or the close would reset the connection and lose the answer.
    if (!wec) {
      beast::error_code ignored;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
      std::vector<std::uint8_t> sink(16 * 1024);
      std::size_t discarded = 0;
      while (discarded < kLingerBytes) {
        auto [rec, rn] = co_await ops::read_some(lowest, asio::buffer(sink));
        if (rec) {
          break;
        }
        discarded += rn;
      }
    }
  }
}

// Reads HTTP requests: the relay list, or the WebSocket upgrade under the relay URL.
template <typename S>
Task<void> serve_http(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  auto& stream = s->ws.next_layer();
  auto& lowest = beast::get_lowest_layer(s->ws);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (s->token.is_cancelled()) {
      break;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(kMaxRequestHeader);
    // The first request must come within the head limit, each later one
    // within the idle limit.
    lowest.expires_after(first ? std::min(st->options.head_timeout, st->options.http_idle_timeout)
                               : st->options.http_idle_timeout);
    first = false;
    auto [ec, n] = co_await ops::http_read(stream, buf, parser);
    (void)n;
    if (ec == bhttp::error::header_limit) {
      co_await refuse_oversized(s, bhttp::status::request_header_fields_too_large);
      break;
    }
    if (ec == bhttp::error::body_limit) {
      co_await refuse_oversized(s, bhttp::status::payload_too_large);
      break;
    }
    if (ec) {
      break;
    }
    bhttp::request<bhttp::string_body> req = parser.release();
    const std::string path = path_of(req.target());
    if (websocket::is_upgrade(req) && path == kSignalPath) {
      co_await run_signal(st, s, std::move(req));
      co_return;
    }
    if (websocket::is_upgrade(req) && path == st->ws_path) {
      if (!offers_protocol(req[bhttp::field::sec_websocket_protocol])) {
        auto res = plain_response<S>(req, bhttp::status::bad_request, "the velnar-relay/1 subprotocol is required\n",
                                     "text/plain");
        res.keep_alive(false);
        auto [wec, wn] = co_await ops::http_write(stream, res);
        (void)wec;
        (void)wn;
        break;
      }
      co_await run_websocket(st, s, std::move(req));
      co_return;
    }
    bhttp::response<bhttp::string_body> res;
    const bool is_get = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
    if (is_get && !st->options.list_path.empty() && path == st->options.list_path) {
      res = plain_response<S>(req, bhttp::status::ok, st->list_json, "application/json");
    } else if (is_get && path == "/") {
      res = plain_response<S>(req, bhttp::status::ok, "velnar relay\n", "text/plain");
    } else {
      res = plain_response<S>(req, bhttp::status::not_found, "not found\n", "text/plain");
    }
    if (req.method() == bhttp::verb::head) {
      res.body().clear();
    }
    auto [wec, wn] = co_await ops::http_write(stream, res);
    (void)wn;
    if (wec || !res.keep_alive()) {
      break;
    }
  }
}

template <typename S>
Task<void> run_session(std::shared_ptr<State> st, std::shared_ptr<S> s) {
  Running running(st->tasks);
  spawn_logged(s->ws.get_executor(), run_watchdog(st, s));
  if constexpr (std::is_same_v<S, Session<beast::ssl_stream<beast::tcp_stream>>>) {
    beast::get_lowest_layer(s->ws).expires_after(st->options.head_timeout);
    const beast::error_code ec = co_await ops::tls_handshake(s->ws.next_layer(), asio::ssl::stream_base::server);
    if (!ec) {
      co_await serve_http(st, s);
    }
  } else {
    co_await serve_http(st, s);
  }
  unregister(*st, s);
  s->token.cancel();
  s->ready.notify_one();
  co_await s->helpers.wait_idle();
  std::lock_guard lock(st->mutex);
  --st->sockets;
}

// Counts a new socket in the limits; false (it is to be closed) when over one.
bool admit_socket(State& st, const std::shared_ptr<Peer>& p) {
  std::lock_guard lock(st.mutex);
  if (st.sockets >= st.socket_cap || !st.admit_pending(p)) {
    ++st.stats.refused_sockets;
    return false;
  }
  ++st.sockets;
  return true;
}

Task<void> run_accept_watch(std::shared_ptr<State> st) {
  Running running(st->tasks);
  co_await st->token.cancelled();
  beast::error_code ignored;
  st->acceptor.close(ignored);
}

Task<void> run_accept(std::shared_ptr<State> st) {
  Running running(st->tasks);
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(st->executor), kTuple);
    if (st->token.is_cancelled()) {
      break;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        break;
      }
      // Out of descriptors and the like: pause instead of spinning.
      const bool slept = co_await runtime::sleep_or_cancel(std::chrono::milliseconds(100), st->token);
      if (!slept) {
        break;
      }
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const runtime::Executor ex = socket.get_executor();
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string address = remote.address().to_string();
    std::string group = address_group(address);
    if (st->tls) {
      using S = Session<beast::ssl_stream<beast::tcp_stream>>;
      auto s = std::make_shared<S>(*st, beast::tcp_stream(std::move(socket)), *st->tls);
      s->address = std::move(address);
      s->group = std::move(group);
      if (admit_socket(*st, s)) {
        spawn_logged(ex, run_session(st, std::move(s)));
      }
    } else {
      using S = Session<beast::tcp_stream>;
      auto s = std::make_shared<S>(*st, std::move(socket));
      s->address = std::move(address);
      s->group = std::move(group);
      if (admit_socket(*st, s)) {
        spawn_logged(ex, run_session(st, std::move(s)));
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::start(runtime::Executor executor, RelayServerOptions options) {
  if (options.max_frame < proto::kMaxFrameDatagram + proto::kRecordHeader + 1 || options.max_frame > proto::kMaxFrame) {
    return AppError::invalid("max_frame must hold one datagram and stay within the protocol's limit");
  }
  if (options.queue_bytes < options.max_frame) {
    return AppError::invalid("queue_bytes must be at least max_frame");
  }
  if (options.total_queue_bytes < options.queue_bytes) {
    return AppError::invalid("total_queue_bytes must be at least queue_bytes");
  }
  if (options.logins_per_address == 0) {
    return AppError::invalid("logins_per_address must be at least 1");
  }
  if (options.signal.max_connections == 0 || options.signal.connections_per_address == 0 ||
      options.signal.calls_per_session == 0 || options.signal.queue_per_session == 0) {
    return AppError::invalid("the signalling limits must be at least 1");
  }
  if (!options.list_path.empty() && options.list_path.front() != '/') {
    return AppError::invalid("the list path must start with '/'");
  }
  if (options.tls_cert_pem.has_value() != options.tls_key_pem.has_value()) {
    return AppError::invalid("TLS needs both a certificate and a key");
  }
  if (options.max_connections == 0 || options.pending_connections == 0 || options.pending_per_address == 0 ||
      options.login_frame_max == 0) {
    return AppError::invalid("the connection limits must be at least 1");
  }
  auto st = std::make_shared<State>(executor, std::move(options));
  const RelayServerOptions& o = st->options;
  st->socket_cap = o.max_connections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    st->socket_cap = std::min(st->socket_cap, soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve : soft / 2);
  }
  if (o.tls_cert_pem) {
    st->tls.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    st->tls->use_certificate_chain(asio::buffer(*o.tls_cert_pem), ec);
    if (!ec) {
      st->tls->use_private_key(asio::buffer(*o.tls_key_pem), asio::ssl::context::pem, ec);
    }
    if (ec) {
      return AppError::invalid("TLS certificate or key: " + ec.message());
    }
  }

  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(o.host, ec);
  if (ec) {
    return AppError::invalid("listen address " + o.host + ": " + ec.message());
  }
  const tcp::endpoint endpoint(address, o.port);
  st->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    st->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return AppError::network("cannot listen on " + host_port(o.host, o.port) + ": " + ec.message());
  }
  st->port = st->acceptor.local_endpoint().port();

  const std::string origin = std::string(st->tls ? "https://" : "http://") + host_port(o.host, st->port);
  Result<std::string> url = proto::canonical_relay_url(o.public_url.value_or(origin + "/"));
  if (!url) {
    return AppError::invalid("public URL: " + url.error().text());
  }
  st->url = *url;
  st->ws_path = proto::relay_ws_path(st->url);
  st->accepted_urls.insert(st->url);
  for (const std::string& extra : o.extra_urls) {
    Result<std::string> e = proto::canonical_relay_url(extra);
    if (!e) {
      return AppError::invalid("extra URL: " + e.error().text());
    }
    st->accepted_urls.insert(*e);
  }
  if (!o.list_path.empty()) {
    st->list_url = origin + o.list_path;
  }
  const std::string signal =
      o.signal_url.value_or(std::string(st->tls ? "wss://" : "ws://") + host_port(o.host, st->port) + "/signal");
  nlohmann::ordered_json ice = nlohmann::ordered_json::array();
  for (const std::string& server : o.ice_servers) {
    ice.push_back({{"urls", server}});
  }
  nlohmann::ordered_json relay{{"region", o.region}, {"iroh_relay", st->url}, {"signal", signal},
                               {"ice_servers", std::move(ice)}};
  nlohmann::ordered_json list{{"version", 1}, {"turn_auth", "static"}, {"relays", nlohmann::ordered_json::array({relay})}};
  st->list_json = list.dump();

  spawn_logged(st->acceptor.get_executor(), run_accept_watch(st));
  spawn_logged(st->acceptor.get_executor(), run_accept(st));
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(st)));
}

RelayServer::~RelayServer() {
  if (state_) {
    state_->token.cancel();
  }
}

std::uint16_t RelayServer::port() const { return state_->port; }
const std::string& RelayServer::url() const { return state_->url; }
const std::string& RelayServer::list_url() const { return state_->list_url; }
const std::string& RelayServer::list_json() const { return state_->list_json; }

std::size_t RelayServer::clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

const SignalHub& RelayServer::signal_hub() const { return state_->hub; }

RelayServerStats RelayServer::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

Task<void> RelayServer::stop() {
  auto st = state_;
  st->token.cancel();
  co_await st->tasks.wait_idle();
}

}  // namespace velnar::tools::relay
