#include "node/shared/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnar::node::runtime {
namespace asio = boost::asio;

namespace {

asio::thread_pool& pool() {
  // Blocking work waits on disks and the like, not on CPUs: more threads than cores.
  static asio::thread_pool instance(blocking_pool_size());
  return instance;
}

}  // namespace

std::size_t blocking_pool_size() {
  return std::max<std::size_t>(8, 2 * static_cast<std::size_t>(std::thread::hardware_concurrency()));
}

namespace internal {

Task<void> run_on_blocking_pool(std::function<void()> fn) {
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(
      [](auto handler, std::function<void()> f) {
        // No work guard: the awaiting coroutine's co_spawn already keeps its context
        // running. And nothing here may touch that context once the handler is
        // posted: the coroutine can finish and the context go at once, so the post
        // is the pool thread's last use of it.
        asio::post(pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
          f();
          f = nullptr;
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      token, std::move(fn));
}

}  // namespace internal
}  // namespace velnar::node::runtime
