// ScriptedServer: an HTTP/1.1 (optionally HTTPS) server on 127.0.0.1 that answers
// each request with what a test's handler returns: canned answers, delays, raw or
// truncated bytes. Runs on its own thread; the handler runs there too. The
// counters and records may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/http/testing/test_cert.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::http::testing {

// Whether a recorded request or body holds `part`.
inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

struct Received {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // 1 for the first connection the server accepted, 2 for the next, ...
  std::size_t connection = 0;
  // The TLS server name the client sent, empty without TLS or SNI.
  std::string server_name;

  std::string header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  // Waited before answering.
  std::chrono::milliseconds delay{0};
  // Answer with "Connection: close" and close.
  bool close = false;
  // Written as is instead of a formed answer; the connection is closed after it.
  std::optional<std::string> raw;
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  // Listens on a free loopback port at once; serves TLS with `tls` when given.
  explicit ScriptedServer(Handler handler, std::optional<TestCert> tls = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::size_t connections() const;
  std::vector<Received> received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Cancels `token` once `server` has received a request (polling every few ms, for at
// most a few seconds). Spawned on the client's own executor, so that the cancel runs
// there and not on the server's thread.
runtime::Task<void> cancel_once_received(const ScriptedServer* server, runtime::CancelToken token);

// A loopback port with nothing listening (bound, then closed).
std::uint16_t closed_port();

}  // namespace velnar::node::http::testing
