// CancelToken: a node of the cancellation tree. Cancelling a token cancels every
// token below it; a child made from a cancelled token starts cancelled; cancelling a
// child leaves its parent alone. Thread-safe; copies are the same token.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

class CancelToken {
 public:
  // A new root, not cancelled.
  CancelToken();

  // Cancels this token and all its descendants, and wakes everything waiting on
  // them. Idempotent.
  void cancel() const;
  bool is_cancelled() const noexcept;
  // A new token below this one.
  CancelToken child() const;

  // Completes once the token is cancelled (at once if it is). Meant to be raced:
  //   co_await (timer.async_wait(use_awaitable) || token.cancelled());
  // on a strand when the executor has several threads (Asio's cancellation is not
  // thread-safe). When the wait itself is cancelled it throws
  // system_error(operation_aborted).
  Task<void> cancelled() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

namespace internal {
Task<bool> sleep_or_cancel(std::chrono::steady_clock::duration duration, CancelToken token);
Task<void> sleep_for(std::chrono::steady_clock::duration duration);
}  // namespace internal

// Sleeps for `duration` unless `token` is cancelled first: true after the full
// sleep, false when cancelled (at once when it already is). Any duration type is
// taken as is, so a call converts nothing inside the co_await. Use:
//   for (;;) { const bool slept = co_await sleep_or_cancel(5s, token); if (!slept) break; ... }
template <typename Rep, typename Period>
Task<bool> sleep_or_cancel(std::chrono::duration<Rep, Period> duration, CancelToken token) {
  return internal::sleep_or_cancel(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration),
                                   std::move(token));
}

// Sleeps for `duration` on the caller's executor.
template <typename Rep, typename Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> duration) {
  return internal::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

}  // namespace velnar::node::runtime
