// yield_now(): a coroutine that lets every other ready handler of its
// executor run once before it resumes. For tests that interleave tasks.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/runtime/task.hpp"

namespace velnar::node::runtime::testing {

inline Task<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace velnar::node::runtime::testing
