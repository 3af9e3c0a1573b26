// Task<T>, the node's coroutine type (an Asio awaitable), and the executor type
// tasks run on. A Task is lazy: it starts when awaited or spawned.
// GCC 12 miscompiles temporaries in some co_await expressions: never co_await
// inside an if/while/for condition (await into a named local, then test it), and
// never convert inside a co_await (lambda to std::function, shared_ptr<T> to
// shared_ptr<U>): build the argument as a named local and move it in.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace velnar::node::runtime {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace velnar::node::runtime

namespace velnar::node {
using runtime::Task;
}  // namespace velnar::node
