// The seam to the WebRTC library: one peer connection per call, the events it
// reports, and the library that creates it. gst_rtc.cpp implements it over
// GStreamer's webrtcbin; tests of the call use a fake at this seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "node/shared/integrations/transport/relays.hpp"
#include "node/shared/integrations/transport/webrtc/data_channel.hpp"
#include "node/shared/integrations/transport/webrtc/receive_budget.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport::webrtc::rtc {

// RTCPeerConnectionState, with the library's unspecified value.
enum class PeerState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed, Unspecified };
// RTCIceGatheringState.
enum class GatheringState : std::uint8_t { New, Gathering, Complete };

// RTCIceCandidateInit.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  bool operator==(const CandidateInit&) const = default;
};

// A local UDP socket address to bind; "0.0.0.0" or "::" with port 0 is the wildcard.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// What the library reports, from its own threads, at any time after the peer
// connection exists. Implementations must be thread-safe.
class Events {
 public:
  virtual ~Events() = default;
  // A gathered local candidate, already in its RTCIceCandidateInit form.
  virtual void on_ice_candidate(CandidateInit candidate) = 0;
  virtual void on_ice_gathering_state_change(GatheringState state) = 0;
  virtual void on_connection_state_change(PeerState state) = 0;
  // A data channel the remote side opened.
  virtual void on_data_channel(std::unique_ptr<DataChannel> channel) = 0;
};

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  // Multicast DNS names for host candidates; the host always turns them off.
  bool mdns = false;
  std::vector<SocketAddress> binds;
  // Received bytes queued per data channel (each message counted 64 bytes
  // larger) before the channel fails. A browser that takes credit stays under it.
  std::size_t channel_queue_limit = std::size_t{8} << 20;
  // The call's share of the host's received bytes; none: only the limit above.
  std::shared_ptr<ReceiveBudget::Call> receive_budget;
};

// One peer connection. Its operations are called by one task, one at a time.
// Every error is the library's own text (no "WebRTC: " frame, no full stop).
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Reads `sdp` as an offer and sets it as the remote description. `parse` is
  // true when the text is not a usable offer at all.
  struct OfferError {
    bool parse = false;
    std::string text;
  };
  virtual Task<tl::expected<void, OfferError>> set_remote_offer(std::string sdp) = 0;
  // Creates the answer, as SDP text.
  virtual Task<tl::expected<std::string, std::string>> create_answer() = 0;
  // Sets the answer as the local description; gathering starts.
  virtual Task<tl::expected<void, std::string>> set_local_answer(std::string sdp) = 0;
  virtual Task<tl::expected<void, std::string>> add_ice_candidate(CandidateInit candidate) = 0;
  // Closes the connection; returns once it is closed.
  virtual Task<tl::expected<void, std::string>> close() = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  virtual Task<tl::expected<std::unique_ptr<PeerConnection>, std::string>> create(PeerConfig config,
                                                                                  std::shared_ptr<Events> events) = 0;
};

}  // namespace velnar::node::transport::webrtc::rtc
