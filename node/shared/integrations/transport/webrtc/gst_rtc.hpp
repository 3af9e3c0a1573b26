// The WebRTC library over GStreamer's webrtcbin: one pipeline holding one
// webrtcbin per peer connection, its data channels over GstWebRTCDataChannel.
// GStreamer stays inside gst_rtc.cpp. The library is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "node/shared/integrations/transport/webrtc/rtc.hpp"

namespace velnar::node::transport::webrtc {

struct GstOptions {
  // The longest wait for webrtcbin's answer to one operation.
  std::chrono::milliseconds promise_limit{std::chrono::seconds(10)};
  // UPnP discovery in the ICE agent: its SSDP sockets cost each call descriptors.
  bool upnp = false;
};

// The library; gst_init runs at its first use. A peer connection whose elements
// are missing fails to be created, naming the element.
std::shared_ptr<rtc::Library> gst_library(GstOptions options = {});

// Pipelines created and not yet torn down (set to NULL and released), process-wide.
std::size_t gst_live_pipelines();

// Host webrtcbin elements made and not yet freed, process-wide: a pipeline torn
// down while something still holds it keeps its webrtcbin and its threads.
std::size_t gst_live_webrtcbins();

// The most bytes of messages any data channel has held received and not yet
// taken, process-wide, since the last reset.
std::size_t gst_channel_queue_peak();
void gst_reset_channel_queue_peak();

}  // namespace velnar::node::transport::webrtc
