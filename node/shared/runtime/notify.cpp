/*
 * Implements the notification with one mutex over a permit flag and a wait list. A notifier wakes
 * a parked coroutine or leaves the permit, and `notified` takes the permit or parks. No permit is
 * stored while somebody waits.
 */
#include "node/shared/runtime/notify.hpp"

#include <mutex>

#include "node/shared/runtime/internal/wait_list.hpp"

namespace velnar::node::runtime {

struct internal::NotifyState {
  std::mutex mutex;
  bool permit = false;
  WaitList waiters;
};

Notify::Notify() : state_(std::make_shared<internal::NotifyState>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->permit = true;
  } else {
    state_->waiters.wake_front();
  }
}

void Notify::notify_waiters() const {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all();
}

Task<void> Notify::notified() const {
  auto st = state_;
  internal::WaiterPtr w;
  {
    std::lock_guard lock(st->mutex);
    if (st->permit) {
      st->permit = false;
      co_return;
    }
    // Checking the permit and joining the list under one lock leaves no gap for `notify_one` to
    // fall into: it has either set the permit already or will find this waiter.
    w = st->waiters.push();
  }
  std::shared_ptr<void> keep = st;
  const auto ec = co_await internal::park(std::move(keep), st->mutex, std::move(w));
  internal::throw_if_error(ec);
}

}  // namespace velnar::node::runtime
