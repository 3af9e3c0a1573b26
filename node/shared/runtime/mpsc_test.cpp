/*
 * Drives the queue from plain threads and from a coroutine. The first test lets several threads
 * send numbered records while `drain` receives on a runtime, then checks that nothing is missing
 * and that each producer's numbers arrive in sequence. The second walks a queue of move-only
 * values through send, receive and close. Both rely on the sender count and the receiver flag to
 * decide when an operation ends or fails.
 */
#include "node/shared/runtime/mpsc.hpp"

#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

using Record = std::pair<int, int>;  // producer, sequence

Task<std::vector<Record>> drain(MpscReceiver<Record> rx) {
  std::vector<Record> got;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      break;
    }
    got.push_back(*next);
  }
  co_return got;
}

TEST(Mpsc, KeepsEachProducersOrderAndEndsWhenAllSendersAreGone) {
  Runtime rt(4);
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = make_mpsc<Record>();
  auto received = asio::co_spawn(rt.executor(), drain(std::move(rx)), asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each closure owns its own copy of `tx`. `drain` can only finish once these four copies and
    // the original, dropped below, are destroyed; one sender left over would make `received.get()`
    // block forever.
    producers.emplace_back([p, sender = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(sender.send({p, i}));
      }
    });
  }
  { auto last = std::move(tx); }
  for (auto& t : producers) {
    t.join();
  }
  const auto got = received.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // `next[p]` is the sequence number expected from producer p. Producers may interleave freely, so
  // (0,0), (1,0), (0,1) passes while (0,1) before (0,0) fails.
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, seq] : got) {
    ASSERT_EQ(seq, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

TEST(Mpsc, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_mpsc<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(1)));
  EXPECT_EQ(*testing::run_task(rx.recv()).value(), 1);
  // The sender is still alive, so `recv` would wait here; `try_recv` reports the empty queue at
  // once.
  EXPECT_FALSE(rx.try_recv().has_value());
  rx.close();
  EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

}  // namespace
}  // namespace velnar::node::runtime
