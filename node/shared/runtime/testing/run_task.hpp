// run_task(task): runs a Task<T> to completion on a fresh single-threaded
// io_context and returns its value (or rethrows). For tests; one call per thread.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime::testing {

template <typename T>
T run_task(Task<T> task) {
  boost::asio::io_context context;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { error = e; });
    context.run();
    if (error) {
      std::rethrow_exception(error);
    }
  } else {
    std::optional<T> value;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) {
        value.emplace(std::move(v));
      }
    });
    context.run();
    if (error) {
      std::rethrow_exception(error);
    }
    return std::move(*value);
  }
}

}  // namespace velnar::node::runtime::testing

namespace velnar::node {
using runtime::testing::run_task;
}  // namespace velnar::node
