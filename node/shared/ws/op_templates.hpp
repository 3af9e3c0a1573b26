// The operations of ws_ops.hpp as templates over the stream type, for the files
// that instantiate them once per stream type (and only there: instantiating
// them elsewhere is the compile time those files save).
#pragma once

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "node/shared/ws/ws_ops.hpp"

namespace velnar::node::ws::detail {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Each returns Beast's completion values as they are.
template <typename Ws>
Task<IoResult> read(Ws& ws, boost::beast::flat_buffer& buf) {
  co_return co_await ws.async_read(buf, kTuple);
}

template <typename Ws>
Task<IoResult> write(Ws& ws, boost::asio::const_buffer data) {
  co_return co_await ws.async_write(data, kTuple);
}

template <typename Ws>
Task<ErrorCode> close(Ws& ws, boost::beast::websocket::close_reason reason) {
  auto [ec] = co_await ws.async_close(reason, kTuple);
  co_return ec;
}

template <typename Ws>
Task<ErrorCode> ping(Ws& ws, boost::beast::websocket::ping_data payload) {
  auto [ec] = co_await ws.async_ping(payload, kTuple);
  co_return ec;
}

template <typename Ws>
Task<ErrorCode> handshake(Ws& ws, std::string host, std::string target) {
  auto [ec] = co_await ws.async_handshake(host, target, kTuple);
  co_return ec;
}

template <typename Ws>
Task<ErrorCode> accept(Ws& ws, const Request& req) {
  auto [ec] = co_await ws.async_accept(req, kTuple);
  co_return ec;
}

inline const Request& message_of(const RequestParser& parser) { return parser.get(); }
inline const Request& message_of(const Request& req) { return req; }

template <typename Stream, typename Into>
Task<IoResult> http_read(Stream& stream, boost::beast::flat_buffer& buf, Into& into) {
  auto [ec, n] = co_await boost::beast::http::async_read(stream, buf, into, kTuple);
  if (!ec && !transfer_encoding_ok(message_of(into))) {
    ec = boost::beast::http::error::bad_transfer_encoding;
  }
  co_return IoResult{ec, n};
}

template <typename Stream>
Task<IoResult> http_write(Stream& stream, const Response& res) {
  co_return co_await boost::beast::http::async_write(stream, res, kTuple);
}

}  // namespace velnar::node::ws::detail
