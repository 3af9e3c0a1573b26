// MPSC queue: unbounded, many senders, one receiver; the records of each sender
// arrive in the order it sent them. Ends when every sender is gone and the queue is
// drained; sends fail once the receiver is gone. Thread-safe; senders are copyable.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

template <typename T>
class MpscSender;
template <typename T>
class MpscReceiver;

namespace internal {
template <typename T>
struct MpscState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  EventCount changed;  // a record or the last sender gone
};
}  // namespace internal

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc();

template <typename T>
class MpscSender {
 public:
  MpscSender(const MpscSender& other) : MpscSender(other.state_) {}
  MpscSender(MpscSender&& other) noexcept = default;
  MpscSender& operator=(MpscSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MpscSender() {
    if (!state_) {
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
  }

  // Queues `value`; false (and `value` dropped) when the receiver is gone.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        return false;
      }
      state_->queue.push_back(std::move(value));
    }
    state_->changed.notify_all();
    return true;
  }

  // Whether the receiving end still exists.
  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc<T>();
  explicit MpscSender(std::shared_ptr<internal::MpscState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<internal::MpscState<T>> state_;
};

template <typename T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MpscReceiver() { close(); }

  // The oldest record, or none at once when the queue is empty.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits for the oldest record; none once every sender is gone and the queue is
  // empty. A cancelled wait throws system_error(operation_aborted) and loses nothing.
  Task<std::optional<T>> recv() {
    auto st = state_;
    for (;;) {
      const auto epoch = st->changed.epoch();
      {
        std::lock_guard lock(st->mutex);
        if (auto v = pop_locked()) {
          co_return v;
        }
        if (st->senders == 0) {
          co_return std::nullopt;
        }
      }
      co_await st->changed.wait_past(epoch);
    }
  }

  // Refuses further sends and drops what is queued.
  void close() {
    if (auto s = std::move(state_)) {
      std::lock_guard lock(s->mutex);
      s->receiver_gone = true;
      s->queue.clear();
    }
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc<T>();
  explicit MpscReceiver(std::shared_ptr<internal::MpscState<T>> s) : state_(std::move(s)) {}

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    std::optional<T> v(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return v;
  }

  std::shared_ptr<internal::MpscState<T>> state_;
};

template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc() {
  auto state = std::make_shared<internal::MpscState<T>>();
  MpscReceiver<T> rx(state);
  return {MpscSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace velnar::node::runtime
