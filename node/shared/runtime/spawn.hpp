// Bridges from plain threads into tasks: block_on runs a task on an executor and
// waits for its value. Includes Asio's co_spawn: for async code and tests only.
// Never call block_on from a thread of the executor it targets.
// The rule for racing work on another strand: co_await on_strand(strand, task),
// never co_await co_spawn(strand, task, use_awaitable), whose forwarding of the
// caller's cancellation may run after the caller's signal is gone. `||` and
// parallel groups inside a task spawn their parts on its own executor: safe.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime {

// Runs `task` on `executor`, blocks the calling thread until it ends, and returns
// its value or rethrows its exception.
template <typename T>
T block_on(const Executor& executor, Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
  } else {
    boost::asio::co_spawn(executor, std::move(task), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
  }
  return result.get();
}

// co_await on_strand(strand, task): runs `task` on `strand` and returns its
// value, passing the caller's cancellation on. co_spawn's own forwarding posts
// the emit with a pointer to a signal that the caller frees when it resumes;
// here the signal belongs to both sides until the last emit has run.
template <typename T, typename OnExecutor>
Task<T> on_strand(OnExecutor strand, Task<T> task) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  auto bound = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(task), bound);
  } else {
    T value = co_await asio::co_spawn(strand, std::move(task), bound);
    co_return value;
  }
}

}  // namespace velnar::node::runtime
