// Watch cell: one sender publishes the latest value, any number of receivers read it
// and wait for changes. Each value has a version; the cell closes when the sender is
// destroyed, and receivers see the close. Thread-safe; receivers are cheap copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace internal {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 1;
  bool closed = false;
  EventCount changes;
};
}  // namespace internal

// A new cell holding `initial` (version 1), and its first receiver, which has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value, bumps the version and wakes the receivers.
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->changes.notify_all();
  }
  // Calls modify(value) under the cell's lock; when it returns true the value
  // counts as changed: the version is bumped and the receivers are woken.
  // Answers what modify returned. modify must not touch the cell.
  template <typename F>
  bool send_if(F&& modify) {
    bool changed = false;
    {
      std::lock_guard lock(state_->mutex);
      changed = modify(state_->value);
      if (changed) {
        ++state_->version;
      }
    }
    if (changed) {
      state_->changes.notify_all();
    }
    return changed;
  }
  // A copy of the current value.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<internal::WatchState<T>> s) : state_(std::move(s)) {}

  void close() {
    if (auto s = std::move(state_)) {
      {
        std::lock_guard lock(s->mutex);
        s->closed = true;
      }
      s->changes.notify_all();
    }
  }

  std::shared_ptr<internal::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  // A copy of the latest value (does not mark it seen).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool has_changed() const { return version() > seen_; }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a version this receiver has not seen and marks it seen: true. False
  // once the sender is gone and nothing unseen is left. A cancelled wait throws
  // system_error(operation_aborted).
  Task<bool> changed() {
    auto st = state_;
    for (;;) {
      const auto epoch = st->changes.epoch();
      {
        std::lock_guard lock(st->mutex);
        if (st->version > seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) {
          co_return false;
        }
      }
      co_await st->changes.wait_past(epoch);
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<internal::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  std::shared_ptr<internal::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<internal::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(state);
  return {WatchSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace velnar::node::runtime
