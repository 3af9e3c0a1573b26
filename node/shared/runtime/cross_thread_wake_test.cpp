// Waking a parked coroutine from another thread while its io_context finishes and is
// destroyed right after the coroutine resumes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/broadcast.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/event_count.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/runtime/notify.hpp"
#include "node/shared/runtime/watch.hpp"

namespace velnar::node::runtime {
namespace {

namespace asio = boost::asio;
namespace execution = boost::asio::execution;
using namespace std::chrono_literals;

// Shared by every copy of one ProbeExecutor.
struct Probe {
  std::thread::id home = std::this_thread::get_id();  // runs and destroys the context
  std::atomic<bool> posted{false};                     // work came in from another thread
  std::atomic<bool> held{false};
  std::atomic<int> foreign_work{0};  // work-counting copies alive on other threads
  std::mutex mutex;
  std::condition_variable cv;
  bool context_gone = false;

  void mark_context_gone() {
    std::lock_guard lock(mutex);
    context_gone = true;
    cv.notify_all();
  }
};

// An executor whose first copy dropped on another thread, after that thread posted
// through it, waits for the context to be destroyed, unless that thread keeps work
// counted on the context (which then cannot finish). This turns the race "waker
// drops its executor copies / context is destroyed" into a certain order.
template <typename Inner>
class ProbeExecutor {
 public:
  ProbeExecutor(Inner inner, std::shared_ptr<Probe> probe) noexcept
      : inner_(std::move(inner)), probe_(std::move(probe)), foreign_work_(count_foreign_work()) {}
  ProbeExecutor(const ProbeExecutor& other) noexcept
      : inner_(other.inner_), probe_(other.probe_), foreign_work_(count_foreign_work()) {}
  ProbeExecutor(ProbeExecutor&& other) noexcept
      : inner_(std::move(other.inner_)),
        probe_(std::move(other.probe_)),
        foreign_work_(std::exchange(other.foreign_work_, false)) {}
  ProbeExecutor& operator=(const ProbeExecutor&) = delete;
  ProbeExecutor& operator=(ProbeExecutor&&) = delete;

  ~ProbeExecutor() {
    if (!probe_) {
      return;
    }
    if (foreign_work_) {
      --probe_->foreign_work;
    }
    if (probe_->posted.load() && std::this_thread::get_id() != probe_->home && probe_->foreign_work.load() == 0 &&
        !probe_->held.exchange(true)) {
      std::unique_lock lock(probe_->mutex);
      probe_->cv.wait_for(lock, 50ms, [&] { return probe_->context_gone; });
    }
  }

  template <typename F>
  void execute(F&& f) const {
    if (std::this_thread::get_id() != probe_->home) {
      probe_->posted.store(true);
    }
    inner_.execute(std::forward<F>(f));
  }

  asio::execution_context& query(execution::context_t) const noexcept {
    return asio::query(inner_, execution::context);
  }
  execution::outstanding_work_t query(execution::outstanding_work_t) const noexcept {
    return asio::query(inner_, execution::outstanding_work);
  }

  template <typename Property>
  auto require(const Property& p) const
    requires(std::is_same_v<Property, execution::blocking_t::never_t> ||
             std::is_same_v<Property, execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Property, execution::outstanding_work_t::untracked_t>)
  {
    auto inner = asio::require(inner_, p);
    return ProbeExecutor<decltype(inner)>(std::move(inner), probe_);
  }

  friend bool operator==(const ProbeExecutor& a, const ProbeExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const ProbeExecutor& a, const ProbeExecutor& b) noexcept { return !(a == b); }

 private:
  bool count_foreign_work() const noexcept {
    const bool counts = asio::query(inner_, execution::outstanding_work) == execution::outstanding_work.tracked &&
                        std::this_thread::get_id() != probe_->home;
    if (counts) {
      ++probe_->foreign_work;
    }
    return counts;
  }

