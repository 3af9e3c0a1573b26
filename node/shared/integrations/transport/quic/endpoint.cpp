#include "node/shared/integrations/transport/quic/endpoint.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/integrations/transport/quic/packet_path.hpp"
#include "node/shared/integrations/transport/quic/tls_identity.hpp"

namespace velnar::node::transport::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The cancellation of a caller awaiting an operation on the strand. Asio's own
// forwarding across executors posts a raw pointer to the spawned operation's
// signal, which is gone when the operation completes before the post runs; here
// the emission runs on the strand and is dropped once the operation is done.
struct StrandCancel {
  asio::cancellation_signal signal;
  bool done = false;  // only touched on the strand
};

template <typename T>
Task<T> mark_done(std::shared_ptr<StrandCancel> cancel, Task<T> op) {
  try {
    T result = co_await std::move(op);
    cancel->done = true;
    co_return result;
  } catch (...) {
    cancel->done = true;
    throw;
  }
}

// Runs `op` on `ex` and answers its result; the caller's cancellation reaches it
// on `ex` while it runs, and never after.
template <typename T>
Task<T> on_strand(runtime::Executor ex, Task<T> op) {
  auto cancel = std::make_shared<StrandCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([cancel, ex](asio::cancellation_type_t type) {
      asio::dispatch(ex, [cancel, type] {
        if (!cancel->done) {
          cancel->signal.emit(type);
        }
      });
    });
  }
  Task<T> marked = mark_done(cancel, std::move(op));
  T result =
      co_await asio::co_spawn(ex, std::move(marked), asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable));
  if (outer.is_connected()) {
    outer.clear();
  }
  co_return result;
}

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kChunk = 64 * 1024;           // send-buffer chunk
constexpr std::size_t kPoolKeep = 256;              // free chunks kept per endpoint
constexpr std::uint64_t kStreamSendBuffer = 4u << 20;  // unacknowledged bytes per stream
constexpr std::uint64_t kConnSendBuffer = 16u << 20;   // ... and per connection
constexpr std::size_t kRxBatch = 32;
constexpr std::size_t kRxSlot = 65536;
constexpr std::size_t kTxBatch = 64;
constexpr std::size_t kLoopbackPayload = 60000;  // UDP payload on loopback paths
constexpr std::size_t kWanPayload = 1452;
constexpr std::size_t kTxSlot = kLoopbackPayload;
constexpr std::size_t kMaxPacketsPerFlush = 256;
constexpr int kSocketBuffer = 8 << 20;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

asio::steady_timer::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) {
    return asio::steady_timer::time_point::max();
  }
  return asio::steady_timer::time_point(std::chrono::nanoseconds(ts));
}

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Whom a handshake is counted against: the IP address (any port), or the relay
// and the peer id for a relayed path (the relay vouches for the sender's id).
std::string source_key(const SockAddr& from, const std::optional<RelayRoute>& route) {
  if (route) {
    return route->url + '\n' + std::string(reinterpret_cast<const char*>(route->peer.data()), route->peer.size());
  }
  const std::optional<SocketAddr> a = SockAddr::to_socket_addr(from.sa());
  if (!a) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(a->bytes.data()), a->is_v4() ? 4 : 16);
}

core::IoError aborted_error() {
  const std::error_code ec = boost::system::error_code(asio::error::operation_aborted);
  return core::IoError{ec, {}};
}

core::IoError io_error(int err, std::string context) { return core::IoError::from_errno(err, std::move(context)); }

// A wake-up point for tasks on the endpoint's strand. notify() wakes every task
// waiting now; a task checks its condition, then waits, with no suspension in
// between, so no wake-up is lost.
class Waiter {
 public:
  explicit Waiter(const runtime::Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // False when the wait was cancelled from outside.
  Task<bool> wait() {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

using ChunkPtr = std::unique_ptr<std::uint8_t[]>;

struct ChunkPool {
  std::vector<ChunkPtr> free;
  ChunkPtr take() {
    if (!free.empty()) {
      ChunkPtr c = std::move(free.back());
      free.pop_back();
      return c;
    }
    return ChunkPtr(new std::uint8_t[kChunk]);
  }
  void give(ChunkPtr c) {
    if (free.size() < kPoolKeep) {
      free.push_back(std::move(c));
    }
  }
};

// Received bytes waiting for the reader: a ring that keeps its capacity between
// reads, so a reader taking less than arrives never makes the rest move.
class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  void append(const std::uint8_t* p, std::size_t n) {
    if (n == 0) {
      return;
    }
    if (size_ + n > cap_) {
      grow(size_ + n);
    }
    const std::size_t tail = (head_ + size_) % cap_;
    const std::size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, p, first);
    std::memcpy(buf_.get(), p + first, n - first);
    size_ += n;
  }
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) {
      return 0;
    }
    const std::size_t first = std::min(n, cap_ - head_);
    std::memcpy(out.data(), buf_.get() + head_, first);
    std::memcpy(out.data() + first, buf_.get(), n - first);
    head_ = (head_ + n) % cap_;
    size_ -= n;
    if (size_ == 0) {
      head_ = 0;
    }
    return n;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void grow(std::size_t need) {
    const std::size_t cap = std::max({need, cap_ * 2, kChunk});
    std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[cap]);
    const std::size_t held = size_;
    if (held > 0) {
      const std::size_t first = std::min(held, cap_ - head_);
      std::memcpy(next.get(), buf_.get() + head_, first);
      std::memcpy(next.get() + first, buf_.get(), held - first);
    }
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct StreamState {
  StreamState(std::int64_t stream_id, const runtime::Executor& ex) : id(stream_id), read_wait(ex), write_wait(ex) {}

  const std::int64_t id;
  // Receiving half. While a reader waits with nothing held, it lends its buffer
  // and arriving bytes are copied there (lent_filled of them) rather than held.
  RecvBuffer recv;
  std::span<std::uint8_t> lent;
  std::size_t lent_filled = 0;
  bool fin_recv = false;
  std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
  bool read_abandoned = false;
  // Sending half: chunks hold the bytes from chunk_base up to `written`; ngtcp2
  // keeps pointers into them until they are acknowledged, so a chunk never moves
  // and is released only once acked (or when the stream closes).
  std::deque<ChunkPtr> chunks;
  std::uint64_t chunk_base = 0;
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> stop_code;  // the peer stopped reading (code unknown: 0)
  bool write_abandoned = false;
  bool queued = false;
  bool closed = false;
  Waiter read_wait;
  Waiter write_wait;

  bool wants_send() const {
    return !closed && !stop_code && !write_abandoned && (sent < written || (fin_requested && !fin_sent));
  }

  void append(std::span<const std::uint8_t> data, ChunkPool& pool) {
    while (!data.empty()) {
      const std::uint64_t pos = written - chunk_base;
      const std::size_t index = static_cast<std::size_t>(pos / kChunk);
      const std::size_t off = static_cast<std::size_t>(pos % kChunk);
      if (index == chunks.size()) {
        chunks.push_back(pool.take());
      }
      const std::size_t n = std::min(kChunk - off, data.size());
      std::memcpy(chunks[index].get() + off, data.data(), n);
      written += n;
      data = data.subspan(n);
    }
  }

  // The unsent bytes as up to `max` vectors; sets `all` when they cover every unsent byte.
  std::size_t fill_vecs(ngtcp2_vec* vec, std::size_t max, bool& all) const {
    std::uint64_t pos = sent - chunk_base;
    const std::uint64_t end = written - chunk_base;
    std::size_t n = 0;
    while (pos < end && n < max) {
      const std::size_t index = static_cast<std::size_t>(pos / kChunk);
      const std::size_t off = static_cast<std::size_t>(pos % kChunk);
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - off, end - pos));
      vec[n].base = chunks[index].get() + off;
      vec[n].len = len;
      ++n;
      pos += len;
    }
    all = pos == end;
    return n;
  }

  void on_acked(std::uint64_t upto, ChunkPool& pool) {
    acked = std::max(acked, upto);
    while (!chunks.empty() && chunk_base + kChunk <= acked) {
      pool.give(std::move(chunks.front()));
      chunks.pop_front();
      chunk_base += kChunk;
    }
  }

  void release(ChunkPool& pool) {
    for (auto& c : chunks) {
      pool.give(std::move(c));
    }
    chunks.clear();
  }
};

