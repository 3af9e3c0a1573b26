// RpcTransport: the narrow seam through which the chain code reaches an
// Ethereum JSON-RPC endpoint (one call in, the result's JSON text out), and
// the HTTP(S) transport over the node's JSON-RPC client. Implementations are
// shared and safe for any number of concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain {

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;

  // Calls `method` with `params_json` (a JSON array, as text) and returns the
  // answer's `result` as JSON text. Failures are Chain errors whose text
  // carries the endpoint's message and revert data; a fired token gives the
  // rule error Cancelled.
  virtual Task<Result<std::string>> call(std::string method, std::string params_json,
                                         runtime::CancelToken token) const = 0;

  // "scheme://host[:port]": what error texts and logs may show of the endpoint.
  virtual std::string origin() const = 0;
};

// A transport over HTTP or HTTPS to `rpc_url`, with its own connection pool
// whose sockets live on `executor` (drop the transport before that executor's
// context). Nothing is sent here. A URL that does not parse gives the Config
// error "Invalid RPC URL: {}." with the parser's text, which never repeats the
// address (it may carry an API key).
Result<std::shared_ptr<RpcTransport>> http_transport(std::string_view rpc_url, runtime::Executor executor);

}  // namespace velnar::node::chain
