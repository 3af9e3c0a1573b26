#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "node/shared/integrations/transport/quic/endpoint.hpp"
#include "node/shared/integrations/transport/quic/packet_path.hpp"

namespace velnar::node::transport::quic {

SocketAddr SocketAddr::v4(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V4;
  std::memcpy(s.bytes.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V6;
  s.bytes = a;
  s.port = port;
  return s;
}

bool SocketAddr::is_loopback() const {
  if (is_v4()) {
    return bytes[0] == 127;
  }
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop;
}

bool SocketAddr::is_unspecified() const {
  for (std::size_t i = 0; i < (is_v4() ? 4u : 16u); ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5 || host.empty() || host.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  // inet_pton reads a C string: a NUL inside the text would end the address
  // early, so only the characters an address is written with are taken.
  const bool chars_ok = std::all_of(host.begin(), host.end(), [v6](char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return digit || c == '.' || (v6 && (hex || c == ':'));
  });
  if (!chars_ok) {
    return std::nullopt;
  }
  const std::string host_z(host);
  if (v6) {
    std::array<std::uint8_t, 16> a{};
    if (inet_pton(AF_INET6, host_z.c_str(), a.data()) != 1) {
      return std::nullopt;
    }
    return SocketAddr::v6(a, static_cast<std::uint16_t>(port));
  }
  std::array<std::uint8_t, 4> a{};
  if (inet_pton(AF_INET, host_z.c_str(), a.data()) != 1) {
    return std::nullopt;
  }
  return SocketAddr::v4(a, static_cast<std::uint16_t>(port));
}

SockAddr SockAddr::from(const SocketAddr& a) {
  SockAddr s;
  if (a.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    std::memcpy(&in->sin_addr, a.bytes.data(), 4);
    s.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
    s.len = sizeof(sockaddr_in6);
  }
  return s;
}

std::optional<SocketAddr> SockAddr::to_socket_addr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddr::v4(b, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SocketAddr::v6(b, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::string CloseInfo::display() const {
  std::string who = remote ? "closed by peer" : "closed locally";
  switch (kind) {
    case Kind::Application:
      return who + ": " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    case Kind::Transport:
      return who + ": transport error " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
    case Kind::IdleTimeout:
      return "idle timeout";
    case Kind::HandshakeTimeout:
      return "handshake timeout";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return who;
}

}  // namespace velnar::node::transport::quic
