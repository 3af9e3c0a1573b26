/*
 * Tests the read-write lock for shared reading, exclusive writing, queue order and cancellation.
 * Two tests spread tasks over a four-thread runtime and check atomic counters kept beside the
 * lock. The last one runs through run_task, where tasks append letters to a log whose order shows
 * who got the lock and when.
 */
#include "node/shared/runtime/async_rw_lock.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/testing/run_task.hpp"
#include "node/shared/runtime/testing/yield_now.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;

using testing::yield_now;

// Each reader holds its lock until all of them hold it: only a lock that admits
// readers together lets this finish.
Task<void> read_together(AsyncRwLock* lock, std::atomic<int>* inside, EventCount* arrived, int readers) {
  auto guard = co_await lock->read();
  inside->fetch_add(1);
  arrived->notify_all();
  for (;;) {
    // The epoch is read before the count, so a reader that arrives after the check notifies past
    // this epoch and the wait does not miss it.
    const auto epoch = arrived->epoch();
    if (inside->load() == readers) {
      break;
    }
    co_await arrived->wait_past(epoch);
  }
}

TEST(AsyncRwLock, AdmitsManyReadersAtOnce) {
  Runtime rt(4);
  AsyncRwLock lock;
  std::atomic<int> inside{0};
  EventCount arrived;
  constexpr int kReaders = 6;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kReaders; ++i) {
    done.push_back(asio::co_spawn(rt.executor(), read_together(&lock, &inside, &arrived, kReaders), asio::use_future));
  }
  for (auto& f : done) {
    f.get();
  }
  EXPECT_EQ(inside.load(), kReaders);
  // The readers' guards are gone once their futures are ready, so a writer must get in; a leaked
  // reader count would make this fail.
  EXPECT_TRUE(lock.try_write().has_value());
}

struct Occupancy {
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> writes{0};
};

Task<void> mixed(AsyncRwLock* lock, Occupancy* o, int id) {
  for (int i = 0; i < 60; ++i) {
    // For id 1 this holds at i = 3, 7, ... 59, which is 15 writes in 60 rounds. Other ids shift
    // the pattern but also get 15, and the shift makes some tasks write while others read.
    if ((i + id) % 4 == 0) {
      auto guard = co_await lock->write();
      // fetch_add returns the count before this writer, so anything but 0 means another writer is
      // inside.
      if (o->writers.fetch_add(1) != 0 || o->readers.load() != 0) {
        o->violations.fetch_add(1);
      }
      co_await yield_now();
      o->writes.fetch_add(1);
      // Counted out while the guard is still held; after the release, the next holder could see
      // this writer and report a false violation.
      o->writers.fetch_sub(1);
    } else {
      auto guard = co_await lock->read();
      o->readers.fetch_add(1);
      // Only writers count as a violation here, since other readers may share the lock.
      if (o->writers.load() != 0) {
        o->violations.fetch_add(1);
      }
      co_await yield_now();
      o->readers.fetch_sub(1);
    }
  }
}

TEST(AsyncRwLock, AWriterExcludesReadersAndWritersAcrossThreads) {
  Runtime rt(4);
  AsyncRwLock lock;
  Occupancy o;
  std::vector<std::future<void>> done;
  for (int id = 0; id < 8; ++id) {
    done.push_back(asio::co_spawn(rt.executor(), mixed(&lock, &o, id), asio::use_future));
  }
  for (auto& f : done) {
    f.get();
  }
  EXPECT_EQ(o.violations.load(), 0);
  EXPECT_EQ(o.writes.load(), 8 * 15);
}

Task<void> read_and_record(AsyncRwLock* lock, std::vector<char>* log, char name) {
  auto guard = co_await lock->read();
  log->push_back(name);
}

Task<void> write_and_record(AsyncRwLock* lock, std::vector<char>* log, char name, CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (lock->write() || token.cancelled());
  // Index 0 means write() won. The guard sits inside `outcome`, so the writer keeps the lock until
  // this coroutine ends.
  log->push_back(outcome.index() == 0 ? name : 'x');
}

// One thread, so every spawned task runs to its wait before the next step.
Task<std::vector<char>> queued_writer_holds_back_later_readers(bool cancel_writer) {
  AsyncRwLock lock;
  std::vector<char> log;
  CancelToken writer_token;
  auto ex = co_await asio::this_coro::executor;
  auto first = co_await lock.read();
  asio::co_spawn(ex, write_and_record(&lock, &log, 'W', writer_token), asio::detached);
  co_await yield_now();
  EXPECT_FALSE(lock.try_read().has_value());  // a writer waits: new readers queue
  asio::co_spawn(ex, read_and_record(&lock, &log, 'r'), asio::detached);
  co_await yield_now();
  if (cancel_writer) {
    writer_token.cancel();  // the reader behind it must not stay stuck
  }
  for (int i = 0; i < 6; ++i) {
    co_await yield_now();
  }
  // The mark goes in before the unlock, so letters ahead of it were logged while the first reader
  // still held the lock.
  log.push_back('|');
  first.unlock();
  for (int i = 0; i < 6; ++i) {
    co_await yield_now();
  }
  co_return log;
}

TEST(AsyncRwLock, ServesWaitersInOrderAndPassesOnACancelledWritersTurn) {
  // The writer enters only after the mark, and its release then lets the reader behind it in.
  EXPECT_EQ(testing::run_task(queued_writer_holds_back_later_readers(false)), (std::vector<char>{'|', 'W', 'r'}));
  // The reader gets in while the first one still holds the lock; the cancelled
  // writer's race ends in either order with it.
  auto log = testing::run_task(queued_writer_holds_back_later_readers(true));
  // The size is asserted first because the index and the partial sort below need three entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], '|');
  std::sort(log.begin(), log.begin() + 2);
  EXPECT_EQ(log, (std::vector<char>{'r', 'x', '|'}));
}

}  // namespace
}  // namespace velnar::node::runtime
