// The TLS handshake, and HTTP requests in and responses out over TLS.
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "node/shared/ws/op_templates.hpp"

namespace velnar::node::ws {

Task<ErrorCode> tls_handshake(TlsStream& stream, boost::asio::ssl::stream_base::handshake_type side) {
  // The completion arrives as a one-element tuple that the binding unpacks, so a failed handshake
  // is returned as a value. The coroutine holds `stream` by reference across the suspension, so
  // the stream must stay alive until the task completes.
  auto [ec] = co_await stream.async_handshake(side, detail::kTuple);
  co_return ec;
}

Task<IoResult> http_read(TlsStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser) {
  return detail::http_read(stream, buf, parser);
}

Task<IoResult> http_read(TlsStream& stream, boost::beast::flat_buffer& buf, Request& req) {
  return detail::http_read(stream, buf, req);
}

Task<IoResult> http_write(TlsStream& stream, const Response& res) { return detail::http_write(stream, res); }

}  // namespace velnar::node::ws
