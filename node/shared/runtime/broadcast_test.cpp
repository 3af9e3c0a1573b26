/*
 * Exercises the broadcast channel at its edges: records lost by a slow receiver, where a
 * subscription starts, and the close after the last sender goes. The first two tests send
 * everything before they receive, so their results are exact. The last runs collect on several
 * threads, where the number lost varies, and so checks only sums and order.
 */
#include "node/shared/runtime/broadcast.hpp"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

TEST(Broadcast, ALaggingReceiverSkipsLostRecordsAndLearnsHowMany) {
  struct Case {
    int sent;
    std::uint64_t lagged;
    int first;
  };
  // With room for 256 records, sending 300 leaves 44 to 299, so the first receive reports 44 lost
  // and yields 44. 256 and 257 sit on either side of the first loss.
  const Case cases[] = {{1, 0, 0}, {256, 0, 0}, {257, 1, 1}, {300, 44, 44}, {1000, 744, 744}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto [tx, rx] = make_broadcast<int>();  // default capacity 256
    for (int i = 0; i < c.sent; ++i) {
      tx.send(i);
    }
    auto item = testing::run_task(rx.recv());
    ASSERT_TRUE(item.value.has_value());
    EXPECT_EQ(item.lagged, c.lagged);
    EXPECT_EQ(*item.value, c.first);
    // The rest follow in order without further loss.
    for (int expected = c.first + 1; expected < c.sent; ++expected) {
      auto next = rx.try_recv();
      ASSERT_TRUE(next.has_value());
      ASSERT_EQ(next->lagged, 0u);
      ASSERT_EQ(next->value, expected);
    }
    EXPECT_FALSE(rx.try_recv().has_value());
  }
}

TEST(Broadcast, EveryReceiverGetsRecordsSentAfterItSubscribedThenTheClose) {
  auto [tx, rx] = make_broadcast<std::string>(4);
  tx.send("before");
  auto late = tx.subscribe();
  // Two receivers exist at this point, rx and late; copy is made only afterwards.
  EXPECT_EQ(tx.send("x"), 2u);
  auto copy = late;  // continues from the same place
  {
    // Destroying this extra sender must not close the channel, because tx is still alive.
    auto second = tx;
    second.send("y");
  }
  EXPECT_EQ(rx.try_recv()->value, "before");
  for (auto* r : {&rx, &late, &copy}) {
    EXPECT_EQ(testing::run_task(r->recv()).value, "x");
    EXPECT_EQ(testing::run_task(r->recv()).value, "y");
    EXPECT_FALSE(r->try_recv().has_value());  // open: nothing yet
  }
  { auto gone = std::move(tx); }
  for (auto* r : {&rx, &late, &copy}) {
    EXPECT_TRUE(testing::run_task(r->recv()).closed());
  }
}

// Owns its receiver in the coroutine frame, but lagged points into the caller, which must keep it
// alive until the task ends.
Task<std::vector<int>> collect(BroadcastReceiver<int> rx, std::uint64_t* lagged) {
  std::vector<int> got;
  for (;;) {
    auto item = co_await rx.recv();
    if (item.closed()) {
      break;
    }
    *lagged += item.lagged;
    got.push_back(*item.value);
  }
  co_return got;
}

TEST(Broadcast, ReceiversOnOtherThreadsAccountForEveryRecord) {
  Runtime rt(4);
  constexpr int kRecords = 5000;
  // Sized once and never grown, since the coroutines hold pointers to its elements.
  std::vector<std::uint64_t> lagged(3, 0);
  std::vector<std::future<std::vector<int>>> receivers;
  {
    // The end of this scope destroys tx, the last sender; without that the collect loops would
    // never see a close and get() below would block.
    auto [tx, rx] = make_broadcast<int>();
    for (auto& l : lagged) {
      receivers.push_back(asio::co_spawn(rt.executor(), collect(tx.subscribe(), &l), asio::use_future));
    }
    for (int i = 0; i < kRecords; ++i) {
      tx.send(i);
    }
  }
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    const auto got = receivers[r].get();
    // Received plus skipped is everything sent, in order.
    EXPECT_EQ(got.size() + lagged[r], static_cast<std::size_t>(kRecords));
    for (std::size_t i = 1; i < got.size(); ++i) {
      ASSERT_LT(got[i - 1], got[i]);
    }
    // The newest record is never the one overwritten, so even the slowest receiver must end on
    // 4999.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kRecords - 1);
  }
}

}  // namespace
}  // namespace velnar::node::runtime
