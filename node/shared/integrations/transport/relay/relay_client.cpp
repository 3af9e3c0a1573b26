#include "node/shared/integrations/transport/relay/relay_client.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/shared/http/url.hpp"
#include "node/shared/integrations/transport/relay/relay_protocol.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/telemetry/log.hpp"
#include "node/shared/ws/ws_ops.hpp"

namespace velnar::node::transport::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ops = node::ws;
using tcp = asio::ip::tcp;

namespace {

// Under the networking target, which the default filter keeps at warn.
constexpr std::string_view kTarget = "velnar_node::net::relay";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.data().size()};
}

}  // namespace

struct RelayClient::Impl {
  Impl(runtime::Executor strand_, std::string url_, http::Url parsed_, std::string canonical_,
       const NodeSecretKey& key_, RelayClientOptions options_)
      : strand(std::move(strand_)),
        url(std::move(url_)),
        parsed(std::move(parsed_)),
        canonical(std::move(canonical_)),
        ws_path(relay_ws_path(canonical)),
        key(key_.clone()),
        id(key.public_key()),
        options(std::move(options_)),
        out(options.send_queue_bytes, std::min(options.send_queue_bytes, kMaxFrame)) {}

  const runtime::Executor strand;
  const std::string url;
  const http::Url parsed;
  const std::string canonical;
  const std::string ws_path;
  const NodeSecretKey key;
  const NodeId id;
  const RelayClientOptions options;
  const runtime::CancelToken token;

  mutable std::mutex mutex;
  RelayState state = RelayState::Connecting;
  bool stopped = false;
  bool finished = false;
  FrameQueue out;
  std::deque<RelayDatagram> in;
  RelayClientStats stats;

  runtime::Notify out_ready;      // the writer: a frame was queued, or the connection ends
  runtime::EventCount in_changed;  // recv(): a datagram arrived, or stopped
  runtime::EventCount state_ev;
  runtime::EventCount finished_ev;

  void set_state(RelayState s) {
    {
      std::lock_guard lock(mutex);
      if (stopped || state == s) {
        return;
      }
      state = s;
      if (s != RelayState::Connected) {
        out.clear();
      }
    }
    state_ev.notify_all();
  }

  // Asks the loop to end; the caller waits for `finished` if it wants to.
  void request_stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) {
        return;
      }
      stopped = true;
      state = RelayState::Disconnected;
      out.clear();
      in.clear();
    }
    token.cancel();
    out_ready.notify_one();
    in_changed.notify_all();
    state_ev.notify_all();
  }
};

namespace {

using Impl = RelayClient::Impl;

// One connection attempt and, once logged in, its life. Shared by the
// connection's coroutines (all on the client's strand) so none outlives the stream.
template <typename Ws>
struct Conn {
  template <typename... Args>
  explicit Conn(runtime::Executor ex, runtime::CancelToken t, Args&&... args)
      : ws(ex, std::forward<Args>(args)...), resolver(ex), token(std::move(t)) {}

  Ws ws;
  tcp::resolver resolver;
  const runtime::CancelToken token;  // cancelled when the connection must end
  bool logged_in = false;
  std::string error;
  std::atomic<int> running{0};
  runtime::EventCount ended;

