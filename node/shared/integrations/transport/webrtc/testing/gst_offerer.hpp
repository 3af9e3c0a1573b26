// The browser's side of a call, for tests and benchmarks: a webrtcbin of its own
// that makes the offer, trickles its candidates, opens data channels and speaks
// the "velnar/1" framing over them. Blocking calls for a test's own thread; the
// objects are thread-safe. GStreamer stays inside gst_offerer.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/integrations/transport/webrtc/rtc.hpp"

namespace velnar::node::transport::webrtc::testing {

using namespace std::chrono_literals;

// One data channel the offerer opened.
class OffererChannel {
 public:
  virtual ~OffererChannel() = default;
  // Queues `message` once less than 4 MiB is buffered; false when the channel
  // closed or its buffered amount has not fallen for 20 s.
  virtual bool send(std::span<const std::uint8_t> message) = 0;
  // The sub-protocol it was opened with.
  virtual const std::string& protocol() const = 0;
  // The next message; none when the channel closed or `limit` passed.
  virtual std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds limit = 20s) = 0;
  virtual bool wait_closed(std::chrono::milliseconds limit = 20s) = 0;
  virtual void close() = 0;
};

struct OffererOptions {
  // Passed to the ICE agent's add-local-ip-address.
  std::vector<std::string> local_ips{"127.0.0.1"};
};

class GstOfferer {
 public:
  // A started offerer; aborts the test program when GStreamer cannot build it.
  static std::unique_ptr<GstOfferer> create(OffererOptions options = {});
  virtual ~GstOfferer() = default;

  // Opens a first channel (labelled `label`) and answers the offer's SDP text.
  virtual std::string offer(const std::string& label = "setup") = 0;
  virtual bool set_answer(const std::string& sdp) = 0;
  virtual void add_candidate(const rtc::CandidateInit& candidate) = 0;
  // The local candidates once gathering has completed (or `limit` passed).
  virtual std::vector<rtc::CandidateInit> candidates(std::chrono::milliseconds limit = 20s) = 0;
  virtual bool wait_connected(std::chrono::milliseconds limit = 20s) = 0;
  // The first channel (from offer()), once open.
  virtual std::unique_ptr<OffererChannel> first_channel(std::chrono::milliseconds limit = 20s) = 0;
  // A further channel (with the sub-protocol `protocol` when not empty), once
  // open; none if it did not open in time. webrtcbin gives it the lowest free
  // stream id, that of a channel just closed too: while SCTP still resets that
  // stream (the closed one had data queued), usrsctp refuses every send on it
  // and the new channel never reaches the host.
  virtual std::unique_ptr<OffererChannel> open(const std::string& label, std::chrono::milliseconds limit = 20s,
                                               const std::string& protocol = {}) = 0;
  // Closes the connection and tears the pipeline down.
  virtual void close() = 0;
};

// One "velnar/1" exchange as a browser runs it: `request` split into data
// messages of at most 16,383 payload bytes and the end marker, then the data
// payloads received up to the end marker (handed to `on_payload` instead when
// it is set, so a large answer is not held). None when the channel closed or
// stalled before the end marker, or a credit message was bad. On a channel
// opened with "velnar-credit/1" it sends no more than the host has granted,
// unless `keep_to_credit` is false; credit messages never join the answer.
std::optional<std::string> browser_exchange(OffererChannel& channel, std::string_view request,
                                            std::chrono::milliseconds limit = 30s,
                                            const std::function<void(std::span<const std::uint8_t>)>& on_payload = {},
                                            bool keep_to_credit = true);

}  // namespace velnar::node::transport::webrtc::testing
