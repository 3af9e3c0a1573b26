#include "node/shared/integrations/transport/webrtc/ice.hpp"
#include "node/shared/runtime/spawn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnar::node::transport::webrtc {

namespace asio = boost::asio;

namespace {

// Reserved for documentation, so never contacted: the source address toward it
// is that of the default IPv4 route.
constexpr std::string_view kProbeIp = "192.0.2.1";
constexpr std::uint16_t kProbePort = 9;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::optional<asio::ip::address> parse_ip(const std::string& text) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(text, ec);
  if (ec) {
    return std::nullopt;
  }
  return ip;
}

bool has_credentials(const IceServer& server) {
  return server.username && !server.username->empty() && server.credential && !server.credential->empty();
}

// A decimal u16 with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (starts_with(text, "+")) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// Closes the socket on every path.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// The length of the White_Space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (last == ' ' || (last >= '\t' && last <= '\r')) {
    return 1;
  }
  // Multi-byte UTF-8 forms of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F and U+3000. Lead bytes never occur as continuation
  // bytes, so a suffix match is a whole character.
  static constexpr std::array<std::string_view, 19> kSpaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (text.size() >= space.size() && text.substr(text.size() - space.size()) == space) {
      return space.size();
    }
  }
  return 0;
}

std::string_view trim_end(std::string_view text) {
  for (std::size_t n = trailing_space(text); n != 0; n = trailing_space(text)) {
    text.remove_suffix(n);
  }
  return text;
}

// RFC 3986 unreserved characters.
bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The host as a URI writes it: IPv6 literals in brackets, names as they are. None
// for anything that would change the URI's structure or is not a host at all.
std::optional<std::string> uri_host(const std::string& host) {
  if (host.find(':') != std::string::npos) {
    boost::system::error_code ec;
    asio::ip::make_address_v6(host, ec);
    if (ec || host.find('%') != std::string::npos) {
      return std::nullopt;
    }
    return "[" + host + "]";
  }
  if (!std::all_of(host.begin(), host.end(), is_unreserved)) {
    return std::nullopt;
  }
  return host;
}

// Percent-encoding of everything but the unreserved characters.
std::string percent_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(c)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// "host:port" for a webrtcbin server URI, or none.
std::optional<std::string> uri_authority(std::string_view url) {
  auto host_port = ice_host_port(url);
  if (!host_port) {
    return std::nullopt;
  }
  auto host = uri_host(host_port->first);
  if (!host) {
    return std::nullopt;
  }
  return *host + ":" + std::to_string(host_port->second);
}

class SystemResolver final : public Resolver {
 public:
  Task<std::vector<std::string>> resolve(std::string host, std::uint16_t port) override {
    if (auto literal = parse_ip(host)) {
      co_return std::vector<std::string>{literal->to_string()};
    }
    // No address_configured flag: a host with only loopback would otherwise get
    // nothing back, and every address the resolver knows is wanted. getaddrinfo
    // cannot be interrupted; a lookup given up by udp_binds ends here later.
    const runtime::Executor executor = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(executor);
    const std::string service = std::to_string(port);
    auto resolving = resolver.async_resolve(host, service, asio::ip::resolver_base::numeric_service,
                                            asio::as_tuple(asio::use_awaitable));
    auto [ec, results] = co_await std::move(resolving);
    std::vector<std::string> out;
    if (ec) {
      co_return out;
    }
    for (const auto& entry : results) {
      out.push_back(entry.endpoint().address().to_string());
    }
    co_return out;
  }
};

// One lookup given up at its deadline. Shared by the waiter and the lookup's
// completion handler; both run on one strand, so it needs no lock. The handler
// owns it, so `stop` lives as long as the lookup it is bound to.
struct Lookup {
  explicit Lookup(const runtime::Executor& strand) : timer(strand) {}
  asio::steady_timer timer;
  asio::cancellation_signal stop;
  std::optional<std::vector<std::string>> addresses;
  bool finished = false;
};

// Keeps the resolver alive for as long as its lookup runs.
Task<std::vector<std::string>> ask(std::shared_ptr<Resolver> resolver, std::string host, std::uint16_t port) {
  auto resolving = resolver->resolve(std::move(host), port);
  auto addresses = co_await std::move(resolving);
  co_return addresses;
}

