#include "node/shared/http/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velnar::node::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Characters of a registered name: unreserved and sub-delims, percent escapes not allowed.
bool is_reg_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Printable ASCII other than space; the target and user-info may hold anything else
// URLs allow, but never spaces, controls or bytes above 0x7e.
bool is_url_char(char c) { return c > 0x20 && c < 0x7f; }

bool valid_ipv6(std::string_view s) {
  if (s.empty() || s.size() > 45) {
    return false;
  }
  int colons = 0;
  for (char c : s) {
    if (c == ':') {
      ++colons;
    } else if (!is_hex(c) && c != '.') {
      return false;
    }
  }
  // Full checking is left to the resolver; this keeps zone ids and junk out.
  return colons >= 2;
}

Result<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), is_digit)) {
    return AppError::invalid("invalid port");
  }
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  if (value == 0 || value > 65535) {
    return AppError::invalid("invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view scheme_name(Scheme scheme) { return scheme == Scheme::Https ? "https" : "http"; }

std::string Url::host_header() const {
  std::string out = is_ipv6() ? "[" + host + "]" : host;
  if (!is_default_port()) {
    out += ":" + std::to_string(port);
  }
  return out;
}

std::string Url::origin() const { return std::string(scheme_name(scheme)) + "://" + host_header(); }

std::string Url::pool_key() const {
  return std::string(scheme_name(scheme)) + "://" + (is_ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Url> parse_url(std::string_view text) {
  if (text.empty()) {
    return AppError::invalid("empty URL");
  }
  if (!std::all_of(text.begin(), text.end(), is_url_char)) {
    return AppError::invalid("URL contains spaces, control or non-ASCII characters");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    return AppError::invalid("missing scheme");
  }
  const std::string scheme = lower(text.substr(0, sep));
  Url url;
  if (scheme == "http") {
    url.scheme = Scheme::Http;
    url.port = 80;
  } else if (scheme == "https") {
    url.scheme = Scheme::Https;
    url.port = 443;
  } else {
    return AppError::invalid("unsupported scheme (only http and https)");
  }
  std::string_view rest = text.substr(sep + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.user_info = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return AppError::invalid("unclosed IPv6 address");
    }
    host = authority.substr(1, close - 1);
    if (!valid_ipv6(host)) {
      return AppError::invalid("invalid IPv6 address");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return AppError::invalid("invalid characters after the IPv6 address");
      }
      port = after.substr(1);
      if (port.empty()) {
        return AppError::invalid("invalid port");
      }
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) {
        return AppError::invalid("invalid port");
      }
    }
    if (host.empty()) {
      return AppError::invalid("missing host");
    }
    if (!std::all_of(host.begin(), host.end(), is_reg_name_char) || host.front() == '.' || host.front() == '-') {
      return AppError::invalid("invalid host name");
    }
  }
  if (host.empty()) {
    return AppError::invalid("missing host");
  }
  url.host = lower(host);
  if (!port.empty()) {
    VELNAR_TRY_ASSIGN(url.port, parse_port(port));
  }
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

Result<Url> resolve_location(const Url& base, std::string_view location) {
  if (location.size() >= 2 && location[0] == '/' && location[1] == '/') {
    return parse_url(std::string(scheme_name(base.scheme)) + ":" + std::string(location));
  }
  if (!location.empty() && location.front() == '/') {
    if (!std::all_of(location.begin(), location.end(), is_url_char)) {
      return AppError::invalid("redirect location contains invalid characters");
    }
    Url next = base;
    next.target = std::string(location.substr(0, location.find('#')));
    return next;
  }
  return parse_url(location);
}

}  // namespace velnar::node::http
