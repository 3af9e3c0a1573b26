#include "node/api/host/dispatch.hpp"

#include <nlohmann/json.hpp>

namespace velnar::node::api::host {

Task<Result<nlohmann::json>> dispatch_host(std::shared_ptr<app::Node> node, std::shared_ptr<events::EventSink> sink,
                                           std::string cmd, nlohmann::json args) {
  (void)node;
  (void)sink;
  (void)args;
  co_return AppError::not_found("Unknown command: " + cmd + ".");
}

}  // namespace velnar::node::api::host
