// Notify: wakes one waiting coroutine, or stores one permit when none waits, so a
// notification sent just before the wait is not lost. Thread-safe.
#pragma once

#include <memory>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

namespace internal {
struct NotifyState;
}  // namespace internal

class Notify {
 public:
  Notify();

  // Wakes the longest waiter; with none, stores the permit (at most one).
  void notify_one() const;
  // Wakes every current waiter; stores no permit.
  void notify_waiters() const;
  // Returns at once, taking the permit, when one is stored; otherwise waits for a
  // notification. A cancelled wait throws system_error(operation_aborted); a
  // notification that reaches a waiter in the same instant as its cancellation is
  // consumed.
  Task<void> notified() const;

 private:
  std::shared_ptr<internal::NotifyState> state_;
};

}  // namespace velnar::node::runtime
