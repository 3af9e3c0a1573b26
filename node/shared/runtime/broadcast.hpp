// Broadcast channel: every receiver gets every record sent after it subscribed, out
// of a ring of the last `capacity` records (256 by default). A receiver that falls
// further behind skips the lost records and is told how many. Closes when the last
// sender goes. Thread-safe; senders and receivers are copyable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

inline constexpr std::size_t kBroadcastCapacity = 256;

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

// One receive: the record, or none when the channel is closed and drained; and the
// number of records lost just before it because the receiver lagged.
template <typename T>
struct BroadcastItem {
  std::optional<T> value;
  std::uint64_t lagged = 0;
  bool closed() const { return !value.has_value(); }
};

namespace internal {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next record
  std::size_t senders = 0;
  std::atomic<std::size_t> receivers{0};
  EventCount sent;  // a record or the close
};
}  // namespace internal

// A new channel keeping the last `capacity` records (at least 1), its sender and a
// first receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity = kBroadcastCapacity);

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) {
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->sent.notify_all();
  }

  // Appends `value`, overwriting the oldest record when the ring is full, and
  // returns the number of receivers that exist now.
  std::size_t send(T value) {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->ring[state_->tail % state_->ring.size()] = std::move(value);
      ++state_->tail;
      receivers = state_->receivers.load(std::memory_order_relaxed);
    }
    state_->sent.notify_all();
    return receivers;
  }
  // A receiver of the records sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver<T>(state_, state_->tail);
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<internal::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<internal::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  // A copy continues from the same position.
  BroadcastReceiver(const BroadcastReceiver& other) : BroadcastReceiver(other.state_, other.next_) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) {
      state_->receivers.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // The next record, or none at once when nothing is waiting.
  std::optional<BroadcastItem<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits for the next record, or for the close (an item without value). A
  // cancelled wait throws system_error(operation_aborted) and loses nothing.
  Task<BroadcastItem<T>> recv() {
    auto st = state_;
    for (;;) {
      const auto epoch = st->sent.epoch();
      {
        std::lock_guard lock(st->mutex);
        if (auto item = take_locked()) {
          co_return std::move(*item);
        }
      }
      co_await st->sent.wait_past(epoch);
    }
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<internal::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(next) {
    state_->receivers.fetch_add(1, std::memory_order_relaxed);  // subscribe() holds the lock, a copy does not
  }

  std::optional<BroadcastItem<T>> take_locked() {
    auto& st = *state_;
    const std::uint64_t cap = st.ring.size();
    if (next_ < st.tail) {
      BroadcastItem<T> item;
      const std::uint64_t oldest = st.tail > cap ? st.tail - cap : 0;
      if (next_ < oldest) {
        item.lagged = oldest - next_;
        next_ = oldest;
      }
      item.value = st.ring[next_ % cap];
      ++next_;
      return item;
    }
    if (st.senders == 0) {
      return BroadcastItem<T>{};
    }
    return std::nullopt;
  }

  std::shared_ptr<internal::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<internal::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace velnar::node::runtime
