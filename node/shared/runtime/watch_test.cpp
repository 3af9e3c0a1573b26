/*
 * Exercises the watch cell through its two handles: value and version, conditional sends, the last
 * value against the close, and followers on a Runtime. The single-threaded tests drive changed()
 * to its end with run_task, so each such call comes after a send or the close; otherwise nothing
 * would wake it. The last test collects what follow() saw through futures, once the sender is
 * gone.
 */
#include "node/shared/runtime/watch.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

TEST(Watch, ReceiversSeeTheLatestValueAndItsVersion) {
  auto [tx, rx] = make_watch<std::string>("a");
  EXPECT_EQ(rx.get(), "a");
  EXPECT_EQ(rx.version(), 1u);
  EXPECT_FALSE(rx.has_changed());
  auto late = tx.subscribe();
  // A copy keeps the seen version of its source, while subscribe() starts from the current one;
  // both are 1 here, so the two sends leave all three receivers behind at version 3.
  auto copy = rx;
  tx.send("b");
  tx.send("c");
  EXPECT_EQ(rx.version(), 3u);
  for (auto* r : {&rx, &late, &copy}) {
    EXPECT_TRUE(r->has_changed());
    EXPECT_TRUE(testing::run_task(r->changed()));  // both sends collapse into one change
    EXPECT_EQ(r->get(), "c");
    EXPECT_FALSE(r->has_changed());
  }
  EXPECT_EQ(tx.get(), "c");
}

TEST(Watch, SendIfChangesOnlyWhatTheCallerAccepts) {
  auto [tx, rx] = make_watch(3);
  const auto raise_to = [&](int v) { return tx.send_if([v](int& cur) { return v > cur ? (cur = v, true) : false; }); };
  EXPECT_FALSE(raise_to(2));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.version(), 1u);
  EXPECT_TRUE(raise_to(7));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark_seen(), 7);
  EXPECT_FALSE(raise_to(7));
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ReceiversSeeTheCloseAfterTheLastUnseenValue) {
  auto [tx, rx] = make_watch(0);
  auto untouched = rx;
  {
    // The move leaves `tx` without a state, so its own destructor closes nothing; the cell closes
    // when `sender` leaves this block.
    auto sender = std::move(tx);
    sender.send(5);
  }  // the sender goes
  EXPECT_TRUE(rx.is_closed());
  // changed() compares versions before it looks at the close, so the unseen 5 (version 2 against
  // seen 1) is reported first.
  EXPECT_TRUE(testing::run_task(rx.changed()));
  EXPECT_EQ(rx.get(), 5);
  EXPECT_FALSE(testing::run_task(rx.changed()));
  EXPECT_FALSE(testing::run_task(rx.changed()));
  EXPECT_EQ(untouched.get_and_mark_seen(), 5);
  EXPECT_FALSE(testing::run_task(untouched.changed()));
}

Task<std::vector<int>> follow(WatchReceiver<int> rx) {
  std::vector<int> seen;
  for (;;) {
    const bool more = co_await rx.changed();
    if (!more) {
      break;
    }
    // Marks again on reading: a send may land between changed() and this line, and a plain get()
    // would then let the next round push the same value twice.
    seen.push_back(rx.get_and_mark_seen());
  }
  co_return seen;
}

TEST(Watch, AWaiterOnAnotherThreadFollowsChangesInOrderUntilTheClose) {
  Runtime rt(4);
  std::vector<std::future<std::vector<int>>> followers;
  {
    auto [tx, rx] = make_watch(0);
    for (int i = 0; i < 3; ++i) {
      // Subscribed before the first send, so even a follower that first runs after the close finds
      // version 501 against its seen 1 and still collects 500.
      followers.push_back(asio::co_spawn(rt.executor(), follow(tx.subscribe()), asio::use_future));
    }
    for (int v = 1; v <= 500; ++v) {
      tx.send(v);
    }
  }  // closing wakes the followers still waiting
  for (auto& f : followers) {
    const auto seen = f.get();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 500);  // the latest value is never missed
    for (std::size_t i = 1; i < seen.size(); ++i) {
      ASSERT_LT(seen[i - 1], seen[i]);
    }
  }
}

}  // namespace
}  // namespace velnar::node::runtime
