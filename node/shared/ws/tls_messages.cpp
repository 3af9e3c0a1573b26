// Messages, pings and the closing handshake over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/shared/ws/op_templates.hpp"

namespace velnar::node::ws {

Task<IoResult> read(TlsWs& ws, boost::beast::flat_buffer& buf) { return detail::read(ws, buf); }

// `data` is a view that owns no bytes, so the caller must keep the memory behind it alive and
// unchanged until the returned task completes, not merely until this function returns.
Task<IoResult> write(TlsWs& ws, boost::asio::const_buffer data) { return detail::write(ws, data); }

Task<ErrorCode> close(TlsWs& ws, boost::beast::websocket::close_reason reason) { return detail::close(ws, reason); }

Task<ErrorCode> ping(TlsWs& ws, boost::beast::websocket::ping_data payload) { return detail::ping(ws, payload); }

}  // namespace velnar::node::ws
