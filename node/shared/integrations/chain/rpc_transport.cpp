/*
 * Carries chain calls over the node's JSON-RPC client. http_transport checks the URL, builds an
 * HTTP client on the executor and wraps it in a JSON-RPC client, which the transport then holds;
 * each call runs on its own copy of that client.
 */
#include "node/shared/integrations/chain/rpc_transport.hpp"

#include <utility>

#include "node/shared/http/http_client.hpp"
#include "node/shared/http/json_rpc_client.hpp"
#include "node/shared/http/url.hpp"

namespace velnar::node::chain {
namespace {

class HttpTransport final : public RpcTransport {
 public:
  explicit HttpTransport(http::JsonRpcClient client) : client_(std::move(client)) {}

  // The arguments are taken by value so that the coroutine frame owns them while it is suspended.
  Task<Result<std::string>> call(std::string method, std::string params_json,
                                 runtime::CancelToken token) const override {
    // The client is copied into the frame: it shares its state, so the call
    // stays sound even if this transport is released while it runs.
    const http::JsonRpcClient client = client_;
    co_return co_await client.call(std::move(method), std::move(params_json), std::move(token));
  }

  std::string origin() const override { return client_.origin(); }

 private:
  http::JsonRpcClient client_;
};

}  // namespace

Result<std::shared_ptr<RpcTransport>> http_transport(std::string_view rpc_url, runtime::Executor executor) {
  // Parsed first so that a bad URL is refused before an HTTP client is built; the result serves
  // only for its error.
  auto parsed = http::parse_url(rpc_url);
  if (!parsed) {
    return AppError::config("Invalid RPC URL: " + parsed.error().text() + ".");
  }
  VELNAR_TRY_ASSIGN(auto client_http, http::HttpClient::create(std::move(executor)));
  auto client = http::JsonRpcClient::create(rpc_url, std::move(client_http));
  if (!client) {
    return AppError::config("Invalid RPC URL: " + client.error().text() + ".");
  }
  return std::shared_ptr<RpcTransport>(std::make_shared<HttpTransport>(std::move(*client)));
}

}  // namespace velnar::node::chain
