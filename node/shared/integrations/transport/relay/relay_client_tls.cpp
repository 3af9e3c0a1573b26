// The relay client's connections over TLS.
#include "node/shared/integrations/transport/relay/relay_client_conn.hpp"

namespace velnar::node::transport::relay::internal {

Task<bool> connect_tls(std::shared_ptr<Impl> impl) {
  // Lives in this coroutine's frame until run_connection has returned, which is after the helpers
  // using the stream have ended.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // These add to the system's default roots and do not replace them, so a publicly certified relay
  // still verifies when the list is filled.
  for (const std::string& pem : impl->options.trusted_ca_pem) {
    beast::error_code ignored;
    ctx.add_certificate_authority(asio::buffer(pem), ignored);
  }
  using C = Conn<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;
  auto conn = std::make_shared<C>(impl->strand, impl->token.child(), ctx);
  const bool ok = co_await run_connection(impl, conn);
  co_return ok;
}

}  // namespace velnar::node::transport::relay::internal
