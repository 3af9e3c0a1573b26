// EventCount: a counter of "something changed" events that coroutines wait past,
// the condition variable of the templated primitives (watch, broadcast, MPSC).
// Thread-safe; copies share one counter.
#pragma once

#include <cstdint>
#include <memory>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

// Use: read epoch(), then test the condition; when it does not hold, co_await
// wait_past(epoch). A changer changes the state, then calls notify_all(). Reading
// the epoch before the test is what makes a change between test and wait wake it.
class EventCount {
 public:
  EventCount();

  std::uint64_t epoch() const noexcept;
  // Advances the epoch and wakes every waiter.
  void notify_all() const;
  // Returns once the epoch is past `seen` (at once if it already is). When the
  // waiting operation is cancelled it throws system_error(operation_aborted).
  Task<void> wait_past(std::uint64_t seen) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnar::node::runtime