std::string tls_alert_text(std::uint64_t code) {
  const auto alert = static_cast<int>(code & 0xff);
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return "TLS alert " + std::to_string(alert) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

// ---------------------------------------------------------------------------

struct Connection::State : std::enable_shared_from_this<Connection::State> {
  State(std::shared_ptr<Endpoint::Impl> endpoint, runtime::Executor executor)
      : ep(std::move(endpoint)),
        ex(executor),
        accept_wait(executor),
        open_wait(executor),
        state_wait(executor),
        timer(executor, asio::steady_timer::time_point::max()) {}
  ~State();

  std::shared_ptr<Endpoint::Impl> ep;  // reset when the state is removed (breaks the cycle)
  const runtime::Executor ex;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;

  // Identity: the id dialled (client), the id verified from the peer's certificate.
  std::optional<NodeId> expected;
  NodeId remote{};
  bool remote_known = false;
  bool key_mismatch = false;
  bool no_peer_key = false;
  std::string alpn;
  std::string wanted_alpn;

  // The path: local and remote socket addresses (synthetic for relayed paths).
  SockAddr local;
  SockAddr remote_sa;
  SocketAddr remote_addr;
  std::optional<RelayRoute> relay;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::shared_ptr<StreamState>> sendq;
  Waiter accept_wait;
  Waiter open_wait;
  Waiter state_wait;

  // Bytes written by the application and not yet acknowledged, over all
  // streams, and the writers waiting for that total to fall.
  std::uint64_t send_buffered = 0;
  std::vector<std::shared_ptr<StreamState>> blocked_writers;

  bool handshake_done = false;
  std::optional<CloseInfo> close;
  mutable std::mutex close_mutex;
  std::optional<CloseInfo> close_copy;  // for close_info() from any thread
  bool removed = false;
  std::vector<std::uint8_t> close_pkt;
  ngtcp2_tstamp linger_until = 0;

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  bool flush_posted = false;
  bool touched = false;
  bool tx_waiting = false;
  std::vector<std::string> cids;

  // An incoming connection counted against the handshake bounds until its
  // handshake completes or it goes.
  bool hs_counted = false;
  bool hs_validated = false;  // came with a valid Retry token
  std::string hs_source;
};

// ---------------------------------------------------------------------------

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl>, PacketSink {
  Impl(runtime::Executor strand_ex, EndpointConfig cfg)
      : ex(strand_ex),
        config(std::move(cfg)),
        id(config.key.public_key()),
        socket(strand_ex),
        accept_wait(strand_ex),
        done_wait(strand_ex) {}

  const runtime::Executor ex;
  const EndpointConfig config;
  const NodeId id;
  std::unique_ptr<TlsIdentity> tls;
  udp::socket socket;
  int fd = -1;
  SocketAddr bound;
  SockAddr bound_sa;
  std::vector<SocketAddr> direct_addrs;

  std::unordered_map<std::string, std::shared_ptr<Connection::State>> by_cid;
  std::unordered_set<std::shared_ptr<Connection::State>> conns;
  std::deque<std::shared_ptr<Connection>> accept_q;
  Waiter accept_wait;
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  int loops = 0;
  Waiter done_wait;
  ChunkPool pool;

  // Receive batch.
  std::vector<std::uint8_t> rx_buf;
  std::array<mmsghdr, kRxBatch> rx_msgs{};
  std::array<iovec, kRxBatch> rx_iov{};
  std::array<sockaddr_storage, kRxBatch> rx_addr{};
  std::vector<std::shared_ptr<Connection::State>> touched;

  // Transmit batch: packets waiting for sendmmsg, from tx_head to tx_count.
  std::vector<std::uint8_t> tx_buf;
  std::array<mmsghdr, kTxBatch> tx_msgs{};
  std::array<iovec, kTxBatch> tx_iov{};
  std::array<SockAddr, kTxBatch> tx_addr{};
  std::size_t tx_head = 0;
  std::size_t tx_count = 0;
  bool tx_blocked = false;
  std::vector<std::weak_ptr<Connection::State>> tx_waiters;
  std::vector<std::uint8_t> scratch;  // one packet for relayed paths

  // Relays.
  std::unique_ptr<RelayPaths> relays;

  // Handshakes in progress (incoming), by whether the peer proved its address.
  struct HandshakeCount {
    std::size_t unvalidated = 0;
    std::size_t validated = 0;
  };
  HandshakeCount hs_total;
  std::unordered_map<std::string, HandshakeCount> hs_by_source;
  std::array<std::uint8_t, 32> retry_secret{};  // keys the Retry tokens; made at bind
  // Copies for stats() from any thread.
  std::atomic<std::size_t> stat_connections{0};
  std::atomic<std::size_t> stat_handshakes{0};
  std::atomic<std::uint64_t> stat_retries{0};
  std::atomic<std::uint64_t> stat_dropped{0};

  Result<void> open();
  void start();

  // Packet input (also from relays, through PacketSink).
  void on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                   const std::optional<RelayRoute>& route);
  void deliver(const std::uint8_t* data, std::size_t len, const SockAddr& from,
               const std::optional<RelayRoute>& route) override {
    on_datagram(data, len, from, route);
  }
  void flush() override { flush_touched(); }
  void conn_read(const std::shared_ptr<Connection::State>& st, const std::uint8_t* data, std::size_t len,
                 const SockAddr& from);
  void touch(const std::shared_ptr<Connection::State>& st);
  void flush_touched();

  // Packet output.
  void flush(Connection::State& st);
  void schedule_flush(Connection::State& st);
  void emit(Connection::State& st, const std::uint8_t* pkt, std::size_t len, const ngtcp2_path& path);
  void emit_udp(const std::uint8_t* pkt, std::size_t len, const sockaddr* to, socklen_t tolen);
  void send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from, const std::optional<RelayRoute>& route);
  void uncount_handshake(Connection::State& st);
  void send_batch();
  void arm_timer(Connection::State& st);
  void on_timer(Connection::State& st);

  // Life cycle of connections.
  Result<std::shared_ptr<Connection::State>> make_conn(bool server, const SockAddr& remote,
                                                       const std::optional<RelayRoute>& route,
                                                       const ngtcp2_pkt_hd* hd, std::string alpn,
                                                       std::optional<NodeId> expected,
                                                       const ngtcp2_cid* retry_odcid = nullptr);
  void register_cid(const std::shared_ptr<Connection::State>& st, std::string key);
  void close_with_error(Connection::State& st, int liberr);
  void close_app(Connection::State& st, std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);
  void finish(Connection::State& st, CloseInfo info, bool linger);
  void remove(Connection::State& st);
  void on_handshake_completed(Connection::State& st);
  void shutdown_now();

  static Task<void> recv_loop(std::shared_ptr<Impl> self);
  static Task<void> writable_loop(std::shared_ptr<Impl> self);
  static Task<void> timer_loop(std::shared_ptr<Impl> self, std::shared_ptr<Connection::State> st);
};

Connection::State::~State() {
  if (conn != nullptr) {
    ngtcp2_conn_del(conn);
  }
  if (session != nullptr) {
    gnutls_deinit(session);
  }
}

