// JsonRpcClient: JSON-RPC 2.0 calls over HttpClient to one endpoint (an Ethereum
// node). Copies share the endpoint, the HTTP client and the id counter.
// Thread-safe: any number of concurrent calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "node/shared/error/app_error.hpp"
#include "node/shared/http/http_client.hpp"
#include "node/shared/http/url.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::http {

struct JsonRpcOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t body_limit = std::size_t{64} << 20;
  // Sent with every call (for example an API key header).
  Headers headers;
};

class JsonRpcClient {
 public:
  // A client for `url`; nothing is sent. Fails with the URL parser's Invalid error.
  static Result<JsonRpcClient> create(std::string_view url, std::shared_ptr<HttpClient> http,
                                      JsonRpcOptions options = {});

  // Calls `method` with `params_json` (a JSON array or object, as text) and returns
  // the result as compact JSON text. Every failure is a Chain error (Cancelled rule
  // when the token fires, Invalid for params that are not JSON). Texts:
  //   node errors   "rpc error <code>: <message> (data 0x<lower-case hex>)"
  //   HTTP errors   "<origin>: http status 429 (Too Many Requests): <body start>"
  //   transport     "POST <origin>: connection refused" / ": timed out after ..."
  // The origin is scheme://host[:port] only: never the path, query or user-info.
  Task<Result<std::string>> call(std::string method, std::string params_json,
                                 runtime::CancelToken token = runtime::CancelToken()) const;
  // The same with parsed JSON.
  Task<Result<nlohmann::json>> call_json(std::string method, nlohmann::json params,
                                         runtime::CancelToken token = runtime::CancelToken()) const;

  // "https://host[:port]": safe for logs.
  std::string origin() const { return state_->url.origin(); }

 private:
  struct State {
    Url url;
    std::string url_text;
    std::shared_ptr<HttpClient> http;
    JsonRpcOptions options;
    std::atomic<std::uint64_t> next_id{1};
  };
  explicit JsonRpcClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The error text of a JSON-RPC error object (code, message, data), as call() makes
// it. Exposed for the chain client's tests.
std::string rpc_error_text(const nlohmann::json& error);

}  // namespace velnar::node::http
