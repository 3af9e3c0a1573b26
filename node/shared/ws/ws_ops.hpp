// Beast's asynchronous operations on the two stream types the node uses (plain
// TCP and TLS over TCP), compiled once here instead of in every file that drives
// a WebSocket or an HTTP exchange. For .cpp files that hold Beast streams; each
// call behaves exactly as the Beast operation it names, completing with its
// error instead of throwing. Thread safety: as Beast's (one reader and one
// writer at a time per stream, on the stream's executor). The stream, buffer,
// parser and message passed by reference must outlive the awaited call.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "node/shared/runtime/task.hpp"

namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}  // namespace boost::beast

namespace velnar::node::ws {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using PlainWs = boost::beast::websocket::stream<PlainStream>;
using TlsWs = boost::beast::websocket::stream<TlsStream>;

using ErrorCode = boost::beast::error_code;
// An operation's error and the bytes it moved.
using IoResult = std::tuple<ErrorCode, std::size_t>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// One whole WebSocket message into `buf` (appended).
Task<IoResult> read(PlainWs& ws, boost::beast::flat_buffer& buf);
Task<IoResult> read(TlsWs& ws, boost::beast::flat_buffer& buf);

// One message, text or binary as the stream is set.
Task<IoResult> write(PlainWs& ws, boost::asio::const_buffer data);
Task<IoResult> write(TlsWs& ws, boost::asio::const_buffer data);

// The closing handshake with `reason`.
Task<ErrorCode> close(PlainWs& ws, boost::beast::websocket::close_reason reason);
Task<ErrorCode> close(TlsWs& ws, boost::beast::websocket::close_reason reason);

Task<ErrorCode> ping(PlainWs& ws, boost::beast::websocket::ping_data payload);
Task<ErrorCode> ping(TlsWs& ws, boost::beast::websocket::ping_data payload);

// The client's upgrade to `host` (the Host header) and `target`.
Task<ErrorCode> handshake(PlainWs& ws, std::string host, std::string target);
Task<ErrorCode> handshake(TlsWs& ws, std::string host, std::string target);

// The server's answer to an upgrade request already read.
Task<ErrorCode> accept(PlainWs& ws, const Request& req);
Task<ErrorCode> accept(TlsWs& ws, const Request& req);

// The TLS handshake in `side`'s role.
Task<ErrorCode> tls_handshake(TlsStream& stream, boost::asio::ssl::stream_base::handshake_type side);

// False when `req` names a Transfer-Encoding other than "chunked" alone: when
// chunked is not the last coding the body has no length a server can trust
// (its bytes would be read as the next request), and no other coding is decoded.
bool transfer_encoding_ok(const Request& req);

// One HTTP request through `parser` (its limits apply), or into `req` with the
// default parser limits. A request that fails transfer_encoding_ok completes
// with http::error::bad_transfer_encoding.
Task<IoResult> http_read(PlainStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser);
Task<IoResult> http_read(TlsStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser);
Task<IoResult> http_read(PlainStream& stream, boost::beast::flat_buffer& buf, Request& req);
Task<IoResult> http_read(TlsStream& stream, boost::beast::flat_buffer& buf, Request& req);

Task<IoResult> http_write(PlainStream& stream, const Response& res);
Task<IoResult> http_write(TlsStream& stream, const Response& res);

// Some bytes from the socket, whatever they are.
Task<IoResult> read_some(PlainStream& stream, boost::asio::mutable_buffer into);

// The first of `endpoints` that accepts a connection.
Task<std::tuple<ErrorCode, boost::asio::ip::tcp::endpoint>> connect(PlainStream& stream,
                                                                     std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace velnar::node::ws
