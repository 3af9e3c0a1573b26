// AsyncRwLock: a read-write lock for coroutines, held across awaits. Many readers or
// one writer; waiters are served in arrival order (readers queued behind a waiting
// writer wait for it), so writers are not starved. Thread-safe.
#pragma once

#include <memory>
#include <optional>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

namespace internal {
struct AsyncRwLockState;
}  // namespace internal

class AsyncRwLock {
 public:
  // Shared or exclusive ownership; released when destroyed or by unlock().
  template <bool kWrite>
  class [[nodiscard]] BasicGuard {
   public:
    BasicGuard(BasicGuard&& other) noexcept = default;
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(std::shared_ptr<internal::AsyncRwLockState> s) : state_(std::move(s)) {}
    std::shared_ptr<internal::AsyncRwLockState> state_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock();

  // Wait for shared or exclusive ownership. A cancelled wait throws
  // system_error(operation_aborted) and takes nothing.
  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<internal::AsyncRwLockState> state_;
};

extern template class AsyncRwLock::BasicGuard<false>;
extern template class AsyncRwLock::BasicGuard<true>;

}  // namespace velnar::node::runtime
