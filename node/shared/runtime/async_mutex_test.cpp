/*
 * Tests the coroutine mutex for exclusion across threads, arrival order and cancelled waits. The
 * first test runs competing tasks on a four-thread runtime and counts how many are inside
 * together. The other two run through run_task: they take the mutex first so that later callers
 * must queue, then unlock and look at who got it.
 */
#include "node/shared/runtime/async_mutex.hpp"

#include <atomic>
#include <future>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/runtime/testing/yield_now.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

using testing::yield_now;

struct Critical {
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  int total = 0;  // guarded by the async mutex only
};

Task<void> hammer(AsyncMutex* mutex, Critical* c, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await mutex->lock();
    const int now = c->inside.fetch_add(1) + 1;
    int prev = c->max_inside.load();
    // A failed exchange reloads `prev`, so the loop ends once max_inside is at least `now`,
    // whoever stored it.
    while (now > prev && !c->max_inside.compare_exchange_weak(prev, now)) {
    }
    // Read here and written back after the awaits: two tasks inside together could both read 5 and
    // both store 6, and the total would miss 8 * 40 = 320.
    const int before = c->total;
    // Held across awaits that may resume on another thread.
    co_await blocking([] {});
    co_await yield_now();
    c->total = before + 1;
    c->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, HeldAcrossAwaitsItExcludesEveryOtherTask) {
  Runtime rt(4);
  AsyncMutex mutex;
  Critical c;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), hammer(&mutex, &c, 40), asio::use_future));
  }
  for (auto& f : done) {
    f.get();
  }
  EXPECT_EQ(c.max_inside.load(), 1);
  EXPECT_EQ(c.total, 8 * 40);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

Task<void> take_in_turn(AsyncMutex* mutex, int id, std::vector<int>* order) {
  auto guard = co_await mutex->lock();
  order->push_back(id);
}

Task<std::vector<int>> waiters_in_arrival_order() {
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  auto ex = co_await asio::this_coro::executor;
  for (int id = 0; id < 4; ++id) {
    asio::co_spawn(ex, take_in_turn(&mutex, id, &order), asio::detached);
  }
  co_await yield_now();  // all four are queued now (one thread, FIFO scheduling)
  EXPECT_FALSE(mutex.try_lock().has_value());
  // This hands the mutex to the first waiter only; each guard passes it to the next as its task
  // ends, so the yields below leave room for the whole chain.
  held->unlock();
  for (int i = 0; i < 8; ++i) {
    co_await yield_now();
  }
  co_return order;
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  EXPECT_EQ(testing::run_task(waiters_in_arrival_order()), (std::vector<int>{0, 1, 2, 3}));
}

Task<bool> cancelled_waiter_takes_nothing() {
  using namespace asio::experimental::awaitable_operators;
  AsyncMutex mutex;
  auto held = co_await mutex.lock();
  CancelToken token;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex, [token]() -> Task<void> { token.cancel(); co_return; }, asio::detached);
  // Index 1 means the token finished first. The || operator cancels the losing lock() and waits
  // for it to end, so the waiter is done before the unlock below.
  auto outcome = co_await (mutex.lock() || token.cancelled());
  EXPECT_EQ(outcome.index(), 1u);
  held.unlock();
  // Had the cancelled waiter stayed queued, unlock() would have woken it and left `locked` set,
  // and this would fail.
  co_return mutex.try_lock().has_value();
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueWithoutTheLock) {
  EXPECT_TRUE(testing::run_task(cancelled_waiter_takes_nothing()));
}

}  // namespace
}  // namespace velnar::node::runtime
