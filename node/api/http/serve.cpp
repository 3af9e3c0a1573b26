#include "node/api/http/serve.hpp"

namespace velnar::node::api::http {

Task<Result<std::uint16_t>> serve(std::shared_ptr<app::Node> /*node*/, std::shared_ptr<events::EventSink> /*sink*/,
                                  runtime::CancelToken /*token*/) {
  co_return AppError::network("The local control server is not built yet.");
}

}  // namespace velnar::node::api::http
