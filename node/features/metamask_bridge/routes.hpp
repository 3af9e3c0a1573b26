// The bridge's two routes of the local control server, as plain functions over
// a small request and response record, so that any HTTP server can mount them:
// GET "/bridge/{token}" (the page) and POST "/bridge/{token}/result" (its
// answer). Stateless; safe from any number of request tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/features/metamask_bridge/service.hpp"

namespace velnar::node::metamask_bridge {

// Largest request body the result route reads.
inline constexpr std::size_t kMaxResultBody = 2 * 1024 * 1024;

inline constexpr const char* kOpenViaLocalhost = "open this page via http://localhost";
inline constexpr const char* kLinkExpired =
    "This link has expired or was already used. Start again from Velnar Node.";
inline constexpr const char* kLinkInOtherBrowser =
    "This link was already used in another browser. Finish there, or start again from Velnar Node.";

// What the routes read of a request; a header that was not sent is none.
struct RouteRequest {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  std::optional<std::string> cookie;  // the Cookie header
  std::string body;
};

struct RouteResponse {
  unsigned status = 200;
  // Extra headers, lower-case names; the content type is among them when there is a body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header, or none.
  std::optional<std::string> header(std::string_view name) const;
};

// True when `host` is present, visible ASCII (space to tilde, or tab) and
// exactly "127.0.0.1:" (the page's own address) or "localhost:", then `port`
// in decimal.
bool host_ok(const std::optional<std::string>& host, std::uint16_t port);

// The value of the bridge's cookie in a Cookie header, when it holds one.
std::optional<std::string> browser_cookie(const std::optional<std::string>& header);

// 403 "open this page via http://localhost" for another Host; 410 for a token
// without a live session; 403 with kLinkInOtherBrowser (and a warning in the
// log) when the session belongs to another browser; otherwise 200 with the
// page, no-store, no-referrer and its Content-Security-Policy. The first load
// sets the session's cookie (HttpOnly, SameSite=Strict, the page's path only).
RouteResponse bridge_page(BridgeService& bridge, std::uint16_t port, std::string_view token,
                          const RouteRequest& request);

// Refuses a body that is too large (413), not JSON by its content type (415)
// or not a result record (400 or 422, with the reader's message); then 403
// "forbidden" unless both the Origin is exactly "http://127.0.0.1:<port>" or
// "http://localhost:<port>" and the Host passes host_ok; then 410 without a
// live session, 403 "forbidden" (and a warning) unless the request carries the
// cookie its page load was given, 204 when the bridge took the result and 410
// otherwise.
RouteResponse bridge_result(BridgeService& bridge, std::uint16_t port, std::string_view token,
                            const RouteRequest& request);

}  // namespace velnar::node::metamask_bridge