  void fail(std::string why) {
    if (error.empty()) {
      error = std::move(why);
    }
    token.cancel();
  }
};

// Decrements a connection's task count when a helper task ends.
template <typename C>
struct Running {
  explicit Running(C& c) : conn(c) { conn.running.fetch_add(1); }
  ~Running() {
    conn.running.fetch_sub(1);
    conn.ended.notify_all();
  }
  C& conn;
};

template <typename C>
void spawn_helper(const runtime::Executor& ex, Task<void> task) {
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

// Ends the attempt when it takes too long, and closes the socket once the
// connection's token fires (stop, a failed half, or the time limit).
template <typename C>
Task<void> run_watchdog(std::shared_ptr<Impl> impl, std::shared_ptr<C> conn) {
  Running<C> running(*conn);
  const bool slept = co_await runtime::sleep_or_cancel(impl->options.connect_timeout, conn->token);
  if (slept && !conn->logged_in) {
    conn->fail("the relay did not answer in time");
  }
  if (!conn->token.is_cancelled()) {
    co_await conn->token.cancelled();
  }
  conn->resolver.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(conn->ws).socket().close(ignored);
  impl->out_ready.notify_one();
}

template <typename C>
Task<void> run_writer(std::shared_ptr<Impl> impl, std::shared_ptr<C> conn) {
  Running<C> running(*conn);
  for (;;) {
    if (conn->token.is_cancelled()) {
      break;
    }
    std::optional<std::vector<std::uint8_t>> frame;
    {
      std::lock_guard lock(impl->mutex);
      frame = impl->out.pop();
    }
    if (!frame) {
      co_await impl->out_ready.notified();
      continue;
    }
    auto [ec, n] = co_await ops::write(conn->ws, asio::buffer(*frame));
    (void)n;
    {
      std::lock_guard lock(impl->mutex);
      impl->out.recycle(std::move(*frame));
    }
    if (ec) {
      conn->fail(ec.message());
      break;
    }
  }
}

// Reads datagram frames into the receive queue until the connection fails.
template <typename C>
Task<void> run_reader(std::shared_ptr<Impl> impl, std::shared_ptr<C> conn) {
  beast::flat_buffer buf;
  std::vector<RelayDatagram> batch;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await ops::read(conn->ws, buf);
    (void)n;
    if (ec) {
      conn->fail(ec.message());
      break;
    }
    if (!conn->ws.got_binary()) {
      conn->fail("the relay sent a text frame");
      break;
    }
    batch.clear();
    Result<void> parsed = for_each_datagram(bytes_of(buf), kMaxFrameDatagram,
                                            [&batch](const NodeId& from, std::span<const std::uint8_t> data) {
                                              batch.push_back(RelayDatagram{from, {data.begin(), data.end()}});
                                            });
    if (!parsed) {
      conn->fail(parsed.error().text());
      break;
    }
    {
      std::lock_guard lock(impl->mutex);
      for (RelayDatagram& d : batch) {
        if (impl->in.size() >= impl->options.recv_queue_datagrams) {
          ++impl->stats.recv_dropped;
          continue;
        }
        impl->in.push_back(std::move(d));
        ++impl->stats.received;
      }
    }
    impl->in_changed.notify_all();
  }
}

// Dials, logs in and runs one connection to its end. True when the login succeeded.
template <typename C>
Task<bool> run_connection(std::shared_ptr<Impl> impl, std::shared_ptr<C> conn) {
  spawn_helper<C>(impl->strand, run_watchdog(impl, conn));
  auto& ws = conn->ws;
  const http::Url& u = impl->parsed;

  // An address literal needs no resolver (whose lookup a cancel cannot interrupt).
  std::vector<tcp::endpoint> endpoints;
  beast::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(u.host, literal_ec);
  if (!literal_ec) {
    endpoints.emplace_back(literal, u.port);
  } else {
    auto [rec, found] = co_await conn->resolver.async_resolve(u.host, std::to_string(u.port), kTuple);
    if (rec) {
      conn->fail("resolve: " + rec.message());
    }
    for (const auto& entry : found) {
      endpoints.push_back(entry.endpoint());
    }
  }
  if (!conn->token.is_cancelled()) {
    auto dial = ops::connect(beast::get_lowest_layer(ws), std::move(endpoints));
    auto [cec, ep] = co_await std::move(dial);
    (void)ep;
    if (cec) {
      conn->fail("connect: " + cec.message());
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    }
  }
  if constexpr (!std::is_same_v<C, Conn<websocket::stream<beast::tcp_stream>>>) {
    if (!conn->token.is_cancelled()) {
      auto& tls = ws.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        conn->fail("TLS: cannot set the server name");
      } else {
        tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
        const beast::error_code hec = co_await ops::tls_handshake(tls, asio::ssl::stream_base::client);
        if (hec) {
          conn->fail("TLS: " + hec.message());
        }
      }
    }
  }
  beast::flat_buffer buf;
  if (!conn->token.is_cancelled()) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, std::string(kProtocol));
      req.set(beast::http::field::user_agent, "velnar-node");
    }));
    ws.read_message_max(kMaxFrame);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(256 * 1024);
    ws.binary(true);
    std::string host = u.host_header();
    auto upgrade = ops::handshake(ws, std::move(host), impl->ws_path);
    const beast::error_code wec = co_await std::move(upgrade);
    if (wec) {
      conn->fail("handshake: " + wec.message());
    }
  }
  if (!conn->token.is_cancelled()) {
    auto [ec, n] = co_await ops::read(ws, buf);
    (void)n;
    Result<Nonce> nonce = ec ? Result<Nonce>(AppError::network(ec.message())) : decode_challenge(bytes_of(buf));
    if (!nonce) {
      conn->fail("challenge: " + nonce.error().text());
    } else {
      const Login login{impl->id, impl->canonical, sign_login(impl->key, impl->canonical, *nonce)};
      const std::vector<std::uint8_t> frame = encode_login(login);
      auto [lec, ln] = co_await ops::write(ws, asio::buffer(frame));
      (void)ln;
      if (lec) {
        conn->fail("login: " + lec.message());
      }
    }
  }
  if (!conn->token.is_cancelled()) {
    buf.clear();
    auto [ec, n] = co_await ops::read(ws, buf);
    (void)n;
    Result<void> welcome = ec ? Result<void>(AppError::network(ec.message())) : decode_welcome(bytes_of(buf));
    if (!welcome) {
      conn->fail("login refused: " + welcome.error().text());
    }
  }
  if (!conn->token.is_cancelled()) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = impl->options.idle_timeout;
    t.keep_alive_pings = true;
    ws.set_option(t);
    conn->logged_in = true;
    {
      std::lock_guard lock(impl->mutex);
      ++impl->stats.connects;
    }
    impl->set_state(RelayState::Connected);
    log::info(kTarget, "đã kết nối relay", {{"url", impl->url}});
    spawn_helper<C>(impl->strand, run_writer(impl, conn));
    co_await run_reader(impl, conn);
    impl->set_state(RelayState::Disconnected);
    if (!impl->token.is_cancelled()) {
      log::info(kTarget, "mất kết nối relay", {{"url", impl->url}, {"error", conn->error}});
    }
  } else if (!impl->token.is_cancelled()) {
    log::debug(kTarget, "chưa kết nối được relay", {{"url", impl->url}, {"error", conn->error}});
  }
  conn->fail("closed");
  impl->out_ready.notify_one();
  for (;;) {
    const auto epoch = conn->ended.epoch();
    if (conn->running.load() == 0) {
      break;
    }
    co_await conn->ended.wait_past(epoch);
  }
  co_return conn->logged_in;
}

