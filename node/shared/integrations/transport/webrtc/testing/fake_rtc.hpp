// A scripted WebRTC library for tests of the call: each step of the peer
// connection succeeds or fails as the test set it, what the call gave it is
// recorded, and the test fires the connection's events itself (fire()). The
// connection drops its handler when released, as a real library does.
// Thread-safe: the call's task and the test may use it at the same time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/integrations/transport/webrtc/rtc.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/runtime/testing/changed_within.hpp"

namespace velnar::node::transport::webrtc::testing {

// An answer with one media section, its mid and its ufrag.
inline constexpr std::string_view kFakeAnswer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:hUfr\r\na=ice-pwd:hostpasswordhostpassword\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";

// The script, set before the call starts. A step with an error set fails with it.
struct FakeRtcScript {
  std::optional<std::string> create_error;
  std::optional<rtc::PeerConnection::OfferError> offer_error;
  std::optional<std::string> answer_error;
  std::optional<std::string> local_error;
  std::string answer_sdp{kFakeAnswer};
  // Runs inside set_local_answer (before its result, success or not): where a
  // test fires the candidates gathered before the answer goes out.
  std::function<void(rtc::Events&)> on_local_answer;
  // add_ice_candidate refuses a candidate for which this gives an error text.
  std::function<std::optional<std::string>(const rtc::CandidateInit&)> refuse;
  // When set, create waits for one notification before it answers.
  std::shared_ptr<runtime::Notify> hold_create;
};

class FakeRtcLibrary final : public rtc::Library {
 public:
  using Script = FakeRtcScript;

  explicit FakeRtcLibrary(Script script = {}) : state_(std::make_shared<State>(std::move(script))) {}

  Task<tl::expected<std::unique_ptr<rtc::PeerConnection>, std::string>> create(
      rtc::PeerConfig config, std::shared_ptr<rtc::Events> events) override {
    std::shared_ptr<State> st = state_;
    st->record("create");
    if (st->script.hold_create) {
      co_await st->script.hold_create->notified();
    }
    if (st->script.create_error) {
      co_return tl::unexpected(*st->script.create_error);
    }
    {
      std::lock_guard lock(st->mutex);
      st->config = std::move(config);
      st->events = std::move(events);
    }
    std::unique_ptr<rtc::PeerConnection> pc = std::make_unique<Peer>(st);
    co_return pc;
  }

  // Calls `fire` with the live connection's handler; nothing once it is released.
  void fire(const std::function<void(rtc::Events&)>& fire) const {
    std::shared_ptr<rtc::Events> events;
    {
      std::lock_guard lock(state_->mutex);
      events = state_->events;
    }
    if (events) {
      fire(*events);
    }
  }

  // The operations called, in order: "create", "set_remote_offer",
  // "create_answer", "set_local_answer", "add_ice_candidate", "close", and
  // "released" when the call dropped the connection.
  std::vector<std::string> ops() const {
    std::lock_guard lock(state_->mutex);
    return state_->ops;
  }
  bool did(std::string_view op) const {
    for (const std::string& o : ops()) {
      if (o == op) {
        return true;
      }
    }
    return false;
  }
  std::optional<rtc::PeerConfig> config() const {
    std::lock_guard lock(state_->mutex);
    return state_->config;
  }
  std::optional<std::string> remote_sdp() const {
    std::lock_guard lock(state_->mutex);
    return state_->remote_sdp;
  }
  // The candidates given to add_ice_candidate, refused ones included.
  std::vector<rtc::CandidateInit> added() const {
    std::lock_guard lock(state_->mutex);
    return state_->added;
  }
  // True once `op` has been called `count` times in all; false when `limit`
  // passes first.
  [[nodiscard]] Task<bool> wait_for(std::string op, std::size_t count = 1,
                                    std::chrono::milliseconds limit = runtime::testing::kFakeWaitLimit) const {
    std::shared_ptr<State> st = state_;
    std::function<bool()> called = [st, op = std::move(op), count] {
      std::lock_guard lock(st->mutex);
      return static_cast<std::size_t>(std::count(st->ops.begin(), st->ops.end(), op)) >= count;
    };
    const bool done = co_await runtime::testing::changed_within(st->changed, std::move(called), limit);
    co_return done;
  }

 private:
  struct State {
    explicit State(Script s) : script(std::move(s)) {}
    void record(std::string op) {
      {
        std::lock_guard lock(mutex);
        ops.push_back(std::move(op));
      }
      changed.notify_all();
    }

    const Script script;
    mutable std::mutex mutex;
    std::vector<std::string> ops;
    std::optional<rtc::PeerConfig> config;
    std::optional<std::string> remote_sdp;
    std::vector<rtc::CandidateInit> added;
    std::shared_ptr<rtc::Events> events;
    runtime::EventCount changed;
  };

  class Peer final : public rtc::PeerConnection {
   public:
    explicit Peer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Peer() override {
      {
        std::lock_guard lock(state_->mutex);
        state_->events.reset();
      }
      state_->record("released");
    }

    Task<tl::expected<void, OfferError>> set_remote_offer(std::string sdp) override {
      {
        std::lock_guard lock(state_->mutex);
        state_->remote_sdp = std::move(sdp);
      }
      state_->record("set_remote_offer");
      if (state_->script.offer_error) {
        co_return tl::unexpected(*state_->script.offer_error);
      }
      co_return tl::expected<void, OfferError>();
    }

    Task<tl::expected<std::string, std::string>> create_answer() override {
      state_->record("create_answer");
      if (state_->script.answer_error) {
        co_return tl::unexpected(*state_->script.answer_error);
      }
      co_return state_->script.answer_sdp;
    }

    Task<tl::expected<void, std::string>> set_local_answer(std::string sdp) override {
      (void)sdp;
      state_->record("set_local_answer");
      if (state_->script.on_local_answer) {
        std::shared_ptr<rtc::Events> events;
        {
          std::lock_guard lock(state_->mutex);
          events = state_->events;
        }
        state_->script.on_local_answer(*events);
      }
      if (state_->script.local_error) {
        co_return tl::unexpected(*state_->script.local_error);
      }
      co_return tl::expected<void, std::string>();
    }

    Task<tl::expected<void, std::string>> add_ice_candidate(rtc::CandidateInit candidate) override {
      std::optional<std::string> refused;
      if (state_->script.refuse) {
        refused = state_->script.refuse(candidate);
      }
      {
        std::lock_guard lock(state_->mutex);
        state_->added.push_back(std::move(candidate));
      }
      state_->record("add_ice_candidate");
      if (refused) {
        co_return tl::unexpected(*refused);
      }
      co_return tl::expected<void, std::string>();
    }

    Task<tl::expected<void, std::string>> close() override {
      state_->record("close");
      co_return tl::expected<void, std::string>();
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace velnar::node::transport::webrtc::testing