namespace {

using State = Connection::State;

// ------------------------------- ngtcp2 callbacks ---------------------------

State* state_of(void* user_data) { return static_cast<State*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user_data) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  State* st = state_of(user_data);
  if (st->ep) {
    st->ep->register_cid(st->shared_from_this(), cid_key(cid->data, cid->datalen));
  }
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  State* st = state_of(user_data);
  if (st->ep) {
    const std::string key = cid_key(cid->data, cid->datalen);
    auto it = st->ep->by_cid.find(key);
    if (it != st->ep->by_cid.end() && it->second.get() == st) {
      st->ep->by_cid.erase(it);
    }
    std::erase(st->cids, key);
  }
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  State* st = state_of(user_data);
  if (st->ep) {
    st->ep->on_handshake_completed(*st);
  }
  return 0;
}

StreamState* stream_of(State* st, std::int64_t id, void* stream_user_data) {
  if (stream_user_data != nullptr) {
    return static_cast<StreamState*>(stream_user_data);
  }
  auto it = st->streams.find(id);
  return it == st->streams.end() ? nullptr : it->second.get();
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t datalen, void* user_data, void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s == nullptr || s->read_abandoned || s->reset_code) {
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  if (datalen > 0) {
    // A waiting reader's buffer first (nothing is held then), the rest held.
    const std::size_t direct = std::min(datalen, s->lent.size() - s->lent_filled);
    if (direct > 0) {
      std::memcpy(s->lent.data() + s->lent_filled, data, direct);
      s->lent_filled += direct;
    }
    s->recv.append(data + direct, datalen - direct);
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
    s->fin_recv = true;
  }
  s->read_wait.notify();
  return 0;
}

int stream_open_cb(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
  State* st = state_of(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) {
    return 0;
  }
  auto s = std::make_shared<StreamState>(stream_id, st->ex);
  ngtcp2_conn_set_stream_user_data(conn, stream_id, s.get());
  st->streams.emplace(stream_id, s);
  st->incoming.push_back(std::move(s));
  st->accept_wait.notify();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code,
                    void* user_data, void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s != nullptr) {
    s->closed = true;
    if (!s->fin_recv && !s->reset_code) {
      s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 ? app_error_code : 0;
    }
    if (st->ep) {
      st->send_buffered -= std::min(st->send_buffered, s->written - s->acked);
      s->acked = s->written;
      s->release(st->ep->pool);
    }
    s->read_wait.notify();
    s->write_wait.notify();
    for (auto& w : st->blocked_writers) {
      w->write_wait.notify();
    }
    st->blocked_writers.clear();
  }
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  st->streams.erase(stream_id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code, void* user_data,
                    void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s != nullptr && !s->fin_recv) {
    s->reset_code = app_error_code;
    s->recv.clear();
    s->read_wait.notify();
  }
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                void* user_data, void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s != nullptr && st->ep) {
    const std::uint64_t before = s->acked;
    s->on_acked(offset + datalen, st->ep->pool);
    st->send_buffered -= std::min(st->send_buffered, s->acked - before);
    s->write_wait.notify();
    if (!st->blocked_writers.empty() && st->send_buffered < kConnSendBuffer) {
      for (auto& w : st->blocked_writers) {
        w->write_wait.notify();
      }
      st->blocked_writers.clear();
    }
  }
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data)->open_wait.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                              void* stream_user_data) {
  State* st = state_of(user_data);
  StreamState* s = stream_of(st, stream_id, stream_user_data);
  if (s != nullptr && !s->queued && s->wants_send()) {
    auto it = st->streams.find(stream_id);
    if (it != st->streams.end()) {
      s->queued = true;
      st->sendq.push_back(it->second);
    }
  }
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

// Checks the peer's certificate key during the handshake: a client accepts only
// the node id it dialled; a server records the client's id.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  State* st = state_of(ref->user_data);
  const std::optional<NodeId> id = peer_node_id(session);
  if (!id) {
    st->no_peer_key = true;
    return -1;
  }
  if (st->expected && *id != *st->expected) {
    st->key_mismatch = true;
    return -1;
  }
  st->remote = *id;
  st->remote_known = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  return cb;
}

std::vector<std::uint8_t> alpn_wire(const std::string& alpn) { return {alpn.begin(), alpn.end()}; }

}  // namespace

// ------------------------------- Endpoint::Impl ------------------------------

Result<void> Endpoint::Impl::open() {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(config.bind_ip, ec);
  if (ec) {
    return AppError::network("invalid bind address \"" + config.bind_ip + "\": " + ec.message());
  }
  const udp::endpoint want(ip, config.port);
  socket.open(want.protocol(), ec);
  if (!ec && ip.is_v6()) {
    socket.set_option(asio::ip::v6_only(true), ec);
  }
  if (!ec) {
    socket.bind(want, ec);
  }
  if (ec) {
    return AppError::network("failed to bind UDP socket " + want.address().to_string() + ":" +
                             std::to_string(config.port) + ": " + ec.message());
  }
  socket.non_blocking(true, ec);
  fd = socket.native_handle();
  const int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) {
    return AppError::network("failed to read the bound address: " + ec.message());
  }
  bound_sa.len = static_cast<socklen_t>(local.size());
  std::memcpy(&bound_sa.storage, local.data(), local.size());
  bound = *SockAddr::to_socket_addr(bound_sa.sa());

  if (bound.is_unspecified()) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) {
          continue;
        }
        const int family = it->ifa_addr->sa_family;
        if ((family == AF_INET && bound.is_v4()) || (family == AF_INET6 && !bound.is_v4())) {
          auto a = SockAddr::to_socket_addr(it->ifa_addr);
          if (a && !(family == AF_INET6 && a->bytes[0] == 0xfe && (a->bytes[1] & 0xc0) == 0x80)) {
            a->port = bound.port;
            direct_addrs.push_back(*a);
          }
        }
      }
      freeifaddrs(list);
    }
    std::sort(direct_addrs.begin(), direct_addrs.end());
    direct_addrs.erase(std::unique(direct_addrs.begin(), direct_addrs.end()), direct_addrs.end());
  } else {
    direct_addrs.push_back(bound);
  }

  auto identity = TlsIdentity::make(config.key, verify_peer_cb);
  if (!identity) {
    return identity.error();
  }
  tls = std::move(*identity);

  random_bytes(retry_secret.data(), retry_secret.size());
  rx_buf.resize(kRxBatch * kRxSlot);
  tx_buf.resize(kTxBatch * kTxSlot);
  scratch.resize(kTxSlot);
  touched.reserve(64);
  return {};
}

void Endpoint::Impl::start() {
  ++loops;
  asio::co_spawn(ex, recv_loop(shared_from_this()), asio::detached);
}

Task<void> Endpoint::Impl::recv_loop(std::shared_ptr<Impl> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!self->closed) {
    auto [ec] = co_await self->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || self->closed) {
      break;
    }
    for (int round = 0; round < 16 && !self->closed; ++round) {
      for (std::size_t i = 0; i < kRxBatch; ++i) {
        self->rx_iov[i] = iovec{self->rx_buf.data() + i * kRxSlot, kRxSlot};
        auto& h = self->rx_msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &self->rx_addr[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &self->rx_iov[i];
        h.msg_iovlen = 1;
      }
      const int n = recvmmsg(self->fd, self->rx_msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        break;
      }
      for (int i = 0; i < n && !self->closed; ++i) {
        SockAddr from;
        from.len = self->rx_msgs[i].msg_hdr.msg_namelen;
        std::memcpy(&from.storage, &self->rx_addr[i], std::min<std::size_t>(from.len, sizeof(sockaddr_storage)));
        self->on_datagram(self->rx_buf.data() + static_cast<std::size_t>(i) * kRxSlot, self->rx_msgs[i].msg_len, from,
                          std::nullopt);
      }
      self->flush_touched();
      if (static_cast<std::size_t>(n) < kRxBatch) {
        break;
      }
    }
  }
  if (--self->loops == 0) {
    self->done_wait.notify();
  }
}

