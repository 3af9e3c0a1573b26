/*
 * Counts changes in an epoch and parks coroutines until it passes the value they saw, with one
 * mutex over the epoch step and the waiter list so that no notify falls between check and park.
 */
#include "node/shared/runtime/event_count.hpp"

#include <atomic>
#include <mutex>

#include "node/shared/runtime/internal/wait_list.hpp"

namespace velnar::node::runtime {

struct EventCount::State {
  std::mutex mutex;
  std::atomic<std::uint64_t> epoch{0};
  internal::WaitList waiters;
};

EventCount::EventCount() : state_(std::make_shared<State>()) {}

std::uint64_t EventCount::epoch() const noexcept { return state_->epoch.load(std::memory_order_seq_cst); }

void EventCount::notify_all() const {
  std::lock_guard lock(state_->mutex);
  state_->epoch.fetch_add(1, std::memory_order_seq_cst);
  state_->waiters.wake_all();
}

Task<void> EventCount::wait_past(std::uint64_t seen) const {
  // Keeps the mutex and list alive while parked, even if the last EventCount copy goes.
  auto st = state_;
  internal::WaiterPtr w;
  {
    std::lock_guard lock(st->mutex);
    if (st->epoch.load(std::memory_order_seq_cst) > seen) {
      co_return;
    }
    w = st->waiters.push();
  }
  std::shared_ptr<void> keep = st;
  const auto ec = co_await internal::park(std::move(keep), st->mutex, std::move(w));
  internal::throw_if_error(ec);
}

}  // namespace velnar::node::runtime
