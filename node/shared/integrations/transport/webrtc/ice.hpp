// Which ICE servers a call may use and which local UDP addresses it binds: the
// server filter, the host and port of an ICE URL, the local address that routes
// to a server, the bind list, and the mid and ufrag of an SDP text. Also the
// forms in which webrtcbin takes STUN and TURN servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/webrtc/rtc.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::webrtc {

// The filtered servers, as RTCIceServer entries (an entry without credentials
// carries two empty texts).
std::vector<IceServer> ice_servers(const std::vector<IceServer>& servers);

std::optional<std::pair<std::string, std::uint16_t>> ice_host_port(std::string_view url);

// The host names of ICE URLs resolved to IP address texts. A seam: tests give a
// fake; the default resolves through the system.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Task<std::vector<std::string>> resolve(std::string host, std::uint16_t port) = 0;
};
std::shared_ptr<Resolver> system_resolver();

// The bind list for the filtered `servers`; each lookup bounded by `lookup_limit`,
// one after another. Null `resolver` is the system's. Never fails.
Task<std::vector<rtc::SocketAddress>> udp_binds(std::vector<IceServer> servers, std::shared_ptr<Resolver> resolver = nullptr,
                                                std::chrono::milliseconds lookup_limit = std::chrono::seconds(3));

struct SdpMeta {
  std::optional<std::string> mid;
  std::optional<std::string> ufrag;
  bool operator==(const SdpMeta&) const = default;
};
SdpMeta sdp_meta(std::string_view sdp);

// webrtcbin takes one STUN server: the first usable "stun:" URL of the filtered
// `servers`, as "stun://host:port" (IPv6 hosts in brackets). None without one.
std::optional<std::string> gst_stun_server(const std::vector<IceServer>& servers);

// One "turn://user:credential@host:port?transport=udp" per "turn:" URL the filter
// keeps, user and credential percent-escaped, in order. URLs whose host cannot be
// written in a URI are left out.
std::vector<std::string> gst_turn_servers(const std::vector<IceServer>& servers);

}  // namespace velnar::node::transport::webrtc
