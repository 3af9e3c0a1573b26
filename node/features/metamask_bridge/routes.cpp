/*
 * Answers the two bridge requests, the page and the posted result, as RouteResponse values; the
 * session state itself stays in BridgeService. A visit that comes back as First gets a cookie with
 * the browser key, and the result route hands the returned cookie to admits(). Both routes check
 * the Host header, and the result route the Origin as well. A refused host, origin or browser gets
 * 403, a session that is gone 410.
 */
#include "node/features/metamask_bridge/routes.hpp"

#include <algorithm>
#include <cctype>

#include "node/features/metamask_bridge/page.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::metamask_bridge {
namespace {

constexpr std::string_view kTarget = "velnar_node::metamask_bridge";

bool visible_ascii(std::string_view text) {
  // Bytes above 0x7F fail whether char is signed (negative, below ' ') or unsigned (above '~'). An
  // empty text passes.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= ' ' && c <= '~'); });
}

RouteResponse plain(unsigned status, std::string body) {
  RouteResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

RouteResponse empty(unsigned status) {
  RouteResponse r;
  r.status = status;
  return r;
}

// "application/json" or any "+json" type, parameters ignored, any letter case.
bool json_content_type(const std::optional<std::string>& value) {
  if (!value) {
    return false;
  }
  // "Application/JSON ; charset=utf-8" is cut at the ";", loses its trailing space and is
  // lowercased to "application/json". Without a ";" find() gives npos and the whole value is kept.
  std::string type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.pop_back();
  }
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "application/json") {
    return true;
  }
  // "application/problem+json" passes, "text/x+json" does not.
  return type.starts_with("application/") && type.ends_with("+json");
}

// The session's cookie: scoped to the page and its result route, out of the
// page's script's reach and never sent on a request from another site.
std::string session_cookie(std::string_view token, std::string_view key) {
  // The path also covers /bridge/TOKEN/result, and keeps the cookies of two sessions apart
  // although they share one name.
  return std::string(kBrowserCookie) + "=" + std::string(key) + "; Path=/bridge/" + std::string(token) +
         "; HttpOnly; SameSite=Strict";
}

// The token never goes into the log.
void warn_other_browser(std::string_view route) {
  log::warn(kTarget, "trang MetaMask bị mở từ một trình duyệt khác; đã từ chối", {{"route", route}});
}

}  // namespace

std::optional<std::string> browser_cookie(const std::optional<std::string>& header) {
  if (!header) {
    return std::nullopt;
  }
  std::string_view rest(*header);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) {
      pair.remove_prefix(1);
    }
    const auto eq = pair.find('=');
    // The name must match exactly, and pairs without "=" are skipped. Only the first "=" splits,
    // so the value may hold more of them; the first matching pair wins, even with an empty value.
    if (eq != std::string_view::npos && pair.substr(0, eq) == kBrowserCookie) {
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> RouteResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact, so ask with the lowercase names that the routes here write.
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

bool host_ok(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host || !visible_ascii(*host)) {
    return false;
  }
  const std::string p = std::to_string(port);
  // The port is required: for port 8080 "localhost:8080" passes and "localhost" does not. A page
  // under another name that resolves to this machine sends that name and is refused.
  return *host == std::string(kPageHost) + ":" + p || *host == "localhost:" + p;
}

RouteResponse bridge_page(BridgeService& bridge, std::uint16_t port, std::string_view token,
                          const RouteRequest& request) {
  if (!host_ok(request.host, port)) {
    return plain(403, kOpenViaLocalhost);
  }
  const std::optional<std::string> cookie = browser_cookie(request.cookie);
  PageVisit visit = bridge.visit(token, cookie);
  if (visit.outcome == PageVisit::Outcome::Gone) {
    return plain(410, kLinkExpired);
  }
  if (visit.outcome == PageVisit::Outcome::OtherBrowser) {
    warn_other_browser("page");
    RouteResponse refused = plain(403, kLinkInOtherBrowser);
    refused.headers.emplace_back("cache-control", "no-store");
    return refused;
  }
  RouteResponse r;
  r.status = 200;
  // `visit.request` is read only after Gone and OtherBrowser have returned; any other outcome must
  // carry a request.
  r.body = render(token, *visit.request);
  // The body must be set before this list, since the policy hashes it. The assignment replaces all
  // headers, so the cookie is added afterwards.
  r.headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy", content_security_policy(r.body)},
      {"x-content-type-options", "nosniff"},
  };
  if (visit.outcome == PageVisit::Outcome::First) {
    r.headers.emplace_back("set-cookie", session_cookie(token, visit.browser_key));
  }
  return r;
}

RouteResponse bridge_result(BridgeService& bridge, std::uint16_t port, std::string_view token,
                            const RouteRequest& request) {
  // The body readers come first, as the server framework's would.
  if (request.body.size() > kMaxResultBody) {
    return plain(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (!json_content_type(request.content_type)) {
    return plain(415, "Expected request with `Content-Type: application/json`");
  }
  auto parsed = core::parse_json(request.body);
  if (!parsed) {
    return plain(400, "Failed to parse the request body as JSON: " + parsed.error().display());
  }
  auto result = core::read_json<BridgeResult>(*parsed);
  if (!result) {
    return plain(422, "Failed to deserialize the JSON body into the target type: " + result.error().display());
  }
  const std::string p = std::to_string(port);
  // A missing Origin is refused too; the scheme must be http and the port must be written out.
  const bool origin_ok = request.origin && visible_ascii(*request.origin) &&
                         (*request.origin == "http://" + std::string(kPageHost) + ":" + p ||
                          *request.origin == "http://localhost:" + p);
  if (!origin_ok || !host_ok(request.host, port)) {
    return plain(403, "forbidden");
  }
  if (!bridge.admits(token, browser_cookie(request.cookie))) {
    // admits() says no both for a missing session and for a wrong cookie; this lookup tells them
    // apart, so only the second is logged and gets 403.
    if (!bridge.session(token)) {
      return empty(410);
    }
    warn_other_browser("result");
    return plain(403, "forbidden");
  }
  // complete() has the last word: even an admitted result gets 410 if it returns false, and the
  // page's script then shows that the node rejected it.
  return empty(bridge.complete(token, std::move(*result)) ? 204 : 410);
}

}  // namespace velnar::node::metamask_bridge
