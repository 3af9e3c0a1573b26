/*
 * Joins a host peer connection and a GstOfferer inside one process and records what the host side
 * reports. HostEvents receives the library's callbacks under one mutex and either spawns a serving
 * task for each incoming channel or keeps the channel for the test to take. LoopbackCall drives
 * the handshake by blocking on the host's coroutines in turn with the offerer's blocking calls.
 * Teardown closes the host, then ends the channel tasks, then closes the offerer.
 */
#include "node/shared/integrations/transport/webrtc/testing/loopback_call.hpp"

#include <algorithm>
#include <utility>

#include "node/shared/integrations/transport/webrtc/gst_rtc.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::transport::webrtc::testing {

HostEvents::HostEvents(runtime::Executor executor, std::shared_ptr<ShardServer> server, bool serve)
    : server_(std::move(server)), serve_(serve), tasks_(std::move(executor)) {}

// No notify here: candidates() waits for the end of gathering, not for single entries.
void HostEvents::on_ice_candidate(rtc::CandidateInit candidate) {
  std::lock_guard lock(mutex_);
  candidates_.push_back(std::move(candidate));
}

void HostEvents::on_ice_gathering_state_change(rtc::GatheringState state) {
  std::lock_guard lock(mutex_);
  gathered_ = gathered_ || state == rtc::GatheringState::Complete;
  changed_.notify_all();
}

// Keeps the whole history rather than the latest state, so wait_state also succeeds for a state
// that has already passed, such as Connected on a connection since closed.
void HostEvents::on_connection_state_change(rtc::PeerState state) {
  std::lock_guard lock(mutex_);
  states_.push_back(state);
  changed_.notify_all();
}

void HostEvents::on_data_channel(std::unique_ptr<DataChannel> channel) {
  std::lock_guard lock(mutex_);
  // Counts served and kept channels alike, and taking a channel does not lower it.
  ++seen_;
  if (serve_) {
    auto task = run_channel(std::move(channel), server_, activity_, tasks_.child_token());
    tasks_.spawn("channel", std::move(task));
  } else {
    kept_.push_back(std::move(channel));
  }
  changed_.notify_all();
}

std::vector<rtc::CandidateInit> HostEvents::candidates(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return gathered_; });
  return candidates_;
}

std::vector<rtc::PeerState> HostEvents::states() {
  std::lock_guard lock(mutex_);
  return states_;
}

bool HostEvents::wait_state(rtc::PeerState state, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
}

std::unique_ptr<DataChannel> HostEvents::take_channel(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !kept_.empty(); })) {
    return nullptr;
  }
  std::unique_ptr<DataChannel> c = std::move(kept_.front());
  kept_.erase(kept_.begin());
  return c;
}

std::size_t HostEvents::channels_seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

Task<void> HostEvents::stop() {
  // Serving tasks end first, then the kept channels are swapped into a local, so that they are
  // destroyed after `mutex_` is released and not under it.
  co_await tasks_.stop();
  std::vector<std::unique_ptr<DataChannel>> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }
}

// `events_` is built from `executor_` and `options_`, so it has to stay declared after both.
LoopbackCall::LoopbackCall(runtime::Executor executor, LoopbackOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      events_(std::make_shared<HostEvents>(executor_, options_.server, options_.serve)) {}

// Blocks like the other calls, so it too must not run on the executor's threads. The null checks
// cover a connect() that stopped early.
LoopbackCall::~LoopbackCall() {
  close_host();
  if (offerer_) {
    offerer_->close();
  }
}

std::optional<std::string> LoopbackCall::connect(const std::string& label) {
  std::shared_ptr<rtc::Library> library = gst_library();
  std::shared_ptr<rtc::Events> events = events_;
  auto created = runtime::block_on(executor_, library->create(options_.config, events));
  if (!created) {
    return "create: " + created.error();
  }
  host_ = std::move(*created);
  offerer_ = GstOfferer::create();
  const std::string offer = offerer_->offer(label);
  auto remote = runtime::block_on(executor_, host_->set_remote_offer(offer));
  if (!remote) {
    return "offer: " + remote.error().text;
  }
  auto answer = runtime::block_on(executor_, host_->create_answer());
  if (!answer) {
    return "answer: " + answer.error();
  }
  auto local = runtime::block_on(executor_, host_->set_local_answer(*answer));
  if (!local) {
    return "local answer: " + local.error();
  }
  if (!offerer_->set_answer(*answer)) {
    return "the offerer refused the answer";
  }
  // Candidates are added only after both descriptions are set, as ICE needs to know the section
  // they belong to. Each side's full list is fetched after gathering; if that times out a partial
  // list is used, and a resulting failure shows up as "not connected".
  for (const rtc::CandidateInit& c : events_->candidates()) {
    offerer_->add_candidate(c);
  }
  for (const rtc::CandidateInit& c : offerer_->candidates()) {
    auto added = runtime::block_on(executor_, host_->add_ice_candidate(c));
    if (!added) {
      return "candidate: " + added.error();
    }
  }
  if (!offerer_->wait_connected()) {
    return "not connected";
  }
  return std::nullopt;
}

// May be called before the destructor, which calls it again: the host part is then skipped and
// only stop() repeats. Afterwards host() must not be used, while events() still answers with what
// was recorded.
void LoopbackCall::close_host() {
  if (host_) {
    auto closed = runtime::block_on(executor_, host_->close());
    (void)closed;
    host_.reset();
  }
  runtime::block_on(executor_, events_->stop());
}

}  // namespace velnar::node::transport::webrtc::testing
