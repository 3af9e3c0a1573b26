// A host peer connection made by gst_library and a GstOfferer joined over
// loopback: offer, answer and candidates both ways, then every channel the
// offerer opens served by run_channel (or only kept, when `serve` is false).
// For tests and benchmarks; the blocking calls must not run on `executor`'s threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/integrations/transport/webrtc/call.hpp"
#include "node/shared/integrations/transport/webrtc/rtc.hpp"
#include "node/shared/integrations/transport/webrtc/testing/gst_offerer.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task_set.hpp"

namespace velnar::node::transport::webrtc::testing {

// What the host's library reports, kept for the test.
class HostEvents final : public rtc::Events {
 public:
  HostEvents(runtime::Executor executor, std::shared_ptr<ShardServer> server, bool serve);

  void on_ice_candidate(rtc::CandidateInit candidate) override;
  void on_ice_gathering_state_change(rtc::GatheringState state) override;
  void on_connection_state_change(rtc::PeerState state) override;
  void on_data_channel(std::unique_ptr<DataChannel> channel) override;

  // The candidates, once gathering completed (or `limit` passed).
  std::vector<rtc::CandidateInit> candidates(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::vector<rtc::PeerState> states();
  bool wait_state(rtc::PeerState state, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Channels kept unserved (serve false), in arrival order.
  std::unique_ptr<DataChannel> take_channel(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t channels_seen();

  // Ends every channel task and waits for them.
  Task<void> stop();

 private:
  std::shared_ptr<ShardServer> server_;
  const bool serve_;
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  runtime::TaskSet tasks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<rtc::CandidateInit> candidates_;
  bool gathered_ = false;
  std::vector<rtc::PeerState> states_;
  std::vector<std::unique_ptr<DataChannel>> kept_;
  std::size_t seen_ = 0;
};

struct LoopbackOptions {
  std::shared_ptr<ShardServer> server;
  bool serve = true;
  rtc::PeerConfig config{.binds = {rtc::SocketAddress{"127.0.0.1", 0}}};
};

class LoopbackCall {
 public:
  LoopbackCall(runtime::Executor executor, LoopbackOptions options);
  ~LoopbackCall();
  LoopbackCall(const LoopbackCall&) = delete;
  LoopbackCall& operator=(const LoopbackCall&) = delete;

  // Creates the host's connection and joins it with the offerer, whose first
  // channel is labelled `label`; the failing step's text otherwise.
  std::optional<std::string> connect(const std::string& label = "velnar/1");

  GstOfferer& offerer() { return *offerer_; }
  rtc::PeerConnection& host() { return *host_; }
  HostEvents& events() { return *events_; }
  // Closes the host's connection and ends its channel tasks.
  void close_host();

 private:
  runtime::Executor executor_;
  LoopbackOptions options_;
  std::shared_ptr<HostEvents> events_;
  std::unique_ptr<GstOfferer> offerer_;
  std::unique_ptr<rtc::PeerConnection> host_;
};

}  // namespace velnar::node::transport::webrtc::testing
