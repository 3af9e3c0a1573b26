// The relay server's connection coroutines, templates over the stream (plain
// TCP or TLS): the HTTP side here, the WebSocket side (declared here) in
// relay_server_ws.hpp. Private to relay_server*.cpp; each of those files
// instantiates one side for one stream, so that none is a heavy compile.
// Every coroutine of a connection runs on that connection's strand.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/shared/telemetry/log.hpp"
#include "tools/relay/relay_server_state.hpp"

namespace velnar::tools::relay::internal {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using node::AppError;
using node::Result;
namespace log = node::log;

inline constexpr std::size_t kMaxRequestBody = 4096;
inline constexpr std::size_t kMaxRequestHeader = 8192;
// After refusing an oversized request: how long and how much of the rest is read
// and discarded, so that closing with unread bytes (a reset) does not destroy the
// answer before the client reads it.
inline constexpr auto kLingerTime = std::chrono::seconds(1);
inline constexpr std::size_t kLingerBytes = 1024 * 1024;

inline std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.data().size()};
}

// The request target without its query.
std::string path_of(std::string_view target);
// Whether a Sec-WebSocket-Protocol header offers the relay protocol.
bool offers_protocol(std::string_view header);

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
    auto [ec] = co_await s->ws.async_close(websocket::close_reason(code), kTuple);
    (void)ec;
    timer->cancel();
  }
  close_socket(*s);
  s->ready.notify_one();
}

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<beast::ssl_stream<beast::tcp_stream>>;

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
}
// The relay protocol on an upgrade request under the relay URL, and the
// signalling endpoint on one at /signal. Defined in relay_server_ws.hpp,
// instantiated for PlainSession and TlsSession in relay_server_ws_*.cpp.
template <typename S>
Task<void> run_websocket(std::shared_ptr<State> st, std::shared_ptr<S> s, bhttp::request<bhttp::string_body> req);
template <typename S>
Task<void> run_signal(std::shared_ptr<State> st, std::shared_ptr<S> s, bhttp::request<bhttp::string_body> req);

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
  auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
  (void)wn;
  if constexpr (std::is_same_v<S, PlainSession>) {
    // The rest of the request is still coming: read it away for a moment after
    // the answer, or the close would reset the connection and lose the answer.
    if (!wec) {
      beast::error_code ignored;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
      std::vector<std::uint8_t> sink(16 * 1024);
      std::size_t discarded = 0;
      while (discarded < kLingerBytes) {
        auto [rec, rn] = co_await lowest.async_read_some(asio::buffer(sink), kTuple);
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
  for (;;) {
    if (s->token.is_cancelled()) {
      break;
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(kMaxRequestHeader);
    // Each request, the first one included, must come within the idle limit.
    lowest.expires_after(st->options.http_idle_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, kTuple);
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
        auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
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
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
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
  if constexpr (std::is_same_v<S, TlsSession>) {
    beast::get_lowest_layer(s->ws).expires_after(st->options.http_idle_timeout);
    auto [ec] = co_await s->ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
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
}

}  // namespace velnar::tools::relay::internal
