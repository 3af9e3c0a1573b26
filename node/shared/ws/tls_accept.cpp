// The server's WebSocket upgrade over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/shared/ws/op_templates.hpp"

namespace velnar::node::ws {

Task<ErrorCode> accept(TlsWs& ws, const Request& req) { return detail::accept(ws, req); }

}  // namespace velnar::node::ws
