// One relay connection's coroutines, a template over the WebSocket stream.
// Private to relay_client_plain.cpp and relay_client_tls.cpp, which instantiate
// it for one stream each. All of a connection's coroutines run on the client's strand.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/shared/integrations/transport/relay/relay_client_impl.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::transport::relay::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Makes an operation hand back its error code as part of the result instead of throwing, so each
// step can turn a failure into a message for Conn::fail().
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The span points into the buffer, so it goes stale once the buffer is cleared or read into again;
// copy what must live longer.
inline std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.data().size()};
}

using Impl = RelayClient::Impl;

// One connection attempt and, once logged in, its life. Shared by the
// connection's coroutines (all on the client's strand) so none outlives the stream.
template <typename Ws>
struct Conn {
  // Arguments after the token go to the stream's constructor: connect_tls passes its SSL context
  // there, connect_plain passes nothing.
  template <typename... Args>
  explicit Conn(runtime::Executor ex, runtime::CancelToken t, Args&&... args)
      : ws(ex, std::forward<Args>(args)...), resolver(ex), token(std::move(t)) {}

  Ws ws;
  tcp::resolver resolver;
  const runtime::CancelToken token;  // cancelled when the connection must end
  // A plain bool is enough because run_connection writes it and run_watchdog reads it on the same
  // strand.
  bool logged_in = false;
  std::string error;
  // Helper coroutines still inside their body, counted by Running; run_connection returns only
  // after this reaches zero, and `ended` wakes it to look again.
  std::atomic<int> running{0};
  runtime::EventCount ended;

  // Keeps the first reason only. After a time-out, for example, the watchdog closes the socket and
  // the pending read then fails as well; that second message must not replace the one that
  // explains the end.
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
    // The count drops before the wake-up, so a woken run_connection sees the new value. The
    // reference stays valid because the helper's shared_ptr parameter outlives this local.
    conn.running.fetch_sub(1);
    conn.ended.notify_all();
  }
  C& conn;
};

