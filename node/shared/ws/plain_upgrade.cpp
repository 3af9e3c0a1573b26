// The WebSocket upgrade on the plain stream, client and server side.
#include <boost/beast/websocket.hpp>

#include "node/shared/ws/op_templates.hpp"

namespace velnar::node::ws {

Task<ErrorCode> handshake(PlainWs& ws, std::string host, std::string target) {
  return detail::handshake(ws, std::move(host), std::move(target));
}

Task<ErrorCode> accept(PlainWs& ws, const Request& req) { return detail::accept(ws, req); }

}  // namespace velnar::node::ws
