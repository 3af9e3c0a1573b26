#include "node/shared/integrations/transport/webrtc/ice.hpp"

namespace velnar::node::transport::webrtc {

// Placeholders until the filter and the bind list land.
std::vector<IceServer> ice_servers(const std::vector<IceServer>& servers) { return servers; }

std::optional<std::pair<std::string, std::uint16_t>> ice_host_port(std::string_view) { return std::nullopt; }

std::shared_ptr<Resolver> system_resolver() { return nullptr; }

Task<std::vector<rtc::SocketAddress>> udp_binds(std::vector<IceServer>, std::shared_ptr<Resolver>, std::chrono::milliseconds) {
  co_return std::vector<rtc::SocketAddress>{rtc::SocketAddress{"0.0.0.0", 0}};
}

SdpMeta sdp_meta(std::string_view) { return {}; }

std::optional<std::string> gst_stun_server(const std::vector<IceServer>&) { return std::nullopt; }

std::vector<std::string> gst_turn_servers(const std::vector<IceServer>&) { return {}; }

}  // namespace velnar::node::transport::webrtc
