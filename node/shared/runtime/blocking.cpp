#include "node/shared/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/shared/runtime/internal/post_to.hpp"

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

void post_blocking(std::function<void()> fn) { asio::post(pool(), std::move(fn)); }

namespace internal {

Task<void> run_on_blocking_pool(std::function<void()> fn) {
  auto token = asio::use_awaitable;
  co_await asio::async_initiate<decltype(token), void()>(
      [](auto handler, std::function<void()> f) {
        // The awaiting coroutine's co_spawn keeps its context running until the
        // handler is posted back; post_to keeps it so until the pool thread has
        // dropped its copies of the coroutine's executor too.
        asio::post(pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
          f();
          f = nullptr;
          auto ex = asio::get_associated_executor(handler);
          internal::post_to(std::move(ex), std::move(handler));
        });
      },
      token, std::move(fn));
}

}  // namespace internal
}  // namespace velnar::node::runtime
