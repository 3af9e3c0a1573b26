// The relay client's connections over plain TCP.
#include "node/shared/integrations/transport/relay/relay_client_conn.hpp"

namespace velnar::node::transport::relay::internal {

Task<bool> connect_plain(std::shared_ptr<Impl> impl) {
  using C = Conn<websocket::stream<beast::tcp_stream>>;
  auto conn = std::make_shared<C>(impl->strand, impl->token.child());
  const bool ok = co_await run_connection(impl, conn);
  co_return ok;
}

}  // namespace velnar::node::transport::relay::internal
