// The QUIC endpoint's private state: the connection state, the endpoint's
// implementation and the helpers its files share (buffers, stream state,
// clocks, strand hops). Private to the QUIC module; everything here runs on
// the endpoint's strand unless a comment says otherwise.
#pragma once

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
constexpr std::size_t kRelayPayload = 60000;  // UDP payload on relayed paths, within a relay datagram
constexpr std::size_t kTxSlot = kLoopbackPayload;
constexpr std::size_t kMaxPacketsPerFlush = 256;
constexpr int kSocketBuffer = 8 << 20;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline asio::steady_timer::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) {
    return asio::steady_timer::time_point::max();
  }
  return asio::steady_timer::time_point(std::chrono::nanoseconds(ts));
}

inline ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

inline void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Whom a handshake is counted against: the IP address (any port), or the relay
// and the peer id for a relayed path (the relay vouches for the sender's id).
inline std::string source_key(const SockAddr& from, const std::optional<RelayRoute>& route) {
  if (route) {
    return route->url + '\n' + std::string(reinterpret_cast<const char*>(route->peer.data()), route->peer.size());
  }
  const std::optional<SocketAddr> a = SockAddr::to_socket_addr(from.sa());
  if (!a) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(a->bytes.data()), a->is_v4() ? 4 : 16);
}

inline core::IoError aborted_error() {
  const std::error_code ec = boost::system::error_code(asio::error::operation_aborted);
  return core::IoError{ec, {}};
}

inline core::IoError io_error(int err, std::string context) { return core::IoError::from_errno(err, std::move(context)); }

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

inline std::string tls_alert_text(std::uint64_t code) {
  const auto alert = static_cast<int>(code & 0xff);
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return "TLS alert " + std::to_string(alert) + (name != nullptr ? std::string(" (") + name + ")" : std::string());
}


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
using State = Connection::State;

inline State* state_of(void* user_data) { return static_cast<State*>(user_data); }

// Checks the peer's certificate key in the TLS handshake (endpoint_handshake.cpp).
int verify_peer_cb(gnutls_session_t session);

// Sets the stream callbacks of a connection (endpoint_streams.cpp).
void set_stream_callbacks(ngtcp2_callbacks& cb);

// The strand sides of the Connection handle's stream and close operations.
Task<Result<BiStream>> open_bi_on_strand(std::shared_ptr<Connection> owner, std::shared_ptr<State> st);
Task<std::optional<BiStream>> accept_bi_on_strand(std::shared_ptr<Connection> owner, std::shared_ptr<State> st);
Task<CloseInfo> closed_on_strand(std::shared_ptr<State> st);

}  // namespace velnar::node::transport::quic
