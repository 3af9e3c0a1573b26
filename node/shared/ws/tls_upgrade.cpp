// The client's WebSocket upgrade over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "node/shared/ws/op_templates.hpp"

namespace velnar::node::ws {

Task<ErrorCode> handshake(TlsWs& ws, std::string host, std::string target) {
  return detail::handshake(ws, std::move(host), std::move(target));
}

}  // namespace velnar::node::ws