template <typename C>
void spawn_helper(const runtime::Executor& ex, Task<void> task) {
  // A detached coroutine has no caller to throw to, so its exception arrives here and is rethrown
  // just to read its text for the log.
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
  // The wait ends early when the token fires. A full wait counts as a time-out only if the login
  // is not done by then; with the default of 10 s, a login after 3 s leaves this check without
  // effect.
  const bool slept = co_await runtime::sleep_or_cancel(impl->options.connect_timeout, conn->token);
  if (slept && !conn->logged_in) {
    conn->fail("the relay did not answer in time");
  }
  // After a login in time the watchdog stays parked here for the rest of the connection, since it
  // is what closes the socket at the end.
  if (!conn->token.is_cancelled()) {
    co_await conn->token.cancelled();
  }
  conn->resolver.cancel();
  beast::error_code ignored;
  // Closing the socket is what stops the other coroutines: their pending connect, read or write
  // completes with an error, and they leave their loops through it.
  beast::get_lowest_layer(conn->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(conn->ws).socket().close(ignored);
  // A writer with an empty queue waits on this signal and not on the socket, so closing alone
  // would not wake it.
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
      // The mutex covers the queue access alone and is released before any co_await; holding it
      // across the write would block send() for as long as the socket is slow.
      std::lock_guard lock(impl->mutex);
      frame = impl->out.pop();
    }
    if (!frame) {
      co_await impl->out_ready.notified();
      continue;
    }
    // One frame at a time, as the stream allows a single write in progress. The frame has already
    // left the queue, so a failed write loses its datagrams; only the buffer is given back below.
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(*frame), kTuple);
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
    auto [ec, n] = co_await conn->ws.async_read(buf, kTuple);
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
    // The spans passed to the callback point into `buf`, which the next turn clears, so each
    // datagram is copied. Collecting them in `batch` keeps the copying outside the mutex and
    // queues nothing from a frame that turns out malformed.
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
        // Checked per datagram, so a frame can be accepted in part: with 8190 waiting, a limit of
        // 8192 and five arriving, two are queued and three counted as dropped.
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
  // Started before anything else so that the time limit covers the lookup, the dial, the
  // handshakes and the login together.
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
  // From here on, each stage runs only while the token is live. A failed stage cancels it through
  // fail(), the later ones are skipped, and control still reaches the common clean-up at the end.
  if (!conn->token.is_cancelled()) {
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
    (void)ep;
    if (cec) {
      conn->fail("connect: " + cec.message());
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
    }
  }
  // Compiled for the TLS stream only; the plain stream's next layer is a TCP stream without these
  // calls.
  if constexpr (!std::is_same_v<C, Conn<websocket::stream<beast::tcp_stream>>>) {
    if (!conn->token.is_cancelled()) {
      auto& tls = ws.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        conn->fail("TLS: cannot set the server name");
      } else {
        // Checks that the certificate names this host, on top of the chain check that connect_tls
        // switches on. Both this and the server name must be set before the handshake.
        tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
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
    // A larger incoming message makes the read fail, which ends the connection, so this bounds the
    // memory one message can take.
    ws.read_message_max(kMaxFrame);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(256 * 1024);
    // Applies to the login and to the datagram frames; run_reader likewise accepts binary messages
    // only.
    ws.binary(true);
    auto [wec] = co_await ws.async_handshake(u.host_header(), impl->ws_path, kTuple);
    if (wec) {
      conn->fail("handshake: " + wec.message());
    }
  }
  if (!conn->token.is_cancelled()) {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    (void)n;
    Result<Nonce> nonce = ec ? Result<Nonce>(AppError::network(ec.message())) : decode_challenge(bytes_of(buf));
    if (!nonce) {
      conn->fail("challenge: " + nonce.error().text());
    } else {
      // The signed URL and the URL sent in the frame are the same canonical string, because the
      // verifier rebuilds the signed message from the frame.
      const Login login{impl->id, impl->canonical, sign_login(impl->key, impl->canonical, *nonce)};
      const std::vector<std::uint8_t> frame = encode_login(login);
      auto [lec, ln] = co_await ws.async_write(asio::buffer(frame), kTuple);
      (void)ln;
      if (lec) {
        conn->fail("login: " + lec.message());
      }
    }
  }
  if (!conn->token.is_cancelled()) {
    // Reads append to the buffer. Without this the welcome would sit behind the challenge bytes
    // and fail decode_welcome's one-byte size check.
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    (void)n;
    Result<void> welcome = ec ? Result<void>(AppError::network(ec.message())) : decode_welcome(bytes_of(buf));
    if (!welcome) {
      conn->fail("login refused: " + welcome.error().text());
    }
  }
  if (!conn->token.is_cancelled()) {
    // Set only now because the watchdog limits everything before the login. Pings keep a quiet but
    // healthy connection from reaching the idle limit.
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
    // The writer starts after the login exchange, so its writes cannot overlap the login frame.
    // The reader runs in this coroutine, and its return marks the end of the connection.
    spawn_helper<C>(impl->strand, run_writer(impl, conn));
    co_await run_reader(impl, conn);
    // Leaving Connected also clears the outgoing queue, so frames meant for this connection are
    // not sent on the next one.
    impl->set_state(RelayState::Disconnected);
    // The client's own token is cancelled by a requested stop, which is not worth logging as a
    // lost connection.
    if (!impl->token.is_cancelled()) {
      log::info(kTarget, "mất kết nối relay", {{"url", impl->url}, {"error", conn->error}});
    }
  } else if (!impl->token.is_cancelled()) {
    log::debug(kTarget, "chưa kết nối được relay", {{"url", impl->url}, {"error", conn->error}});
  }
  // Keeps an earlier error if there is one; the point here is to cancel the token so that the
  // watchdog and the writer finish.
  conn->fail("closed");
  impl->out_ready.notify_one();
  for (;;) {
    // The epoch is taken before the count is read. A helper that ends between the two moves the
    // epoch on, so the wait returns at once and the wake-up is not missed.
    const auto epoch = conn->ended.epoch();
    if (conn->running.load() == 0) {
      break;
    }
    co_await conn->ended.wait_past(epoch);
  }
  co_return conn->logged_in;
}

}  // namespace velnar::node::transport::relay::internal