Task<bool> connect_once(std::shared_ptr<Impl> impl) {
  if (impl->parsed.scheme == http::Scheme::Https) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    for (const std::string& pem : impl->options.trusted_ca_pem) {
      beast::error_code ignored;
      ctx.add_certificate_authority(asio::buffer(pem), ignored);
    }
    using C = Conn<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;
    auto conn = std::make_shared<C>(impl->strand, impl->token.child(), ctx);
    const bool ok = co_await run_connection(impl, conn);
    co_return ok;
  }
  using C = Conn<websocket::stream<beast::tcp_stream>>;
  auto conn = std::make_shared<C>(impl->strand, impl->token.child());
  const bool ok = co_await run_connection(impl, conn);
  co_return ok;
}

Task<void> run_loop(std::shared_ptr<Impl> impl) {
  auto backoff = impl->options.backoff_initial;
  for (;;) {
    if (impl->token.is_cancelled()) {
      break;
    }
    impl->set_state(RelayState::Connecting);
    const bool logged_in = co_await connect_once(impl);
    impl->set_state(RelayState::Disconnected);
    if (logged_in) {
      backoff = impl->options.backoff_initial;
    }
    const bool slept = co_await runtime::sleep_or_cancel(backoff, impl->token);
    if (!slept) {
      break;
    }
    if (!logged_in) {
      backoff = std::min(backoff * 2, impl->options.backoff_max);
    }
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->finished = true;
  }
  impl->finished_ev.notify_all();
}

}  // namespace

