// HttpClient: HTTP/1.1 GET and POST over http:// and https:// with keep-alive
// connections pooled per scheme, host and port, certificate and host-name checks,
// per-request time-outs, cancellation and a body size limit.
// Thread-safe: one client is shared by any number of concurrent requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method : std::uint8_t { Get, Post };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct RequestOptions {
  // Bounds the whole request: connect, TLS handshake, sending, the full answer and
  // any redirects followed.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t body_limit = std::size_t{16} << 20;
  // Redirects followed by a GET (never by a POST, whose 3xx answer is returned).
  int max_redirects = 5;
};

struct HttpClientOptions {
  // Idle keep-alive connections kept per scheme, host and port.
  std::size_t max_idle_per_origin = 4;
  // An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Trust the system's certificate store for HTTPS.
  bool system_trust = true;
  // Extra trusted certificates (PEM, one or more per entry), such as a local CA.
  std::vector<std::string> trusted_ca_pem;
  std::string user_agent = "velnar-node";
};

class HttpClient {
 public:
  // A client whose sockets live on `executor`; it must be dropped before that
  // executor's context. Fails with a Config error when a trusted PEM is unusable.
  static Result<std::shared_ptr<HttpClient>> create(runtime::Executor executor, HttpClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and returns the answer whatever its status. Errors are of
  // kind Network with a text "<METHOD> <scheme://host[:port]>: <what>" that never
  // shows the path, query or user-info; "what" says "connection refused", "timed
  // out", "dns error", "tls handshake failed ..." where they apply. A cancelled
  // token ends the request at once with the rule error Cancelled. A bad URL or
  // header is an Invalid error. User-info in the URL becomes Basic authorization.
  Task<Result<HttpResponse>> send(HttpRequest request, runtime::CancelToken token = runtime::CancelToken(),
                                  RequestOptions options = {});

  Task<Result<HttpResponse>> get(std::string url, runtime::CancelToken token = runtime::CancelToken(),
                                 RequestOptions options = {});
  Task<Result<HttpResponse>> post(std::string url, std::string body, Headers headers,
                                  runtime::CancelToken token = runtime::CancelToken(), RequestOptions options = {});

  // Idle pooled connections, over all origins (for tests and metrics).
  std::size_t idle_connections() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  // Shared with running requests, so a request that outlives the client stays sound.
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnar::node::http
