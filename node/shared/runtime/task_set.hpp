// TaskSet: owns a group of spawned background tasks, each with a child of the
// set's token, and lets a coroutine wait for all of them to end. An exception that
// escapes a task is caught at the task's boundary and logged. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

namespace internal {
struct TaskSetState;
}  // namespace internal

class TaskSet {
 public:
  // Tasks run on `executor`; the set's token is a child of `parent`.
  explicit TaskSet(Executor executor, const CancelToken& parent = CancelToken());
  // Cancels the set's token: the tasks still running end as they see it.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` now, under `name` (used in logs). False after close(): the task is
  // dropped without running.
  bool spawn(std::string name, Task<void> task);
  // Starts make(child token). `make` must return a coroutine that owns what it
  // uses (a named coroutine with by-value parameters), not a capturing lambda's.
  bool spawn(std::string name, const std::function<Task<void>(CancelToken)>& make);

  // The set's token, and a fresh child of it.
  const CancelToken& token() const;
  CancelToken child_token() const;

  // Tasks started and not yet ended.
  std::size_t size() const;
  // Refuses further spawns.
  void close();
  // Cancels every task's token.
  void cancel();
  // Returns when no task is left running (tasks spawned meanwhile included).
  Task<void> wait() const;
  // close(), cancel(), wait().
  Task<void> stop();

 private:
  std::shared_ptr<internal::TaskSetState> state_;
};

}  // namespace velnar::node::runtime
