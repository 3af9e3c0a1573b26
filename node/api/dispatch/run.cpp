/*
 * Routes one command by name: the name is tested before it is moved into the chosen call, and that
 * call's result goes back unchanged, so an unknown name is answered by host::dispatch_host.
 */
#include "node/api/dispatch/run.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "node/api/commands/run.hpp"
#include "node/api/host/dispatch.hpp"

namespace velnar::node::api::dispatch {

Task<Result<nlohmann::json>> run(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                 std::string cmd, commands::Argument args) {
  if (!commands::is_node_command(cmd)) {
    co_return co_await host::dispatch_host(std::move(node), std::move(sink), std::move(cmd), std::move(args));
  }
  co_return co_await commands::run(std::move(node), std::move(sink), std::move(cmd), std::move(args));
}

}  // namespace velnar::node::api::dispatch
