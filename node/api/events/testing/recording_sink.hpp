// RecordingSink: an EventSink for tests that keeps every event and lets the
// test wait for a number of them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/events/event_sink.hpp"

namespace velnar::node::api::events::testing {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  explicit RecordingSink(bool wants = true) : wants_(wants) {}

  void emit(std::string_view name, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), payload});
    }
    changed_.notify_all();
  }
  bool wants_events() const override { return wants_; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events of one name, in emit order.
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Waits until at least `count` events are in or `timeout` passed; the events.
  std::vector<Event> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  const bool wants_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace velnar::node::api::events::testing
