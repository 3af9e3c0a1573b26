// Messages, pings and the closing handshake, HTTP requests and responses, and
// the socket's own operations, on the plain stream.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "node/shared/ws/op_templates.hpp"

namespace velnar::node::ws {

// Called by detail::http_read after a successful read; false turns that read into a
// bad_transfer_encoding error. A request without the field passes.
bool transfer_encoding_ok(const Request& req) {
  namespace http = boost::beast::http;
  // Covers repeated fields as well as lists within one field.
  auto [it, end] = req.equal_range(http::field::transfer_encoding);
  if (it == end) {
    return true;
  }
  // Every field counts, and a field with no coding at all is malformed too.
  std::size_t codings = 0;
  bool chunked_alone = true;
  for (; it != end; ++it) {
    for (const auto& coding : http::token_list(it->value())) {
      ++codings;
      chunked_alone = chunked_alone && boost::beast::iequals(coding, "chunked");
    }
  }
  // "chunked" alone passes in any letter case. "gzip, chunked" counts two codings, as do two
  // fields of "chunked"; "gzip" fails the name test, and an empty value counts none.
  return codings == 1 && chunked_alone;
}

// The stream and buffer are held by reference while the operation is suspended, so both must
// outlive the returned task.
Task<IoResult> read(PlainWs& ws, boost::beast::flat_buffer& buf) { return detail::read(ws, buf); }

Task<IoResult> write(PlainWs& ws, boost::asio::const_buffer data) { return detail::write(ws, data); }

Task<ErrorCode> close(PlainWs& ws, boost::beast::websocket::close_reason reason) { return detail::close(ws, reason); }

Task<ErrorCode> ping(PlainWs& ws, boost::beast::websocket::ping_data payload) { return detail::ping(ws, payload); }

// message_of reaches the request inside the parser, so both overloads get the same
// transfer-encoding check.
Task<IoResult> http_read(PlainStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser) {
  return detail::http_read(stream, buf, parser);
}

Task<IoResult> http_read(PlainStream& stream, boost::beast::flat_buffer& buf, Request& req) {
  return detail::http_read(stream, buf, req);
}

Task<IoResult> http_write(PlainStream& stream, const Response& res) { return detail::http_write(stream, res); }

// May complete with fewer bytes than `into` can hold; the count is in the result.
Task<IoResult> read_some(PlainStream& stream, boost::asio::mutable_buffer into) {
  co_return co_await stream.async_read_some(into, detail::kTuple);
}

// The list is taken by value so that it lives in the coroutine's frame until the connect
// completes.
Task<std::tuple<ErrorCode, boost::asio::ip::tcp::endpoint>> connect(PlainStream& stream,
                                                                     std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
  co_return co_await stream.async_connect(endpoints, detail::kTuple);
}

}  // namespace velnar::node::ws
