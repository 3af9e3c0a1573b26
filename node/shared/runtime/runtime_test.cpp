/*
 * Covers running tasks to completion and the life of the runtime's threads. Small coroutines
 * return a value, throw, block their worker or loop without end, and the tests observe them
 * through futures, `run_task` and `block_on`. The last test checks that a task still pending at
 * the stop is destroyed together with the runtime.
 */
#include "node/shared/runtime/runtime.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::runtime {
namespace {

Task<int> add(int a, int b) { co_return a + b; }
Task<void> fail() {
  throw std::runtime_error("boom");
  // Makes the function a coroutine although it is never reached. Without it the exception would
  // leave the call itself instead of being raised when the task is awaited.
  co_return;
}

TEST(RunTask, ReturnsTheValueOrRethrows) {
  EXPECT_EQ(testing::run_task(add(2, 3)), 5);
  EXPECT_THROW(testing::run_task(fail()), std::runtime_error);
}

Task<void> meet(std::latch* all_in, std::mutex* m, std::set<std::thread::id>* ids) {
  {
    std::lock_guard lock(*m);
    ids->insert(std::this_thread::get_id());
  }
  // Blocks its worker: only N workers running at once let all N tasks arrive.
  all_in->arrive_and_wait();
  co_return;
}


TEST(Runtime, RunsTasksOnAllItsThreadsAtOnce) {
  constexpr int kThreads = 4;
  Runtime rt(kThreads);
  EXPECT_EQ(rt.thread_count(), 4u);
  std::latch all_in(kThreads);
  std::mutex m;
  // No worker can pass the latch until all four tasks have arrived, so none can serve two tasks:
  // four tasks must leave four different ids. With fewer threads running, the test would hang
  // rather than fail a count.
  std::set<std::thread::id> ids;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kThreads; ++i) {
    done.push_back(boost::asio::co_spawn(rt.executor(), meet(&all_in, &m, &ids), boost::asio::use_future));
  }
  for (auto& f : done) {
    f.get();
  }
  EXPECT_EQ(ids.size(), 4u);
  // The test thread only waits on the futures and must not have run a task itself.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, BlockOnReturnsValuesAndExceptions) {
  Runtime rt(2);
  EXPECT_EQ(block_on(rt.executor(), add(40, 2)), 42);
  EXPECT_THROW(block_on(rt.executor(), fail()), std::runtime_error);
}

// The parameter is copied into the coroutine frame, so the reference count of `held` tells whether
// the frame still exists.
Task<void> forever([[maybe_unused]] std::shared_ptr<int> held) {
  for (;;) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

TEST(Runtime, StopEndsTheWorkersAndDropsPendingWork) {
  auto held = std::make_shared<int>(0);
  {
    Runtime rt(3);
    // The task reposts itself forever, so there is pending work whenever the stop arrives, even
    // before its first step.
    boost::asio::co_spawn(rt.executor(), forever(held), boost::asio::detached);
    rt.stop();
    rt.join();
    rt.stop();  // idempotent
  }
  // The runtime destroyed the suspended frame, and with it its copy.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace velnar::node::runtime
