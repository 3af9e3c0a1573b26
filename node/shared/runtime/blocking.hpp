// blocking(fn): runs blocking work (files, crypto) on the process's blocking thread
// pool and resumes the awaiting coroutine on its own executor. Thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

namespace internal {
// Runs `fn` on the blocking pool; completes on the caller's executor when it returns.
Task<void> run_on_blocking_pool(std::function<void()> fn);

template <typename R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};
}  // namespace internal

// Runs `fn` on the blocking pool without waiting for it, for work that a
// destructor hands off. `fn` must catch what it throws.
void post_blocking(std::function<void()> fn);

// The number of threads of the blocking pool.
std::size_t blocking_pool_size();

// co_await blocking(fn) returns fn()'s value, or rethrows what fn threw. fn runs to
// its end even when the awaiting coroutine is cancelled or gone; it owns what it
// uses (it is moved to the pool), so it must not point into the caller's frame.
template <typename F>
Task<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return a value from blocking work");
  auto outcome = std::make_shared<internal::BlockingOutcome<R>>();
  auto work = std::make_shared<F>(std::move(fn));
  // A named job, not a temporary in the co_await expression: GCC 12 mishandles
  // temporaries with non-trivial destructors there.
  std::function<void()> job = [outcome, work] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*work)();
      } else {
        outcome->value.emplace((*work)());
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  };
  co_await internal::run_on_blocking_pool(std::move(job));
  if (outcome->error) {
    std::rethrow_exception(outcome->error);
  }
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*outcome->value);
  }
}

}  // namespace velnar::node::runtime
