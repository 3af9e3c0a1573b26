/*
 * Checks the stored permit, the broadcast and the hand-over between threads. `has_permit` probes a
 * Notify without hanging by racing its wait against a cancelled token, and the coroutine cases use
 * it to see what a notification left behind. The last test bounces notifications between the test
 * thread and a coroutine on a runtime, where a lost one shows up as a hang.
 */
#include "node/shared/runtime/notify.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

// Whether `notify` has something for a waiter now: races its wait against a token
// that is already cancelled.
Task<bool> has_permit(const Notify& notify) {
  using namespace asio::experimental::awaitable_operators;
  CancelToken done;
  done.cancel();
  // Index 0 means `notified()` finished first. A true answer uses the permit up, so a second probe
  // right after it reports false.
  auto outcome = co_await (notify.notified() || done.cancelled());
  co_return outcome.index() == 0;
}

Task<void> permit_cases() {
  Notify notify;
  EXPECT_FALSE(co_await has_permit(notify));
  notify.notify_one();  // nobody waits: stored
  notify.notify_one();  // still one permit
  EXPECT_TRUE(co_await has_permit(notify));
  EXPECT_FALSE(co_await has_permit(notify));
  notify.notify_waiters();  // stores nothing
  EXPECT_FALSE(co_await has_permit(notify));
}

TEST(Notify, StoresOnePermitWhenNobodyWaits) { testing::run_task(permit_cases()); }

// `notify` is taken by value: the copy shares the same state, so it reaches the caller's
// notifications and keeps that state alive in this frame. `woken` is a plain pointer and must
// outlive the coroutine.
Task<void> count_wake(Notify notify, int* woken) {
  co_await notify.notified();
  ++*woken;
}

Task<int> wake_all_current() {
  Notify notify;
  int woken = 0;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ex, count_wake(notify, &woken), asio::detached);
  }
  // Queues this coroutine behind the three just spawned, giving them a turn to park first.
  // `notify_waiters` stores nothing, so a coroutine that came to wait after it would stay parked.
  co_await asio::post(ex, asio::use_awaitable);
  notify.notify_waiters();
  // Waking only posts the waiters to their executor. These turns let them run and raise `woken`,
  // which lives in this frame, before it is read and returned.
  for (int i = 0; i < 3; ++i) {
    co_await asio::post(ex, asio::use_awaitable);
  }
  EXPECT_FALSE(co_await has_permit(notify));
  co_return woken;
}

TEST(Notify, NotifyWaitersWakesEveryCurrentWaiter) { EXPECT_EQ(testing::run_task(wake_all_current()), 3); }

Task<void> ponger(Notify ping, Notify pong, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await ping.notified();
    pong.notify_one();
  }
}

TEST(Notify, PingPongAcrossThreadsLosesNoWakeUp) {
  Runtime rt(4);
  Notify ping;
  Notify pong;
  constexpr int kRounds = 2000;
  auto done = asio::co_spawn(rt.executor(), ponger(ping, pong, kRounds), asio::use_future);
  for (int i = 0; i < kRounds; ++i) {
    // Either order happens: the ponger already waits, or the permit is stored.
    ping.notify_one();
    // Waiting for the answer before the next ping keeps at most one ping and one pong outstanding,
    // so a single stored permit is enough for either side.
    block_on(rt.executor(), pong.notified());
  }
  done.get();
}

}  // namespace
}  // namespace velnar::node::runtime