  Inner inner_;
  std::shared_ptr<Probe> probe_;
  bool foreign_work_;
};

Task<void> wait_cancelled(CancelToken token) { co_await token.cancelled(); }
Task<void> wait_sleep_or_cancel(CancelToken token) {
  const bool slept = co_await sleep_or_cancel(std::chrono::hours(1), std::move(token));
  EXPECT_FALSE(slept);
}
Task<void> wait_notified(Notify notify) { co_await notify.notified(); }
Task<void> wait_event(EventCount events) { co_await events.wait_past(0); }
Task<void> wait_lock(AsyncMutex mutex) { auto guard = co_await mutex.lock(); }
Task<void> wait_watch(WatchReceiver<int> rx) {
  const bool changed = co_await rx.changed();
  EXPECT_TRUE(changed);
}
Task<void> wait_mpsc(MpscReceiver<int> rx) {
  auto v = co_await rx.recv();
  EXPECT_EQ(v, 1);
}
Task<void> wait_broadcast(BroadcastReceiver<int> rx) {
  auto item = co_await rx.recv();
  EXPECT_EQ(item.value, 1);
}
Task<void> wait_blocking() { co_await blocking([] {}); }

// One case: the waiting task, and what another thread does to end its wait (none:
// the task ends by itself from another thread, as blocking work does).
struct Parked {
  Task<void> wait;
  std::function<void()> wake;
};

struct Case {
  const char* name;
  std::function<Parked()> make;
};

const Case kCases[] = {
    {"cancel_token",
     [] {
       CancelToken token;
       return Parked{wait_cancelled(token), [token] { token.cancel(); }};
     }},
    {"cancel_child_token",
     [] {
       CancelToken root;
       return Parked{wait_cancelled(root.child()), [root] { root.cancel(); }};
     }},
    {"sleep_or_cancel",
     [] {
       CancelToken token;
       return Parked{wait_sleep_or_cancel(token), [token] { token.cancel(); }};
     }},
    {"notify_one",
     [] {
       Notify notify;
       return Parked{wait_notified(notify), [notify] { notify.notify_one(); }};
     }},
    {"notify_waiters",
     [] {
       Notify notify;
       return Parked{wait_notified(notify), [notify] { notify.notify_waiters(); }};
     }},
    {"event_count",
     [] {
       EventCount events;
       return Parked{wait_event(events), [events] { events.notify_all(); }};
     }},
    {"async_mutex",
     [] {
       AsyncMutex mutex;
       auto guard = std::make_shared<AsyncMutex::Guard>(*mutex.try_lock());
       return Parked{wait_lock(mutex), [guard] { guard->unlock(); }};
     }},
    {"watch",
     [] {
       auto [tx, rx] = make_watch(0);
       auto sender = std::make_shared<WatchSender<int>>(std::move(tx));
       return Parked{wait_watch(std::move(rx)), [sender] { sender->send(1); }};
     }},
    {"mpsc",
     [] {
       auto [tx, rx] = make_mpsc<int>();
       return Parked{wait_mpsc(std::move(rx)), [tx = std::move(tx)]() mutable { tx.send(1); }};
     }},
    {"broadcast",
     [] {
       auto [tx, rx] = make_broadcast<int>();
       return Parked{wait_broadcast(std::move(rx)), [tx = std::move(tx)]() mutable { tx.send(1); }};
     }},
    {"blocking", [] { return Parked{wait_blocking(), {}}; }},
};

// The context is destroyed as soon as its run ends, as run_task does; a waker that
// still touched it afterwards shows as a use after free (ASan) or a use of a
// destroyed mutex (TSan).
TEST(CrossThreadWake, WakerNeverOutlivesTheWaitersContext) {
  for (const bool on_strand : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << (on_strand ? " on a strand" : " on the context"));
      auto probe = std::make_shared<Probe>();
      std::optional<asio::io_context> context(std::in_place);
      auto parked = c.make();
      bool done = false;
      std::exception_ptr error;
      {
        // Nothing here may keep a copy of the executor: the waker's copy must be
        // able to be the last.
        Executor ex;
        if (on_strand) {
          ex = ProbeExecutor(asio::make_strand(context->get_executor()), probe);
        } else {
          ex = ProbeExecutor(context->get_executor(), probe);
        }
        asio::co_spawn(std::move(ex), std::move(parked.wait), [&](std::exception_ptr e) {
          error = e;
          done = true;
        });
      }
      context->poll();  // runs the waiter up to its park
      std::thread waker;
      if (parked.wake) {
        ASSERT_FALSE(done);
        waker = std::thread([wake = std::move(parked.wake)] { wake(); });
      }
      context->run();
      context.reset();
      probe->mark_context_gone();
      if (waker.joinable()) {
        waker.join();
      }
      EXPECT_TRUE(done);
      EXPECT_FALSE(error);
    }
  }
}

}  // namespace
}  // namespace velnar::node::runtime