void Endpoint::Impl::on_datagram(const std::uint8_t* data, std::size_t len, const SockAddr& from,
                                 const std::optional<RelayRoute>& route) {
  if (closed || len == 0) {
    return;
  }
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) {
    return;
  }
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto st = it->second;
    conn_read(st, data, len, from);
    return;
  }
  if ((data[0] & 0x80) == 0) {
    return;  // a short-header packet of a connection we do not know
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) {
    return;
  }
  // A token from our own Retry proves the peer receives at its address.
  bool validated = false;
  ngtcp2_cid odcid{};
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                         hd.version, from.sa(), from.len, &hd.dcid, to_ns(config.handshake_timeout),
                                         now_ns()) != 0) {
      ++stat_dropped;
      return;
    }
    validated = true;
  }
  std::string source = source_key(from, route);
  const auto known = hs_by_source.find(source);
  const HandshakeCount here = known == hs_by_source.end() ? HandshakeCount{} : known->second;
  if (!validated && (hs_total.unvalidated >= config.max_handshakes ||
                     here.unvalidated >= config.max_handshakes_per_source)) {
    send_retry(hd, from, route);
    return;
  }
  if (validated && (hs_total.validated >= config.max_handshakes || here.validated >= config.max_handshakes_per_source)) {
    ++stat_dropped;
    return;
  }
  auto made = make_conn(true, from, route, &hd, {}, std::nullopt, validated ? &odcid : nullptr);
  if (!made) {
    return;
  }
  auto st = *made;
  st->hs_counted = true;
  st->hs_validated = validated;
  HandshakeCount& count = hs_by_source[source];
  (validated ? count.validated : count.unvalidated) += 1;
  (validated ? hs_total.validated : hs_total.unvalidated) += 1;
  st->hs_source = std::move(source);
  stat_handshakes = hs_total.validated + hs_total.unvalidated;
  conn_read(st, data, len, from);
}

void Endpoint::Impl::uncount_handshake(State& st) {
  if (!st.hs_counted) {
    return;
  }
  st.hs_counted = false;
  auto it = hs_by_source.find(st.hs_source);
  if (it != hs_by_source.end()) {
    (st.hs_validated ? it->second.validated : it->second.unvalidated) -= 1;
    if (it->second.validated == 0 && it->second.unvalidated == 0) {
      hs_by_source.erase(it);
    }
  }
  (st.hs_validated ? hs_total.validated : hs_total.unvalidated) -= 1;
  stat_handshakes = hs_total.validated + hs_total.unvalidated;
}

void Endpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const SockAddr& from, const std::optional<RelayRoute>& route) {
  // Stateless: the token carries the client's first destination id and is bound
  // to its address and our new source id; nothing is kept here.
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version, from.sa(),
                                         from.len, &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) {
    ++stat_dropped;
    return;
  }
  std::array<std::uint8_t, 256> pkt{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) {
    ++stat_dropped;
    return;
  }
  ++stat_retries;
  if (route) {
    if (relays) {
      relays->send(*route, std::span<const std::uint8_t>(pkt.data(), static_cast<std::size_t>(n)));
    }
    return;
  }
  emit_udp(pkt.data(), static_cast<std::size_t>(n), from.sa(), from.len);
}

void Endpoint::Impl::conn_read(const std::shared_ptr<State>& st, const std::uint8_t* data, std::size_t len,
                               const SockAddr& from) {
  if (st->removed) {
    return;
  }
  if (st->close) {
    // Closing period: answer with the close packet again.
    if (!st->close_pkt.empty() && !st->relay) {
      const ngtcp2_path path{{st->local.sa() ? const_cast<sockaddr*>(st->local.sa()) : nullptr, st->local.len},
                             {const_cast<sockaddr*>(from.sa()), from.len},
                             nullptr};
      emit(*st, st->close_pkt.data(), st->close_pkt.size(), path);
      send_batch();
    }
    return;
  }
  ngtcp2_path path{{const_cast<sockaddr*>(st->local.sa()), st->local.len},
                   {const_cast<sockaddr*>(from.sa()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(st->conn, &path, &pi, data, len, now_ns());
  if (rv == 0) {
    touch(st);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(st->conn, &ccerr);
    CloseInfo info;
    info.remote = true;
    info.code = ccerr.error_code;
    info.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    info.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseInfo::Kind::Application
                                                                                   : CloseInfo::Kind::Transport;
    if (info.kind == CloseInfo::Kind::Transport && (info.code & 0xff00) == NGTCP2_CRYPTO_ERROR && info.reason.empty()) {
      info.reason = tls_alert_text(info.code);
    }
    finish(*st, std::move(info), false);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    finish(*st, CloseInfo{CloseInfo::Kind::Transport, false, 0, "connection dropped"}, false);
    return;
  }
  close_with_error(*st, rv);
}

void Endpoint::Impl::touch(const std::shared_ptr<State>& st) {
  if (!st->touched) {
    st->touched = true;
    touched.push_back(st);
  }
}

void Endpoint::Impl::flush_touched() {
  // flush() may touch more connections (it never does today), so iterate by index.
  for (std::size_t i = 0; i < touched.size(); ++i) {
    auto st = touched[i];
    st->touched = false;
    flush(*st);
  }
  touched.clear();
  send_batch();
}

void Endpoint::Impl::schedule_flush(State& st) {
  if (st.flush_posted || st.removed) {
    return;
  }
  st.flush_posted = true;
  asio::post(ex, [self = shared_from_this(), w = st.weak_from_this()] {
    auto s = w.lock();
    if (!s) {
      return;
    }
    s->flush_posted = false;
    self->flush(*s);
    self->send_batch();
  });
}

void Endpoint::Impl::emit(State& st, const std::uint8_t* pkt, std::size_t len, const ngtcp2_path& path) {
  if (st.relay) {
    if (relays) {
      relays->send(*st.relay, std::span<const std::uint8_t>(pkt, len));
    }
    return;
  }
  emit_udp(pkt, len, path.remote.addr, path.remote.addrlen);
}

void Endpoint::Impl::emit_udp(const std::uint8_t* pkt, std::size_t len, const sockaddr* to_addr, socklen_t to_len) {
  if (tx_count == kTxBatch) {
    send_batch();
    if (tx_count == kTxBatch) {
      return;  // still blocked: the packet is lost, QUIC recovers it
    }
  }
  std::uint8_t* slot = tx_buf.data() + tx_count * kTxSlot;
  if (slot != pkt) {
    std::memcpy(slot, pkt, std::min(len, kTxSlot));
  }
  SockAddr& to = tx_addr[tx_count];
  to.len = to_len;
  std::memcpy(&to.storage, to_addr, std::min<std::size_t>(to.len, sizeof(sockaddr_storage)));
  tx_iov[tx_count] = iovec{slot, std::min(len, kTxSlot)};
  auto& h = tx_msgs[tx_count].msg_hdr;
  h = msghdr{};
  h.msg_name = &to.storage;
  h.msg_namelen = to.len;
  h.msg_iov = &tx_iov[tx_count];
  h.msg_iovlen = 1;
  ++tx_count;
}

void Endpoint::Impl::send_batch() {
  if (tx_blocked || closed) {
    if (closed) {
      tx_head = tx_count = 0;
    }
    return;
  }
  while (tx_head < tx_count) {
    const int n = sendmmsg(fd, tx_msgs.data() + tx_head, static_cast<unsigned>(tx_count - tx_head), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        tx_blocked = true;
        ++loops;
        asio::co_spawn(ex, writable_loop(shared_from_this()), asio::detached);
        return;
      }
      ++tx_head;  // an unreachable destination: drop that packet
      continue;
    }
    tx_head += static_cast<std::size_t>(n);
  }
  tx_head = tx_count = 0;
}

Task<void> Endpoint::Impl::writable_loop(std::shared_ptr<Impl> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [ec] = co_await self->socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  self->tx_blocked = false;
  if (!ec && !self->closed) {
    // Compact the unsent packets to the front, keeping their slots' contents.
    if (self->tx_head > 0) {
      const std::size_t left = self->tx_count - self->tx_head;
      for (std::size_t i = 0; i < left; ++i) {
        const std::size_t from = self->tx_head + i;
        std::memmove(self->tx_buf.data() + i * kTxSlot, self->tx_buf.data() + from * kTxSlot, self->tx_iov[from].iov_len);
        self->tx_addr[i] = self->tx_addr[from];
        self->tx_iov[i] = iovec{self->tx_buf.data() + i * kTxSlot, self->tx_iov[from].iov_len};
        auto& h = self->tx_msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &self->tx_addr[i].storage;
        h.msg_namelen = self->tx_addr[i].len;
        h.msg_iov = &self->tx_iov[i];
        h.msg_iovlen = 1;
      }
      self->tx_head = 0;
      self->tx_count = left;
    }
    self->send_batch();
    if (!self->tx_blocked) {
      auto waiters = std::move(self->tx_waiters);
      self->tx_waiters.clear();
      for (auto& w : waiters) {
        if (auto st = w.lock()) {
          st->tx_waiting = false;
          self->flush(*st);
        }
      }
      self->send_batch();
    }
  }
  if (--self->loops == 0) {
    self->done_wait.notify();
  }
}

void Endpoint::Impl::flush(State& st) {
  if (st.removed || st.close || st.conn == nullptr) {
    return;
  }
  if (tx_blocked && !st.relay) {
    if (!st.tx_waiting) {
      st.tx_waiting = true;
      tx_waiters.push_back(st.weak_from_this());
    }
    return;
  }
  const ngtcp2_tstamp ts = now_ns();
  const std::size_t max_pkt = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(st.conn), kTxSlot);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool conn_blocked = false;
  std::size_t packets = 0;
  for (;;) {
    if (!st.relay) {
      if (tx_count == kTxBatch) {
        send_batch();
      }
      if (tx_blocked) {
        if (!st.tx_waiting) {
          st.tx_waiting = true;
          tx_waiters.push_back(st.weak_from_this());
        }
        break;
      }
    }
    while (!st.sendq.empty() && !st.sendq.front()->wants_send()) {
      st.sendq.front()->queued = false;
      st.sendq.pop_front();
    }
    StreamState* s = nullptr;
    std::int64_t sid = -1;
    ngtcp2_vec vec[8];
    std::size_t vcnt = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool all = true;
    if (!st.sendq.empty()) {
      StreamState* front = st.sendq.front().get();
      const bool has_data = front->sent < front->written;
      if (!has_data || (!conn_blocked && ngtcp2_conn_get_max_data_left(st.conn) > 0)) {
        s = front;
        sid = s->id;
        vcnt = s->fill_vecs(vec, 8, all);
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->fin_requested && all) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
    }
    std::uint8_t* dest = st.relay ? scratch.data() : tx_buf.data() + tx_count * kTxSlot;
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(st.conn, &ps.path, &pi, dest, max_pkt, &ndatalen, flags,
                                                          sid, vec, vcnt, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->written) {
          s->fin_sent = true;
        }
        if (!s->wants_send()) {
          s->queued = false;
          st.sendq.pop_front();
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (s != nullptr && ngtcp2_conn_get_max_stream_data_left(st.conn, s->id) == 0) {
          s->queued = false;
          st.sendq.pop_front();
        } else {
          conn_blocked = true;
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s != nullptr) {
          // We did not end this half, so the peer stopped it (STOP_SENDING):
          // ngtcp2 has answered with RESET_STREAM; the writer must learn of it.
          if (!s->write_abandoned && !s->stop_code) {
            s->stop_code = 0;
            s->write_wait.notify();
          }
          s->queued = false;
          st.sendq.pop_front();
        }
        continue;
      }
      close_with_error(st, static_cast<int>(nwrite));
      return;
    }
    if (s != nullptr && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->written) {
        s->fin_sent = true;
      }
      // Round robin: the stream goes behind the others once it has filled a packet.
      auto front = std::move(st.sendq.front());
      st.sendq.pop_front();
      if (front->wants_send()) {
        st.sendq.push_back(std::move(front));
      } else {
        front->queued = false;
      }
    }
    if (nwrite == 0) {
      break;
    }
    emit(st, dest, static_cast<std::size_t>(nwrite), ps.path);
    if (++packets >= kMaxPacketsPerFlush) {
      schedule_flush(st);
      break;
    }
  }
  arm_timer(st);
}

