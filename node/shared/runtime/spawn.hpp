// Bridges from plain threads into tasks: block_on runs a task on an executor and
// waits for its value. Includes Asio's co_spawn: for async code and tests only.
// Never call block_on from a thread of the executor it targets.
#pragma once

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>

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

}  // namespace velnar::node::runtime
