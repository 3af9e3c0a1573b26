/*
 * Answers control requests held in plain records. A command passes the bearer check, then the
 * Origin check, and is then parsed and awaited, its Result becoming a 200 or 400 JSON answer. The
 * bridge handlers are adapters: they turn headers and body into the bridge feature's own request
 * record, pass the path token and the port along, and convert the response back.
 */
#include "node/api/http/routes.hpp"

#include <exception>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "node/api/commands/run.hpp"
#include "node/api/dispatch/run.hpp"
#include "node/api/error/ipc_error.hpp"
#include "node/app/node.hpp"
#include "node/features/metamask_bridge/routes.hpp"
#include "node/features/metamask_bridge/service.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::http {
namespace {

constexpr std::string_view kTarget = "velnar_node::api::http";
constexpr std::string_view kBearer = "Bearer ";

Response json_answer(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

bool visible_ascii(std::string_view value) {
  // As unsigned char, bytes from 0x80 up compare above 0x7e instead of turning negative.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) {
      return false;
    }
  }
  return true;
}

// The exact form "Bearer " + 64 characters, the 64 compared in constant time.
bool authorized(const std::optional<std::string>& header, const std::string& token) {
  if (!header || !visible_ascii(*header)) {
    return false;
  }
  const std::string_view value(*header);
  // CRYPTO_memcmp reads token.size() bytes on both sides, so the lengths must agree first: 7 + 64
  // = 71 for a 64-character token. An empty token would otherwise match a bare "Bearer ".
  if (value.size() != kBearer.size() + token.size() || !value.starts_with(kBearer) || token.empty()) {
    return false;
  }
  return CRYPTO_memcmp(value.data() + kBearer.size(), token.data(), token.size()) == 0;
}

Response from_route(metamask_bridge::RouteResponse routed) {
  Response r;
  r.status = routed.status;
  r.headers = std::move(routed.headers);
  r.body = std::move(routed.body);
  return r;
}

// The headers are copied, without Authorization, while the body is moved, so a large one is not
// duplicated.
metamask_bridge::RouteRequest route_request(const RequestHeaders& headers, std::string body) {
  return metamask_bridge::RouteRequest{headers.host, headers.origin, headers.content_type, headers.cookie,
                                       std::move(body)};
}

}  // namespace

Response plain_text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

bool host_ok(const std::optional<std::string>& host, std::uint16_t port) {
  return metamask_bridge::host_ok(host, port);
}

Task<Response> api(Ctx ctx, std::string cmd, RequestHeaders headers, std::string body) {
  // The token comes first: a wrong one sent with an Origin gets 401, not 403.
  if (!authorized(headers.authorization, ctx.token)) {
    co_return plain_text(401, "unauthorized");
  }
  // Any Origin means a web page sent this; local tools send none.
  if (headers.origin) {
    co_return plain_text(403, "forbidden");
  }
  // Read strictly: JSON with a repeated key or too deep is that refusal for a
  // command that reads a record, never taken in part.
  commands::Argument args = commands::Argument::from_text(body);
  body.clear();
  // Asked now, because cmd is moved into dispatch::run below.
  const bool read_only = commands::is_read_only(cmd);
  std::shared_ptr<app::Node> node = ctx.node;
  Task<Result<nlohmann::json>> running = dispatch::run(ctx.node, ctx.sink, std::move(cmd), std::move(args));
  Result<nlohmann::json> result = co_await std::move(running);
  if (!result) {
    co_return json_answer(400, IpcError::from(std::move(result).error()).dump());
  }
  // Failed commands have returned above, so they never count as a touch.
  if (!read_only) {
    node->touch();
  }
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw instead.
  co_return json_answer(200, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response bridge_page(const Ctx& ctx, std::string_view token, const RequestHeaders& headers) {
  return from_route(metamask_bridge::bridge_page(*ctx.node->bridge, ctx.port, token, route_request(headers, {})));
}

Response bridge_result(const Ctx& ctx, std::string_view token, const RequestHeaders& headers, std::string body) {
  return from_route(
      metamask_bridge::bridge_result(*ctx.node->bridge, ctx.port, token, route_request(headers, std::move(body))));
}

}  // namespace velnar::node::api::http
