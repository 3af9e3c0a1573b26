// AsyncMutex: a mutex for coroutines, held across awaits and handed to waiters in
// arrival order. Thread-safe; the guard may be released on any thread.
#pragma once

#include <memory>
#include <optional>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

namespace internal {
struct AsyncMutexState;
}  // namespace internal

class AsyncMutex {
 public:
  // Ownership of the mutex; released when destroyed or by unlock().
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<internal::AsyncMutexState> s) : state_(std::move(s)) {}
    std::shared_ptr<internal::AsyncMutexState> state_;
  };

  AsyncMutex();

  // Waits for the mutex. When the wait is cancelled it throws
  // system_error(operation_aborted) and the mutex is not taken.
  Task<Guard> lock();
  // The mutex when it is free and nobody waits; none otherwise.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<internal::AsyncMutexState> state_;
};

}  // namespace velnar::node::runtime
