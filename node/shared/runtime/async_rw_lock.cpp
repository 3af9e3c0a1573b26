/*
 * Implements the coroutine read-write lock as a reader count, a writer flag and one queue for both
 * kinds of waiter, all under a std::mutex. Callers take the lock directly only when nobody is
 * queued; otherwise they park. Releases and departing waiters run grant(), which records ownership
 * for a waiter before waking it, so the resumed coroutine just wraps the state in a guard.
 */
#include "node/shared/runtime/async_rw_lock.hpp"

#include <mutex>

#include "node/shared/runtime/internal/wait_list.hpp"

namespace velnar::node::runtime {

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
}  // namespace

struct internal::AsyncRwLockState {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  WaitList waiters;

  // Under `mutex`: hands the lock to the waiters at the front that can have it now.
  void grant() {
    // With the lock free and reader, reader, writer, reader queued, this admits two readers, then
    // stops at the writer because `readers` is 2. The last reader stays behind it.
    while (!waiters.empty()) {
      const auto& next = waiters.front();
      if (next->kind == kWriter) {
        if (readers == 0 && !writer) {
          // Set on the waiter's behalf before the wake: write() does not touch the flag after
          // resuming, and no one can slip in between.
          writer = true;
          waiters.wake_front();
        }
        return;
      }
      if (writer) {
        return;
      }
      ++readers;
      waiters.wake_front();
    }
  }

  void release(bool was_writer) {
    std::lock_guard lock(mutex);
    if (was_writer) {
      writer = false;
    } else {
      --readers;
    }
    grant();
  }
};

namespace {

Task<boost::system::error_code> park_here(std::shared_ptr<internal::AsyncRwLockState> st, internal::WaiterPtr w) {
  // A waiter that leaves the queue may have been what held back those behind it.
  std::function<void()> regrant = [raw = st.get()] { raw->grant(); };
  std::shared_ptr<void> keep = st;
  co_return co_await internal::park(std::move(keep), st->mutex, std::move(w), std::move(regrant));
}

}  // namespace

template <bool kWrite>
void AsyncRwLock::BasicGuard<kWrite>::unlock() {
  if (auto s = std::move(state_)) {
    s->release(kWrite);
  }
}

// unlock() is defined only in this file, so both guard kinds are instantiated here for the extern
// template declarations in the header.
template class AsyncRwLock::BasicGuard<false>;
template class AsyncRwLock::BasicGuard<true>;

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<internal::AsyncRwLockState>()) {}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  // A queue refuses new readers even while other readers hold the lock; otherwise a steady stream
  // of them could keep a waiting writer out.
  if (state_->writer || !state_->waiters.empty()) {
    return std::nullopt;
  }
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || state_->readers != 0 || !state_->waiters.empty()) {
    return std::nullopt;
  }
  state_->writer = true;
  return WriteGuard(state_);
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto st = state_;
  internal::WaiterPtr w;
  {
    std::lock_guard lock(st->mutex);
    if (!st->writer && st->waiters.empty()) {
      ++st->readers;
      co_return ReadGuard(st);
    }
    w = st->waiters.push(kReader);
  }
  const auto ec = co_await park_here(st, std::move(w));
  internal::throw_if_error(ec);
  co_return ReadGuard(st);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto st = state_;
  internal::WaiterPtr w;
  {
    std::lock_guard lock(st->mutex);
    if (!st->writer && st->readers == 0 && st->waiters.empty()) {
      st->writer = true;
      co_return WriteGuard(st);
    }
    w = st->waiters.push(kWriter);
  }
  const auto ec = co_await park_here(st, std::move(w));
  internal::throw_if_error(ec);
  co_return WriteGuard(st);
}

}  // namespace velnar::node::runtime
