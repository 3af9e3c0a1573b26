/*
 * Tests the cancellation tree and the waits built on it. Plain checks cover which way a cancel
 * travels, then threads race cancel() against child creation and against parking waiters. In these
 * races either order is legal and must give the same result, so the tests assert only the final
 * state. A lost wake shows as a future that never becomes ready, not as a failed expectation. The
 * last tests race a token against a timer, with each side winning in turn.
 */
#include "node/shared/runtime/cancel_token.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
constexpr auto kLong = std::chrono::hours(1);  // a wait only cancellation can end

TEST(CancelToken, CancellationFlowsDownTheTreeOnly) {
  CancelToken root;
  const auto child = root.child();
  const auto grandchild = child.child();
  const auto sibling = root.child();
  const auto copy = child;

  // Cancels through the copy to show that child shares its state.
  copy.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(child.child().is_cancelled());
  // Each new token takes the cancelled flag from its parent when it is made, so the flag passes
  // down through any depth.
  EXPECT_TRUE(grandchild.child().child().is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, ChildrenMadeWhileCancellingEndUpCancelled) {
  for (int round = 0; round < 20; ++round) {
    CancelToken root;
    // One list per thread, so push_back needs no lock.
    std::vector<CancelToken> made[4];
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& list : made) {
      threads.emplace_back([&root, &list, &go] {
        // Spins so that the threads start making tokens close to the moment of the cancel.
        while (!go.load()) {
        }
        for (int i = 0; i < 200; ++i) {
          // The middle token is dropped at once; only the grandchild's link to its parent keeps it
          // alive for the cancel to pass through.
          list.push_back(root.child().child());
        }
      });
    }
    go = true;
    root.cancel();
    // cancel() has returned by now, and joining ends the creation too, so every token must already
    // be cancelled when the lists are read.
    for (auto& t : threads) {
      t.join();
    }
    for (const auto& list : made) {
      for (const auto& t : list) {
        ASSERT_TRUE(t.is_cancelled());
      }
    }
  }
}

Task<int> wait_cancelled(CancelToken token, std::atomic<int>* woken) {
  co_await token.cancelled();
  co_return woken->fetch_add(1) + 1;
}

TEST(CancelToken, CancellingWakesEveryWaiterOnAnyThread) {
  Runtime rt(4);
  for (int round = 0; round < 100; ++round) {
    CancelToken root;
    std::atomic<int> woken{0};
    std::vector<std::future<int>> waits;
    // Waiters on the root and on descendants, racing the cancel from this thread:
    // each one is parked before it, or sees it at once.
    for (int i = 0; i < 6; ++i) {
      // Indexes 0 and 3 wait on the root, 1 and 4 on a child, 2 and 5 on a grandchild, so each
      // depth has two waiters.
      const auto token = i % 3 == 0 ? root : i % 3 == 1 ? root.child() : root.child().child();
      waits.push_back(asio::co_spawn(rt.executor(), wait_cancelled(token, &woken), asio::use_future));
    }
    root.cancel();
    for (auto& w : waits) {
      w.get();
    }
    EXPECT_EQ(woken.load(), 6);
  }
}

Task<std::size_t> race_timer(CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kLong);
  // Index 0 is the timer and 1 the token's wait; with an hour on the timer, only a cancel can
  // finish the race.
  auto winner = co_await (timer.async_wait(asio::use_awaitable) || token.cancelled());
  co_return winner.index();
}

TEST(CancelToken, ALoopRacingItsWaitAgainstTheTokenStopsWhenCancelled) {
  Runtime rt(2);
  CancelToken token;
  // Waits on a child while the parent is cancelled, so the wake has to come down the tree.
  auto result = asio::co_spawn(rt.executor(), race_timer(token.child()), asio::use_future);
  token.cancel();
  EXPECT_EQ(result.get(), 1u);
}

Task<int> losing_waits(CancelToken token) {
  // The token's wait loses every race: each cancelled wait must leave the token usable.
  int finished = 0;
  for (int i = 0; i < 200; ++i) {
    // A zero sleep lets the timer win while the token's wait is withdrawn; the token is never
    // cancelled here, so all 200 rounds count.
    const bool slept = co_await sleep_or_cancel(0ms, token);
    finished += slept ? 1 : 0;
  }
  co_return finished;
}

TEST(SleepOrCancel, TrueAfterTheSleepFalseWhenCancelled) {
  Runtime rt(3);
  CancelToken token;
  EXPECT_EQ(block_on(rt.executor(), losing_waits(token)), 200);

  // The cancel may come before this coroutine starts or while it sleeps; both must give false.
  auto long_sleep = asio::co_spawn(rt.executor(), sleep_or_cancel(kLong, token), asio::use_future);
  token.cancel();
  EXPECT_FALSE(long_sleep.get());
  EXPECT_FALSE(testing::run_task(sleep_or_cancel(kLong, token)));  // already cancelled
  EXPECT_TRUE(testing::run_task(sleep_or_cancel(1ms, CancelToken())));
}

}  // namespace
}  // namespace velnar::node::runtime