// Runs on a strand. The lookup is spawned apart rather than raced with `||`: a
// race waits for the losing lookup to finish, and a system lookup stuck in
// getaddrinfo does not answer cancellation.
Task<std::optional<std::vector<std::string>>> bounded_lookup(std::shared_ptr<Resolver> resolver, std::string host,
                                                             std::uint16_t port, std::chrono::milliseconds limit) {
  const runtime::Executor strand = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(strand);
  lookup->timer.expires_after(limit);
  auto job = ask(std::move(resolver), std::move(host), port);
  auto on_done = [lookup](std::exception_ptr error, std::vector<std::string> addresses) {
    if (!error) {
      lookup->addresses = std::move(addresses);
    }
    lookup->finished = true;
    lookup->timer.cancel();
  };
  asio::co_spawn(strand, std::move(job), asio::bind_cancellation_slot(lookup->stop.slot(), std::move(on_done)));
  // The lookup may have finished at once, before there was a wait to cancel.
  if (!lookup->finished) {
    auto wait = lookup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    (void)ec;
  }
  if (!lookup->finished) {
    // Too late: ask the lookup to stop; whatever it gives later is dropped.
    lookup->stop.emit(asio::cancellation_type::all);
    co_return std::nullopt;
  }
  co_return std::move(lookup->addresses);
}

}  // namespace

std::vector<IceServer> ice_servers(const std::vector<IceServer>& servers) {
  std::vector<IceServer> out;
  for (const IceServer& server : servers) {
    const bool credentials = has_credentials(server);
    IceServer kept;
    for (const std::string& url : server.urls) {
      const bool stun = starts_with(url, "stun:");
      const bool turn = credentials && starts_with(url, "turn:") && url.find("transport=tcp") == std::string::npos;
      if (url.size() >= 5 && (stun || turn)) {
        kept.urls.push_back(url);
      }
    }
    if (kept.urls.empty()) {
      continue;
    }
    kept.username = credentials ? *server.username : std::string();
    kept.credential = credentials ? *server.credential : std::string();
    out.push_back(std::move(kept));
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> ice_host_port(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  const std::uint16_t default_port = scheme == "turns" ? 5349 : 3478;

  std::string_view host;
  std::optional<std::uint16_t> port = default_port;
  if (starts_with(rest, "[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (starts_with(after, ":")) {
      port = parse_port(after.substr(1));
    }
  } else if (const std::size_t last = rest.rfind(':'); last != std::string_view::npos) {
    host = rest.substr(0, last);
    port = parse_port(rest.substr(last + 1));
  } else {
    host = rest;
  }
  if (!port || host.empty()) {
    return std::nullopt;
  }
  return std::pair{std::string(host), *port};
}

std::optional<std::string> route_source(const rtc::SocketAddress& target) {
  auto ip = parse_ip(target.ip);
  if (!ip) {
    return std::nullopt;
  }
  const asio::ip::udp::endpoint remote(*ip, target.port);
  const asio::ip::udp::endpoint any(ip->is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), 0);
  const Fd socket{::socket(remote.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0 || ::bind(socket.fd, any.data(), static_cast<socklen_t>(any.size())) != 0) {
    return std::nullopt;
  }
  if (::connect(socket.fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
    return std::nullopt;
  }
  asio::ip::udp::endpoint local;
  auto length = static_cast<socklen_t>(local.capacity());
  if (::getsockname(socket.fd, local.data(), &length) != 0) {
    return std::nullopt;
  }
  local.resize(length);
  if (local.address().is_unspecified()) {
    return std::nullopt;
  }
  return local.address().to_string();
}

std::vector<rtc::SocketAddress> pick_binds(const std::vector<std::optional<std::string>>& candidates) {
  std::vector<rtc::SocketAddress> out;
  for (const auto& candidate : candidates) {
    if (!candidate) {
      continue;
    }
    auto ip = parse_ip(*candidate);
    if (!ip || ip->is_unspecified()) {
      continue;
    }
    if (ip->is_v6()) {
      asio::ip::address_v6 v6 = ip->to_v6();
      v6.scope_id(0);
      ip = asio::ip::address(v6);
    }
    rtc::SocketAddress bind{ip->to_string(), 0};
    if (std::find(out.begin(), out.end(), bind) == out.end()) {
      out.push_back(std::move(bind));
    }
  }
  if (out.empty()) {
    out.push_back(rtc::SocketAddress{"0.0.0.0", 0});
  }
  return out;
}

std::shared_ptr<Resolver> system_resolver() { return std::make_shared<SystemResolver>(); }

Task<std::vector<rtc::SocketAddress>> udp_binds(std::vector<IceServer> servers, std::shared_ptr<Resolver> resolver,
                                                std::chrono::milliseconds lookup_limit) {
  if (!resolver) {
    resolver = system_resolver();
  }
  const runtime::Executor executor = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(executor);
  std::vector<std::optional<std::string>> candidates;
  candidates.push_back(route_source(rtc::SocketAddress{std::string(kProbeIp), kProbePort}));
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      auto host_port = ice_host_port(url);
      if (!host_port) {
        continue;
      }
      auto lookup = bounded_lookup(resolver, host_port->first, host_port->second, lookup_limit);
      auto spawned = runtime::on_strand(strand, std::move(lookup));
      std::optional<std::vector<std::string>> addresses = co_await std::move(spawned);
      if (!addresses) {
        continue;
      }
      for (const std::string& address : *addresses) {
        candidates.push_back(route_source(rtc::SocketAddress{address, host_port->second}));
      }
    }
  }
  co_return pick_binds(candidates);
}

SdpMeta sdp_meta(std::string_view sdp) {
  SdpMeta meta;
  while (!sdp.empty() && (!meta.mid || !meta.ufrag)) {
    const std::size_t end = sdp.find('\n');
    // Trimming also takes the '\r' of a "\r\n" line end.
    const std::string_view line = trim_end(sdp.substr(0, end));
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!meta.mid && starts_with(line, "a=mid:")) {
      meta.mid = std::string(line.substr(6));
    } else if (!meta.ufrag && starts_with(line, "a=ice-ufrag:")) {
      meta.ufrag = std::string(line.substr(12));
    }
  }
  return meta;
}

