// Url: an absolute http:// or https:// address split into its parts, and its parser.
// Error texts of the parser never repeat the address (it may carry API keys).
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node/shared/error/app_error.hpp"

namespace velnar::node::http {

enum class Scheme : std::uint8_t { Http, Https };

struct Url {
  Scheme scheme = Scheme::Http;
  // Lower-case name or address; an IPv6 address without its brackets.
  std::string host;
  std::uint16_t port = 80;
  // Path and query, "/" when the address has none; the fragment is dropped.
  std::string target = "/";
  // "user:password" as written (percent-encoded), empty when absent.
  std::string user_info;

  bool is_ipv6() const { return host.find(':') != std::string::npos; }
  bool is_default_port() const { return port == (scheme == Scheme::Https ? 443 : 80); }
  // "https://host", "http://[::1]:8545": what error texts and logs may show.
  std::string origin() const;
  // The Host header's value: host, in brackets when IPv6, with the port unless default.
  std::string host_header() const;
  // The key of the connection pool: scheme, host and port.
  std::string pool_key() const;

  friend bool operator==(const Url&, const Url&) = default;
};

std::string_view scheme_name(Scheme scheme);

// Parses "scheme://[user-info@]host[:port][/path][?query][#fragment]" with scheme
// http or https (either case). Fails with an Invalid error whose text names the
// fault ("unsupported scheme", "invalid port", ...) but not the address.
Result<Url> parse_url(std::string_view text);

// Resolves a redirect's Location against `base`: absolute http(s) addresses and
// absolute paths ("/x"); anything else fails like parse_url.
Result<Url> resolve_location(const Url& base, std::string_view location);

}  // namespace velnar::node::http
