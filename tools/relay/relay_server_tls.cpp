// The relay server's TLS connections: the handshake and the HTTP side.
#include "tools/relay/relay_session.hpp"

namespace velnar::tools::relay::internal {

void spawn_tls_session(const std::shared_ptr<State>& st, tcp::socket socket, std::string address) {
  using S = TlsSession;
  const runtime::Executor ex = socket.get_executor();
  auto s = std::make_shared<S>(*st, beast::tcp_stream(std::move(socket)), *st->tls);
  s->address = std::move(address);
  spawn_logged(ex, run_session(st, std::move(s)));
}

}  // namespace velnar::tools::relay::internal