CappedSdp cap_candidates(std::string_view sdp, std::size_t limit) {
  CappedSdp out;
  out.sdp.reserve(sdp.size());
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    const std::string_view line = end == std::string_view::npos ? sdp : sdp.substr(0, end + 1);
    sdp.remove_prefix(line.size());
    if (starts_with(line, "a=candidate:")) {
      if (out.candidates == limit) {
        continue;
      }
      ++out.candidates;
    }
    out.sdp.append(line);
  }
  return out;
}

std::optional<std::string> gst_stun_server(const std::vector<IceServer>& servers) {
  for (const IceServer& server : ice_servers(servers)) {
    for (const std::string& url : server.urls) {
      if (!starts_with(url, "stun:")) {
        continue;
      }
      if (auto authority = uri_authority(url)) {
        return "stun://" + *authority;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> gst_turn_servers(const std::vector<IceServer>& servers) {
  std::vector<std::string> out;
  for (const IceServer& server : ice_servers(servers)) {
    const std::string userinfo = percent_escape(server.username.value_or("")) + ":" +
                                 percent_escape(server.credential.value_or(""));
    for (const std::string& url : server.urls) {
      if (!starts_with(url, "turn:")) {
        continue;
      }
      if (auto authority = uri_authority(url)) {
        out.push_back("turn://" + userinfo + "@" + *authority + "?transport=udp");
      }
    }
  }
  return out;
}

namespace {

bool is_wildcard_bind(const rtc::SocketAddress& bind) { return bind.ip == "0.0.0.0" || bind.ip == "::"; }

// Addresses no peer can be reached at: 0/8, 240/4 (the broadcast included),
// multicast.
bool unreachable_v4(const asio::ip::address_v4& ip) {
  const std::uint32_t bits = ip.to_uint();
  return (bits >> 24) == 0 || (bits >> 28) == 0xe || (bits >> 28) == 0xf;
}

bool unreachable_v6(const asio::ip::address_v6& ip) {
  return ip.is_unspecified() || ip.is_multicast() || ip.is_v4_mapped() || ip.is_link_local();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

std::optional<std::string> skip_candidate(std::string_view candidate, const std::vector<rtc::SocketAddress>& binds) {
  if (starts_with(candidate, "a=")) {
    candidate.remove_prefix(2);
  }
  if (!starts_with(candidate, "candidate:")) {
    return std::nullopt;
  }
  // foundation, component, transport, priority, address, port, "typ", type, ...
  std::vector<std::string_view> fields;
  std::string_view rest = candidate.substr(10);
  while (!rest.empty() && fields.size() < 6) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (fields.size() < 6) {
    return std::nullopt;
  }
  if (lower(fields[2]) != "udp") {
    return "the host takes UDP candidates only";
  }
  std::optional<asio::ip::address> ip = parse_ip(std::string(fields[4]));
  if (!ip) {
    return "the candidate's address is not an IP address";
  }
  if (fields[5] == "0") {
    return "the candidate's port is 0";
  }
  if (ip->is_v4() ? unreachable_v4(ip->to_v4()) : unreachable_v6(ip->to_v6())) {
    return "the host never sends to " + ip->to_string();
  }
  bool wildcard_only = true;
  bool loopback = false;
  bool family = false;
  for (const rtc::SocketAddress& bind : binds) {
    std::optional<asio::ip::address> own = parse_ip(bind.ip);
    if (!own) {
      continue;
    }
    const bool wildcard = is_wildcard_bind(bind);
    wildcard_only = wildcard_only && wildcard;
    loopback = loopback || own->is_loopback();
    // The wildcard lets the ICE agent list every interface itself, of both families.
    family = family || wildcard || own->is_v4() == ip->is_v4();
  }
  if (ip->is_loopback() && !loopback && !wildcard_only) {
    return "the host does not bind loopback";
  }
  if (!family) {
    return std::string("the host binds no ") + (ip->is_v4() ? "IPv4" : "IPv6") + " address";
  }
  return std::nullopt;
}

}  // namespace velnar::node::transport::webrtc
