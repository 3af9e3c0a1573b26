// The MetaMask bridge page: the one self-contained HTML document (inline style
// and script) that asks MetaMask in the browser for a session's request and
// posts the answer back, and the Content-Security-Policy it is served with.
// Pure functions over constant text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "node/features/metamask_bridge/service.hpp"

namespace velnar::node::metamask_bridge {

// The document title and heading of a request kind.
std::string_view page_title(const BridgeKind& kind);

// The page for a session: the template with its title, the token inside the
// script and the request's JSON (every "<" written as \u003c) in its data block.
// The same token and request always give the same page. Never fails.
std::string render(std::string_view token, const BridgeKind& kind);

// The policy for a page that render() made: nothing may load, the inline style
// and script run only by their SHA-256 hashes, and fetches go only to the
// page's own origin.
std::string content_security_policy(std::string_view page);

}  // namespace velnar::node::metamask_bridge
