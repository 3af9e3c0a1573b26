// The control server's three handlers over plain request and response
// records, independent of the HTTP framework that mounts them. Each request
// works on its own copy of Ctx; handlers may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::api::events {
class EventSink;
}

namespace velnar::node::api::http {

// Largest request body of the POST routes.
inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

struct Ctx {
  std::string token;
  std::shared_ptr<app::Node> node;
  std::shared_ptr<events::EventSink> sink;
  std::uint16_t port = 0;
};

// The headers the handlers read; none when not sent.
struct RequestHeaders {
  std::optional<std::string> authorization;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::optional<std::string> content_type;
  std::optional<std::string> cookie;
};

struct Response {
  unsigned status = 200;
  // Lower-case names; the content type among them when there is a body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text answer (UTF-8).
Response plain_text(unsigned status, std::string body);

// True when the Host header is visible ASCII and exactly "localhost:<port>".
bool host_ok(const std::optional<std::string>& host, std::uint16_t port);

// POST /api/{cmd}: 401 "unauthorized" unless Authorization is exactly "Bearer "
// and the token (compared in constant time); 403 "forbidden" for any Origin;
// then runs the command with the body as JSON (null when empty or not JSON):
// 200 with its JSON, raising the touched counter unless it only reads; 400
// with the interface error record on failure.
Task<Response> api(Ctx ctx, std::string cmd, RequestHeaders headers, std::string body);

// GET /bridge/{token}: the MetaMask bridge page (403 for another Host or
// another browser than the one that loaded it first, 410 without a live
// session).
Response bridge_page(const Ctx& ctx, std::string_view token, const RequestHeaders& headers);

// POST /bridge/{token}/result: hands the page's result to the bridge (403
// unless Origin and Host name the page's host at the port and the page's
// cookie comes with it; 204 taken, 410 not).
Response bridge_result(const Ctx& ctx, std::string_view token, const RequestHeaders& headers, std::string body);

}  // namespace velnar::node::api::http