Result<std::shared_ptr<RelayClient>> RelayClient::start(runtime::Executor executor, std::string url,
                                                        const NodeSecretKey& key, RelayClientOptions options) {
  if (options.max_datagram == 0 || options.max_datagram > kMaxDatagram) {
    return AppError::invalid("max_datagram must be between 1 and 65536");
  }
  if (options.send_queue_bytes < kRecordHeader + options.max_datagram + 1) {
    return AppError::invalid("send_queue_bytes must hold at least one datagram");
  }
  if (options.recv_queue_datagrams == 0) {
    return AppError::invalid("recv_queue_datagrams must be at least 1");
  }
  if (options.backoff_initial.count() <= 0 || options.backoff_max < options.backoff_initial ||
      options.connect_timeout.count() <= 0 || options.idle_timeout.count() <= 0) {
    return AppError::invalid("relay client time limits must be positive");
  }
  Result<std::string> canonical = canonical_relay_url(url);
  if (!canonical) {
    return canonical.error();
  }
  Result<http::Url> parsed = http::parse_url(*canonical);
  if (!parsed) {
    return parsed.error();
  }
  runtime::Executor strand = asio::make_strand(executor);
  auto impl = std::make_shared<Impl>(strand, std::move(url), std::move(*parsed), std::move(*canonical), key,
                                     std::move(options));
  asio::co_spawn(strand, run_loop(impl), [](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(kTarget, "vòng kết nối relay lỗi ngoài dự kiến", {{"error", ex.what()}});
      }
    }
  });
  return std::shared_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

RelayClient::~RelayClient() {
  if (impl_) {
    impl_->request_stop();
  }
}

const std::string& RelayClient::url() const { return impl_->url; }

NodeId RelayClient::node_id() const { return impl_->id; }

RelayState RelayClient::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

RelayClientStats RelayClient::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

bool RelayClient::send(const NodeId& to, std::span<const std::uint8_t> datagram) {
  bool wake = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped || impl_->state != RelayState::Connected || datagram.empty() ||
        datagram.size() > impl_->options.max_datagram) {
      ++impl_->stats.send_dropped;
      return false;
    }
    // The writer only sleeps on an empty queue, so only the first frame wakes it.
    wake = impl_->out.empty();
    if (!impl_->out.push(to, datagram)) {
      ++impl_->stats.send_dropped;
      return false;
    }
    ++impl_->stats.sent;
  }
  if (wake) {
    impl_->out_ready.notify_one();
  }
  return true;
}

std::optional<RelayDatagram> RelayClient::try_recv() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped || impl_->in.empty()) {
    return std::nullopt;
  }
  RelayDatagram d = std::move(impl_->in.front());
  impl_->in.pop_front();
  return d;
}

Task<std::optional<RelayDatagram>> RelayClient::recv() {
  auto impl = impl_;
  for (;;) {
    const auto epoch = impl->in_changed.epoch();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->stopped) {
        co_return std::nullopt;
      }
      if (!impl->in.empty()) {
        RelayDatagram d = std::move(impl->in.front());
        impl->in.pop_front();
        co_return d;
      }
    }
    co_await impl->in_changed.wait_past(epoch);
  }
}

Task<RelayState> RelayClient::state_changed(RelayState seen) {
  auto impl = impl_;
  for (;;) {
    const auto epoch = impl->state_ev.epoch();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->stopped) {
        co_return RelayState::Disconnected;
      }
      if (impl->state != seen) {
        co_return impl->state;
      }
    }
    co_await impl->state_ev.wait_past(epoch);
  }
}

Task<void> RelayClient::stop() {
  auto impl = impl_;
  impl->request_stop();
  for (;;) {
    const auto epoch = impl->finished_ev.epoch();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->finished) {
        co_return;
      }
    }
    co_await impl->finished_ev.wait_past(epoch);
  }
}

}  // namespace velnar::node::transport::relay