void Endpoint::Impl::arm_timer(State& st) {
  if (st.removed) {
    return;
  }
  const ngtcp2_tstamp exp = st.close ? st.linger_until : ngtcp2_conn_get_expiry(st.conn);
  if (exp >= st.armed) {
    return;  // the earlier deadline fires first and re-arms
  }
  st.armed = exp;
  st.timer.expires_at(to_time_point(exp));
}

Task<void> Endpoint::Impl::timer_loop(std::shared_ptr<Impl> self, std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!st->removed) {
    auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (st->removed) {
      break;
    }
    if (ec) {
      continue;  // re-armed
    }
    st->armed = UINT64_MAX;
    st->timer.expires_at(asio::steady_timer::time_point::max());
    self->on_timer(*st);
  }
}

void Endpoint::Impl::on_timer(State& st) {
  const ngtcp2_tstamp now = now_ns();
  if (st.close) {
    if (now >= st.linger_until) {
      remove(st);
    } else {
      arm_timer(st);
    }
    return;
  }
  if (now < ngtcp2_conn_get_expiry(st.conn)) {
    arm_timer(st);
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(st.conn, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(st, CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, {}}, false);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(st, CloseInfo{CloseInfo::Kind::HandshakeTimeout, false, 0, {}}, false);
    return;
  }
  if (rv != 0) {
    close_with_error(st, rv);
    return;
  }
  flush(st);
  send_batch();
}

Result<std::shared_ptr<State>> Endpoint::Impl::make_conn(bool server, const SockAddr& remote,
                                                         const std::optional<RelayRoute>& route,
                                                         const ngtcp2_pkt_hd* hd, std::string alpn,
                                                         std::optional<NodeId> expected,
                                                         const ngtcp2_cid* retry_odcid) {
  auto st = std::make_shared<State>(shared_from_this(), ex);
  st->server = server;
  st->expected = expected;
  st->wanted_alpn = std::move(alpn);
  st->relay = route;
  st->remote_sa = remote;
  st->remote_addr = SockAddr::to_socket_addr(remote.sa()).value_or(SocketAddr{});
  st->local = route ? relays->local_addr(route->url) : bound_sa;

  const bool loopback = !route && st->remote_addr.is_loopback();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = loopback ? kLoopbackPayload : kWanPayload;
  settings.no_tx_udp_payload_size_shaping = loopback ? 1 : 0;
  settings.handshake_timeout = to_ns(config.handshake_timeout);
  if (loopback) {
    settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  }
  settings.rand_ctx.native_handle = nullptr;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.opened_stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = config.connection_window;
  params.initial_max_streams_bidi = config.max_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(config.idle_timeout);
  params.active_connection_id_limit = 4;
  params.max_udp_payload_size = 65527;

  const ngtcp2_callbacks callbacks = make_callbacks(server);
  ngtcp2_path path{{const_cast<sockaddr*>(st->local.sa()), st->local.len},
                   {const_cast<sockaddr*>(st->remote_sa.sa()), st->remote_sa.len},
                   nullptr};
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  int rv = 0;
  if (server) {
    if (retry_odcid != nullptr) {
      // After our Retry: the client's first destination id came back in the
      // token, and the id it dials now is the one the Retry gave it.
      params.original_dcid = *retry_odcid;
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    } else {
      params.original_dcid = hd->dcid;
    }
    rv = ngtcp2_conn_server_new(&st->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings, &params,
                                nullptr, st.get());
  } else {
    ngtcp2_cid dcid;
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&st->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                nullptr, st.get());
  }
  if (rv != 0) {
    st->conn = nullptr;
    return AppError::network(std::string("QUIC connection setup failed: ") + ngtcp2_strerror(rv));
  }
  if (config.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(st->conn, to_ns(config.keep_alive));
  }

  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  rv = gnutls_init(&st->session, flags);
  if (rv == 0) {
    rv = gnutls_priority_set_direct(st->session, kQuicPriority, nullptr);
  }
  if (rv == 0) {
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(st->session)
                : ngtcp2_crypto_gnutls_configure_client_session(st->session);
  }
  if (rv == 0) {
    rv = gnutls_credentials_set(st->session, GNUTLS_CRD_CERTIFICATE, tls->credentials());
  }
  if (rv == 0) {
    // The server lists the accepted protocols (a placeholder nobody offers when
    // none is accepted); ALPN is mandatory both ways.
    std::vector<std::vector<std::uint8_t>> names;
    if (server) {
      for (const auto& a : config.alpns) {
        names.push_back(alpn_wire(a));
      }
      if (names.empty()) {
        names.push_back(alpn_wire("-"));
      }
    } else {
      names.push_back(alpn_wire(st->wanted_alpn));
    }
    std::vector<gnutls_datum_t> data;
    for (auto& n : names) {
      data.push_back(gnutls_datum_t{n.data(), static_cast<unsigned>(n.size())});
    }
    rv = gnutls_alpn_set_protocols(st->session, data.data(), static_cast<unsigned>(data.size()),
                                   GNUTLS_ALPN_MANDATORY);
  }
  if (rv != 0) {
    return AppError::network(std::string("TLS session setup failed: ") + gnutls_strerror(rv));
  }
  if (server) {
    gnutls_certificate_server_set_request(st->session, GNUTLS_CERT_REQUIRE);
  }
  st->ref.get_conn = get_conn_cb;
  st->ref.user_data = st.get();
  gnutls_session_set_ptr(st->session, &st->ref);
  ngtcp2_conn_set_tls_native_handle(st->conn, st->session);

  register_cid(st, cid_key(scid.data, scid.datalen));
  if (server) {
    register_cid(st, cid_key(hd->dcid.data, hd->dcid.datalen));
  }
  conns.insert(st);
  stat_connections = conns.size();
  asio::co_spawn(ex, timer_loop(shared_from_this(), st), asio::detached);
  return st;
}

