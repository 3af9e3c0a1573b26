// Which ICE servers a call may use and which local UDP addresses it binds: the
// server filter, the host and port of an ICE URL, the local address that routes
// to a server, the bind list, and the mid and ufrag of an SDP text. Also the
// forms in which webrtcbin takes STUN and TURN servers.
// Everything here is reentrant and shares nothing; nothing logs or fails.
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
// carries two empty texts). Keeps "stun:" URLs, and "turn:" URLs without
// "transport=tcp" when the server has a non-empty username and credential;
// servers left without URLs are dropped. Order is kept.
std::vector<IceServer> ice_servers(const std::vector<IceServer>& servers);

// The host (without brackets) and port of an ICE URL such as "turn:[::1]:3479?x";
// the default port is 5349 for "turns" and 3478 otherwise. None when the URL has
// no scheme, an empty host or an unreadable port.
std::optional<std::pair<std::string, std::uint16_t>> ice_host_port(std::string_view url);

// The local IP address the system would send from toward `target`, found by
// connecting a throw-away UDP socket (no datagram is sent). None without a route,
// for an unspecified source, or when `target.ip` is not an IP address.
std::optional<std::string> route_source(const rtc::SocketAddress& target);

// The bind list for candidate local addresses (IP texts, none for no route): each
// address once, port 0, in first-seen order, skipping absent, unparsable and
// unspecified ones; the IPv4 wildcard 0.0.0.0 when nothing is left.
std::vector<rtc::SocketAddress> pick_binds(const std::vector<std::optional<std::string>>& candidates);

// The host names of ICE URLs resolved to IP address texts. A seam: tests give a
// fake; the default resolves through the system (an IP literal resolves to itself).
// A lookup may be cancelled through its cancellation slot when its time is up.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Task<std::vector<std::string>> resolve(std::string host, std::uint16_t port) = 0;
};
std::shared_ptr<Resolver> system_resolver();

// The bind list for the filtered `servers`: the source address toward a fixed
// probe target, then toward every resolved address of every URL, through
// pick_binds. Lookups run one after another, each given up after `lookup_limit`
// (a late answer is dropped). Null `resolver` is the system's. Never fails.
Task<std::vector<rtc::SocketAddress>> udp_binds(std::vector<IceServer> servers, std::shared_ptr<Resolver> resolver = nullptr,
                                                std::chrono::milliseconds lookup_limit = std::chrono::seconds(3));

// Why the host skips a browser's candidate attribute ("candidate:..."), given
// the addresses it binds: a transport other than UDP, an address that is not an
// IP literal (mDNS names included), port 0, an address the host never sends to
// (unspecified, multicast, broadcast, reserved, IPv4-mapped IPv6, IPv6 link
// local), loopback unless the host binds loopback or only the wildcard, or a
// family the host binds no address of. None when the host may use it, and for
// text that does not parse, which the library refuses with its own words.
std::optional<std::string> skip_candidate(std::string_view candidate, const std::vector<rtc::SocketAddress>& binds);

struct SdpMeta {
  std::optional<std::string> mid;
  std::optional<std::string> ufrag;
  bool operator==(const SdpMeta&) const = default;
};
// The first "a=mid:" and "a=ice-ufrag:" values of an SDP text, anywhere in it,
// with trailing white space removed.
SdpMeta sdp_meta(std::string_view sdp);

// An offer's SDP with its "a=candidate:" lines past the first `limit` taken
// out, every other line unchanged, and the number of candidates it kept.
struct CappedSdp {
  std::string sdp;
  std::size_t candidates = 0;
};
CappedSdp cap_candidates(std::string_view sdp, std::size_t limit);

// webrtcbin takes one STUN server: the first usable "stun:" URL that passes the
// filter (`servers` may be filtered already), as "stun://host:port" with IPv6
// hosts in brackets. None without one.
std::optional<std::string> gst_stun_server(const std::vector<IceServer>& servers);

// One "turn://user:credential@host:port?transport=udp" per "turn:" URL the filter
// keeps, user and credential percent-escaped, in order; without the query
// webrtcbin adds a TCP relay too. URLs whose host cannot be written in a URI are
// left out.
std::vector<std::string> gst_turn_servers(const std::vector<IceServer>& servers);

}  // namespace velnar::node::transport::webrtc
