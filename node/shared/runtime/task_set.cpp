/*
 * Runs background tasks whose lifetime is tracked by a shared count. `spawn` raises the count and
 * hands the task to the executor wrapped in `guarded`, which logs an escaping exception; the
 * `Running` object in that frame lowers the count when the frame goes. The last one to go signals
 * `ended`, on which `wait` sleeps. Tasks hold the shared state themselves, so they may outlive the
 * set.
 */
#include "node/shared/runtime/task_set.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "node/shared/runtime/event_count.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::runtime {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "velnar_node::shared::runtime";
}  // namespace

struct internal::TaskSetState {
  explicit TaskSetState(Executor ex, CancelToken tok) : executor(std::move(ex)), token(std::move(tok)) {}

  const Executor executor;
  const CancelToken token;
  // Guards `running` and `closed`, which must be read and changed together when a task is
  // admitted.
  mutable std::mutex mutex;
  std::size_t running = 0;
  bool closed = false;
  EventCount ended;
};

namespace {

// Counts one running task; the count drops when the task's frame goes, whether the
// task ended or its frame was destroyed unrun with the executor.
class Running {
 public:
  explicit Running(std::shared_ptr<internal::TaskSetState> st);
  // The source is left with a null `state_`, and its destructor then does nothing. However often
  // the object is moved on its way into the frame, the count drops once.
  Running(Running&& other) noexcept : state_(std::move(other.state_)) {}
  Running& operator=(Running&&) = delete;
  ~Running();

 private:
  std::shared_ptr<internal::TaskSetState> state_;
};

Running::Running(std::shared_ptr<internal::TaskSetState> st) : state_(std::move(st)) {}

Running::~Running() {
  if (!state_) {
    return;
  }
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->running == 0;
  }
  // Waiters care only about zero, so going from 3 to 2 signals nothing. `state_` still owns the
  // state here, even if the set is gone.
  if (last) {
    state_->ended.notify_all();
  }
}

Task<void> guarded(std::string name, Task<void> task, [[maybe_unused]] Running running) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    // The message says that a background task stopped because of an exception. The exception ends
    // here, so it reaches neither the executor's threads nor the other tasks.
    log::error(kTarget, "Tác vụ nền dừng vì một ngoại lệ", {{"task", name}, {"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "Tác vụ nền dừng vì một ngoại lệ", {{"task", name}, {"error", "unknown exception"}});
  }
}

}  // namespace

TaskSet::TaskSet(Executor executor, const CancelToken& parent)
    : state_(std::make_shared<internal::TaskSetState>(std::move(executor), parent.child())) {}

TaskSet::~TaskSet() { state_->token.cancel(); }

bool TaskSet::spawn(std::string name, Task<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      return false;
    }
    // Counting under the same lock as the `closed` check, before the task starts, means that
    // `wait` cannot see zero while an admitted task is still on its way to the executor.
    ++state_->running;
  }
  asio::co_spawn(state_->executor, guarded(std::move(name), std::move(task), Running(state_)), asio::detached);
  return true;
}

bool TaskSet::spawn(std::string name, const std::function<Task<void>(CancelToken)>& make) {
  // `make` runs on the calling thread before the check for `closed`. On a closed set it is
  // therefore still called, and the task it returns is dropped unrun.
  return spawn(std::move(name), make(state_->token.child()));
}

const CancelToken& TaskSet::token() const { return state_->token; }

CancelToken TaskSet::child_token() const { return state_->token.child(); }

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void TaskSet::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

void TaskSet::cancel() { state_->token.cancel(); }

Task<void> TaskSet::wait() const {
  auto st = state_;
  for (;;) {
    // The epoch must be read before the count. If the last task ends between the check and the
    // wait, the epoch has already moved past `seen` and the wait does not miss it.
    const auto seen = st->ended.epoch();
    {
      std::lock_guard lock(st->mutex);
      if (st->running == 0) {
        co_return;
      }
    }
    co_await st->ended.wait_past(seen);
  }
}

Task<void> TaskSet::stop() {
  // Closing first means the count can only fall from here on, so the wait cannot be prolonged by
  // new tasks.
  close();
  cancel();
  co_await wait();
}

}  // namespace velnar::node::runtime