void Endpoint::Impl::register_cid(const std::shared_ptr<State>& st, std::string key) {
  st->cids.push_back(key);
  by_cid[std::move(key)] = st;
}

void Endpoint::Impl::close_with_error(State& st, int liberr) {
  if (st.close || st.removed) {
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  std::string reason;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(st.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    reason = tls_alert_text(ccerr.error_code);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    reason = ngtcp2_strerror(liberr);
  }
  if (st.key_mismatch) {
    reason = "the peer's key does not match the node id dialled";
  } else if (st.no_peer_key) {
    reason = "the peer presented no Ed25519 certificate";
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t* dest = scratch.data();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(st.conn, &ps.path, &pi, dest, kTxSlot, &ccerr, now_ns());
  if (n > 0) {
    st.close_pkt.assign(dest, dest + n);
    emit(st, st.close_pkt.data(), st.close_pkt.size(), ps.path);
    send_batch();
  }
  finish(st, CloseInfo{CloseInfo::Kind::Transport, false, ccerr.error_code, std::move(reason)}, n > 0);
}

void Endpoint::Impl::close_app(State& st, std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (st.close || st.removed) {
    return;
  }
  flush(st);
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t* dest = scratch.data();
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(st.conn, &ps.path, &pi, dest, kTxSlot, &ccerr, now_ns());
  if (n > 0) {
    st.close_pkt.assign(dest, dest + n);
    emit(st, st.close_pkt.data(), st.close_pkt.size(), ps.path);
    send_batch();
  }
  finish(st, CloseInfo{kind, false, code, std::string(reason)}, n > 0 && kind != CloseInfo::Kind::EndpointClosed);
}

void Endpoint::Impl::finish(State& st, CloseInfo info, bool linger) {
  if (st.close || st.removed) {
    return;
  }
  {
    std::lock_guard lock(st.close_mutex);
    st.close_copy = info;
  }
  st.close = std::move(info);
  st.state_wait.notify();
  st.accept_wait.notify();
  st.open_wait.notify();
  for (auto& [id, s] : st.streams) {
    s->read_wait.notify();
    s->write_wait.notify();
  }
  for (auto& s : st.incoming) {
    s->read_wait.notify();
    s->write_wait.notify();
  }
  if (linger) {
    st.linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(st.conn);
    st.armed = UINT64_MAX;
    arm_timer(st);
  } else {
    remove(st);
  }
}

void Endpoint::Impl::remove(State& st) {
  if (st.removed) {
    return;
  }
  st.removed = true;
  for (const auto& key : st.cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &st) {
      by_cid.erase(it);
    }
  }
  st.cids.clear();
  for (auto& [id, s] : st.streams) {
    s->closed = true;
    s->release(pool);
    s->read_wait.notify();
    s->write_wait.notify();
  }
  st.streams.clear();
  st.sendq.clear();
  st.blocked_writers.clear();
  st.timer.cancel();
  uncount_handshake(st);
  auto self = st.shared_from_this();
  conns.erase(self);
  stat_connections = conns.size();
  // The ngtcp2 and TLS objects go with the state; nothing calls into them once
  // `removed` is set. The state lets go of the endpoint here.
  asio::post(ex, [self, ep = std::move(st.ep)]() mutable { self.reset(); });
}

void Endpoint::Impl::on_handshake_completed(State& st) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(st.session, &proto) == 0) {
    st.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  st.handshake_done = true;
  uncount_handshake(st);
  if (!st.server) {
    st.state_wait.notify();
    return;
  }
  const bool known_alpn = std::find(config.alpns.begin(), config.alpns.end(), st.alpn) != config.alpns.end();
  if (!st.remote_known || !known_alpn || closed) {
    return;  // cannot happen with mandatory ALPN and a required certificate
  }
  accept_q.push_back(std::make_shared<Connection>(st.shared_from_this()));
  accept_wait.notify();
}

void Endpoint::Impl::shutdown_now() {
  if (closed) {
    return;
  }
  std::vector<std::shared_ptr<State>> all(conns.begin(), conns.end());
  for (auto& st : all) {
    close_app(*st, 0, "", CloseInfo::Kind::EndpointClosed);
    remove(*st);
  }
  send_batch();
  closed = true;
  closed_flag = true;
  auto pending = std::move(accept_q);
  accept_q.clear();
  accept_wait.notify();
  if (relays) {
    relays->stop();
  }
  boost::system::error_code ec;
  socket.cancel(ec);
  socket.close(ec);
  pending.clear();
}

// ------------------------------- Streams ------------------------------------

namespace {

class QuicReader final : public ByteReader {
 public:
  QuicReader(std::shared_ptr<Connection> owner, std::shared_ptr<State> st, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), st_(std::move(st)), s_(std::move(s)) {}
  ~QuicReader() override {
    asio::post(st_->ex, [st = st_, s = s_] {
      if (s->fin_recv || s->reset_code || s->closed || st->removed || st->close || st->conn == nullptr) {
        return;
      }
      s->read_abandoned = true;
      ngtcp2_conn_shutdown_stream_read(st->conn, s->id, 0);
      const std::size_t held = s->recv.size();
      ngtcp2_conn_extend_max_offset(st->conn, held);
      s->recv.clear();
      if (st->ep) {
        st->ep->schedule_flush(*st);
      }
    });
  }

  Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto op = read_on_strand(st_, s_, buffer);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

