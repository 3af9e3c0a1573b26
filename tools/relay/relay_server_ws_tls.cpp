// The WebSocket side of the relay server's TLS connections.
#include "tools/relay/relay_server_ws.hpp"

namespace velnar::tools::relay::internal {

template Task<void> run_websocket(std::shared_ptr<State> st, std::shared_ptr<TlsSession> s,
                                  bhttp::request<bhttp::string_body> req);
template Task<void> run_signal(std::shared_ptr<State> st, std::shared_ptr<TlsSession> s,
                               bhttp::request<bhttp::string_body> req);

}  // namespace velnar::tools::relay::internal
