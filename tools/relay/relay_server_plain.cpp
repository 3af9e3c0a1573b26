// The relay server's plain connections: the HTTP side, from the accepted socket on.
#include "tools/relay/relay_session.hpp"

namespace velnar::tools::relay::internal {

void spawn_plain_session(const std::shared_ptr<State>& st, tcp::socket socket, std::string address) {
  using S = PlainSession;
  const runtime::Executor ex = socket.get_executor();
  auto s = std::make_shared<S>(*st, std::move(socket));
  s->address = std::move(address);
  spawn_logged(ex, run_session(st, std::move(s)));
}

}  // namespace velnar::tools::relay::internal