 private:
  static Task<IoResult<std::size_t>> read_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s,
                                                    std::span<std::uint8_t> buffer) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    for (;;) {
      if (s->recv.size() > 0) {
        const std::size_t n = s->recv.take(buffer);
        credit(*st, *s, n);
        co_return n;
      }
      if (s->fin_recv) {
        co_return std::size_t{0};
      }
      if (s->reset_code) {
        co_return tl::unexpected(io_error(ECONNRESET, "stream reset by peer (code " + std::to_string(*s->reset_code) + ")"));
      }
      if (st->close) {
        co_return tl::unexpected(io_error(ECONNABORTED, "connection " + st->close->display()));
      }
      if (s->closed) {
        co_return tl::unexpected(io_error(ECONNRESET, "stream closed"));
      }
      // Bytes that arrive while the reader waits go straight into its buffer.
      s->lent = buffer;
      s->lent_filled = 0;
      const bool ok = co_await s->read_wait.wait();
      const std::size_t got = s->lent_filled;
      s->lent = {};
      s->lent_filled = 0;
      if (got > 0) {
        credit(*st, *s, got);
        co_return got;
      }
      if (!ok) {
        co_return tl::unexpected(aborted_error());
      }
    }
  }

  // Opens the flow-control windows by the `n` bytes the reader took.
  static void credit(State& st, const StreamState& s, std::size_t n) {
    if (!st.removed && !st.close && st.conn != nullptr) {
      ngtcp2_conn_extend_max_stream_offset(st.conn, s.id, n);
      ngtcp2_conn_extend_max_offset(st.conn, n);
      if (st.ep) {
        st.ep->schedule_flush(st);
      }
    }
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<State> st_;
  std::shared_ptr<StreamState> s_;
};

class QuicWriter final : public ByteWriter {
 public:
  QuicWriter(std::shared_ptr<Connection> owner, std::shared_ptr<State> st, std::shared_ptr<StreamState> s)
      : owner_(std::move(owner)), st_(std::move(st)), s_(std::move(s)) {}
  ~QuicWriter() override {
    asio::post(st_->ex, [st = st_, s = s_] {
      if (s->fin_requested || s->closed || st->removed || st->close || st->conn == nullptr) {
        return;
      }
      s->write_abandoned = true;
      ngtcp2_conn_shutdown_stream_write(st->conn, s->id, 0);
      if (st->ep) {
        st->ep->schedule_flush(*st);
      }
    });
  }

  Task<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto op = write_on_strand(st_, s_, data);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

  // The whole batch in one hop onto the strand, waiting there for room.
  Task<IoResult<void>> write_vectored(std::span<const std::span<const std::uint8_t>> parts) override {
    auto op = write_all_on_strand(st_, s_, parts);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

  Task<IoResult<void>> shutdown() override {
    auto op = shutdown_on_strand(st_, s_);
    auto r = co_await on_strand(st_->ex, std::move(op));
    co_return r;
  }

 private:
  static std::optional<core::IoError> write_error(const State& st, const StreamState& s) {
    if (s.stop_code) {
      return io_error(EPIPE, "stream stopped by peer");
    }
    if (st.close) {
      return io_error(ECONNABORTED, "connection " + st.close->display());
    }
    if (s.closed || st.removed) {
      return io_error(EPIPE, "stream closed");
    }
    if (s.fin_requested) {
      return io_error(EPIPE, "stream already shut down");
    }
    return std::nullopt;
  }

  static void enqueue(State& st, const std::shared_ptr<StreamState>& s) {
    if (!s->queued) {
      s->queued = true;
      st.sendq.push_back(s);
    }
    if (st.ep) {
      st.ep->schedule_flush(st);
    }
  }

  // Takes as much of `data` as the send buffers have room for; 0 when they are
  // full (the stream is then listed to be woken when the connection's fall).
  static std::size_t append_some(State& st, const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data) {
    const std::uint64_t held = s->written - s->acked;
    if (held < kStreamSendBuffer && st.send_buffered < kConnSendBuffer) {
      const std::uint64_t room = std::min(kStreamSendBuffer - held, kConnSendBuffer - st.send_buffered);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room));
      s->append(data.first(n), st.ep->pool);
      st.send_buffered += n;
      enqueue(st, s);
      return n;
    }
    if (held < kStreamSendBuffer) {
      st.blocked_writers.push_back(s);
    }
    return 0;
  }

  static Task<IoResult<std::size_t>> write_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s,
                                                     std::span<const std::uint8_t> data) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    for (;;) {
      if (auto e = write_error(*st, *s)) {
        co_return tl::unexpected(std::move(*e));
      }
      const std::size_t n = append_some(*st, s, data);
      if (n > 0) {
        co_return n;
      }
      const bool ok = co_await s->write_wait.wait();
      if (!ok) {
        co_return tl::unexpected(aborted_error());
      }
    }
  }

  static Task<IoResult<void>> write_all_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s,
                                                  std::span<const std::span<const std::uint8_t>> parts) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    for (std::span<const std::uint8_t> data : parts) {
      while (!data.empty()) {
        if (auto e = write_error(*st, *s)) {
          co_return tl::unexpected(std::move(*e));
        }
        const std::size_t n = append_some(*st, s, data);
        if (n > 0) {
          data = data.subspan(n);
          continue;
        }
        const bool ok = co_await s->write_wait.wait();
        if (!ok) {
          co_return tl::unexpected(aborted_error());
        }
      }
    }
    co_return IoResult<void>{};
  }

  static Task<IoResult<void>> shutdown_on_strand(std::shared_ptr<State> st, std::shared_ptr<StreamState> s) {
    if (auto e = write_error(*st, *s)) {
      co_return tl::unexpected(std::move(*e));
    }
    s->fin_requested = true;
    enqueue(*st, s);
    co_return IoResult<void>{};
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<State> st_;
  std::shared_ptr<StreamState> s_;
};

BiStream make_bi(std::shared_ptr<Connection> owner, const std::shared_ptr<State>& st,
                 const std::shared_ptr<StreamState>& s) {
  BiStream bi;
  bi.reader = std::make_unique<QuicReader>(owner, st, s);
  bi.writer = std::make_unique<QuicWriter>(std::move(owner), st, s);
  return bi;
}

AppError closed_error(const CloseInfo& info) { return AppError::network("QUIC connection " + info.display()); }

Task<Result<BiStream>> open_bi_on_strand(std::shared_ptr<Connection> owner, std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (st->close) {
      co_return closed_error(*st->close);
    }
    if (st->removed || st->conn == nullptr) {
      co_return AppError::network("QUIC connection closed");
    }
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(st->conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(id, st->ex);
      ngtcp2_conn_set_stream_user_data(st->conn, id, s.get());
      st->streams.emplace(id, s);
      co_return make_bi(std::move(owner), st, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return AppError::network(std::string("cannot open a QUIC stream: ") + ngtcp2_strerror(rv));
    }
    const bool ok = co_await st->open_wait.wait();
    if (!ok) {
      co_return AppError::network("opening a QUIC stream was cancelled");
    }
  }
}

Task<std::optional<BiStream>> accept_bi_on_strand(std::shared_ptr<Connection> owner, std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (!st->incoming.empty()) {
      auto s = std::move(st->incoming.front());
      st->incoming.pop_front();
      co_return make_bi(std::move(owner), st, s);
    }
    if (st->close || st->removed) {
      co_return std::nullopt;
    }
    const bool ok = co_await st->accept_wait.wait();
    if (!ok) {
      co_return std::nullopt;
    }
  }
}

Task<CloseInfo> closed_on_strand(std::shared_ptr<State> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (st->close) {
      co_return *st->close;
    }
    if (st->removed) {
      co_return CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, {}};
    }
    const bool ok = co_await st->state_wait.wait();
    if (!ok) {
      co_return CloseInfo{CloseInfo::Kind::EndpointClosed, false, 0, "wait cancelled"};
    }
  }
}

}  // namespace

// ------------------------------- Connection ---------------------------------

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  // The last handle (streams hold one too) closes the connection.
  asio::post(state_->ex, [st = state_] {
    if (st->ep && !st->close && !st->removed) {
      st->ep->close_app(*st, 0, "", CloseInfo::Kind::Application);
    }
  });
}

