/*
 * Keeps a coroutine mutex as a `locked` flag and a waiter queue, both guarded by a std::mutex that
 * is released before a coroutine parks. lock() takes a free mutex at once or queues; release()
 * wakes the front waiter with `locked` still set, so the woken coroutine returns a Guard without
 * competing again. Guards share ownership of the state, so it can outlive the AsyncMutex.
 */
#include "node/shared/runtime/async_mutex.hpp"

#include <mutex>

#include "node/shared/runtime/internal/wait_list.hpp"

namespace velnar::node::runtime {

struct internal::AsyncMutexState {
  std::mutex mutex;
  bool locked = false;
  WaitList waiters;

  void release() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
    } else {
      waiters.wake_front();  // ownership passes straight on; `locked` stays
    }
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<internal::AsyncMutexState>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Moving state_ out leaves it null, so a second unlock(), or the destructor after one, releases
  // nothing.
  if (auto s = std::move(state_)) {
    s->release();
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked || !state_->waiters.empty()) {
    return std::nullopt;
  }
  state_->locked = true;
  return Guard(state_);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = state_;
  internal::WaiterPtr w;
  {
    std::lock_guard lock(st->mutex);
    if (!st->locked && st->waiters.empty()) {
      st->locked = true;
      co_return Guard(st);
    }
    w = st->waiters.push();
  }
  // A cancelled waiter was never given the mutex, so nothing needs passing on.
  std::shared_ptr<void> keep = st;
  const auto ec = co_await internal::park(std::move(keep), st->mutex, std::move(w));
  internal::throw_if_error(ec);
  co_return Guard(st);
}

}  // namespace velnar::node::runtime