NodeId Connection::remote_node_id() const { return state_->remote; }
const std::string& Connection::alpn() const { return state_->alpn; }
SocketAddr Connection::remote_addr() const { return state_->remote_addr; }
bool Connection::is_relayed() const { return state_->relay.has_value(); }

Task<Result<BiStream>> Connection::open_bi() {
  auto op = open_bi_on_strand(shared_from_this(), state_);
  auto r = co_await on_strand(state_->ex, std::move(op));
  co_return r;
}

Task<std::optional<BiStream>> Connection::accept_bi() {
  auto op = accept_bi_on_strand(shared_from_this(), state_);
  auto r = co_await on_strand(state_->ex, std::move(op));
  co_return r;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(state_->ex, [st = state_, code, reason = std::string(reason)] {
    if (st->ep && !st->close && !st->removed) {
      st->ep->close_app(*st, code, reason, CloseInfo::Kind::Application);
    }
  });
}

Task<CloseInfo> Connection::closed() {
  auto op = closed_on_strand(state_);
  auto r = co_await on_strand(state_->ex, std::move(op));
  co_return r;
}

std::optional<CloseInfo> Connection::close_info() const {
  std::lock_guard lock(state_->close_mutex);
  return state_->close_copy;
}

// ------------------------------- Endpoint -----------------------------------

namespace {

Task<Result<std::shared_ptr<Connection>>> connect_on_strand(std::shared_ptr<Endpoint::Impl> ep, EndpointAddr addr,
                                                            std::string alpn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  if (ep->closed) {
    co_return AppError::network("the QUIC endpoint is closed");
  }
  if (addr.id == ep->id) {
    co_return AppError::network("cannot connect to this node itself");
  }
  std::optional<SockAddr> remote;
  std::optional<RelayRoute> route;
  for (const auto& a : addr.direct) {
    if (a.is_v4() == ep->bound.is_v4() && !a.is_unspecified() && a.port != 0) {
      remote = SockAddr::from(a);
      break;
    }
  }
  if (!remote && ep->relays) {
    for (const auto& url : addr.relay_urls) {
      auto r = ep->relays->route_to(url, addr.id);
      if (r) {
        remote = r->first;
        route = r->second;
        break;
      }
    }
  }
  if (!remote) {
    co_return AppError::network("no usable address for the peer (no direct address of the socket's family, no relay)");
  }
  if (route) {
    auto wait = ep->relays->wait_connected(route->url, ep->config.handshake_timeout);
    const bool up = co_await std::move(wait);
    if (!up) {
      co_return AppError::network("the relay " + route->url + " is not connected");
    }
    if (ep->closed) {
      co_return AppError::network("the QUIC endpoint is closed");
    }
  }
  auto made = ep->make_conn(false, *remote, route, nullptr, alpn, addr.id);
  if (!made) {
    co_return made.error();
  }
  auto st = *made;
  ep->flush(*st);
  ep->send_batch();
  for (;;) {
    if (st->close) {
      break;
    }
    if (st->handshake_done) {
      if (!st->remote_known || st->remote != addr.id) {
        ep->close_app(*st, 0, "identity check failed", CloseInfo::Kind::Application);
        co_return AppError::network("the peer's key does not match the node id dialled");
      }
      if (st->alpn != alpn) {
        ep->close_app(*st, 0, "protocol mismatch", CloseInfo::Kind::Application);
        co_return AppError::network("the peer did not accept the protocol \"" + alpn + "\"");
      }
      co_return std::make_shared<Connection>(st);
    }
    const bool ok = co_await st->state_wait.wait();
    if (!ok) {
      ep->close_app(*st, 0, "cancelled", CloseInfo::Kind::Application);
      co_return AppError::network("connecting was cancelled");
    }
  }
  const CloseInfo& info = *st->close;
  if (st->key_mismatch) {
    co_return AppError::network("the peer's key does not match the node id dialled");
  }
  if (info.kind == CloseInfo::Kind::Transport && (info.code & 0xff00) == NGTCP2_CRYPTO_ERROR &&
      (info.code & 0xff) == GNUTLS_A_NO_APPLICATION_PROTOCOL) {
    co_return AppError::network("the peer refused the protocol \"" + alpn + "\"");
  }
  co_return AppError::network("QUIC handshake failed: " + info.display());
}

Task<std::shared_ptr<Connection>> accept_on_strand(std::shared_ptr<Endpoint::Impl> ep) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (!ep->accept_q.empty()) {
      auto c = std::move(ep->accept_q.front());
      ep->accept_q.pop_front();
      co_return c;
    }
    if (ep->closed) {
      co_return nullptr;
    }
    const bool ok = co_await ep->accept_wait.wait();
    if (!ok) {
      co_return nullptr;
    }
  }
}

Task<void> close_on_strand(std::shared_ptr<Endpoint::Impl> ep) {
  co_await asio::this_coro::throw_if_cancelled(false);
  ep->shutdown_now();
  if (ep->relays) {
    co_await ep->relays->stop_and_wait();
  }
  while (ep->loops > 0) {
    co_await ep->done_wait.wait();
  }
}

}  // namespace

Task<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(EndpointConfig config) {
  auto base = co_await asio::this_coro::executor;
  runtime::Executor strand = asio::make_strand(base);
  auto impl = std::make_shared<Impl>(strand, std::move(config));
  auto opened = impl->open();
  if (!opened) {
    co_return opened.error();
  }
  if (impl->config.relays) {
    std::weak_ptr<PacketSink> sink = std::static_pointer_cast<PacketSink>(impl);
    impl->relays = std::make_unique<RelayPaths>(strand, impl->config.key, std::move(sink));
    for (const auto& url : *impl->config.relays) {
      impl->relays->insert(url);
    }
  }
  impl->start();
  co_return std::make_shared<Endpoint>(impl);
}

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  asio::post(impl_->ex, [impl = impl_] { impl->shutdown_now(); });
}

NodeId Endpoint::node_id() const { return impl_->id; }
const NodeSecretKey& Endpoint::secret_key() const { return impl_->config.key; }
std::vector<SocketAddr> Endpoint::local_addrs() const { return {impl_->bound}; }

EndpointAddr Endpoint::addr() const {
  EndpointAddr a;
  a.id = impl_->id;
  a.direct.insert(impl_->direct_addrs.begin(), impl_->direct_addrs.end());
  if (impl_->relays) {
    for (const auto& [url, state] : impl_->relays->states()) {
      if (state == RelayState::Connected) {
        a.relay_urls.insert(url);
      }
    }
  }
  return a;
}

Task<Result<std::shared_ptr<Connection>>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto op = connect_on_strand(impl_, std::move(addr), std::move(alpn));
  auto r = co_await on_strand(impl_->ex, std::move(op));
  co_return r;
}

Task<std::shared_ptr<Connection>> Endpoint::accept() {
  auto op = accept_on_strand(impl_);
  auto r = co_await on_strand(impl_->ex, std::move(op));
  co_return r;
}

void Endpoint::insert_relay(const std::string& url) {
  if (impl_->relays && !impl_->closed_flag) {
    impl_->relays->insert(url);
  }
}

void Endpoint::remove_relay(const std::string& url) {
  if (impl_->relays && !impl_->closed_flag) {
    impl_->relays->remove(url);
  }
}

std::vector<std::pair<std::string, RelayState>> Endpoint::home_relays() const {
  if (!impl_->relays) {
    return {};
  }
  return impl_->relays->states();
}

bool Endpoint::is_closed() const { return impl_->closed_flag; }

EndpointStats Endpoint::stats() const {
  EndpointStats s;
  s.connections = impl_->stat_connections;
  s.handshakes = impl_->stat_handshakes;
  s.retries = impl_->stat_retries;
  s.dropped = impl_->stat_dropped;
  return s;
}

Task<void> Endpoint::close() {
  auto op = close_on_strand(impl_);
  co_await asio::co_spawn(impl_->ex, std::move(op), asio::use_awaitable);
}

}  // namespace velnar::node::transport::quic
