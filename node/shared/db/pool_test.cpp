/*
 * Exercises the pool against a real SQLite file: connection settings, limits, queue order,
 * shutdown, clean-up after a job and load from several threads. The fixture opens a migrated pool
 * in a temporary folder, so jobs can use the kv table at once. Tests that need several calls in
 * flight spawn them as coroutines on one io_context, block the pool's workers on a latch and poll
 * until the pool reaches the wanted state. A held latch must be released before a close can
 * finish, because a blocked job keeps its worker busy.
 */
#include "node/shared/db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "node/shared/db/kv.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/telemetry/telemetry.hpp"

namespace velnar::node::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_blocking;
using testing::TempDir;

// Yields to the io_context until `done()` holds; fails the test after 10 s.
template <typename Pred>
Task<bool> eventually(Pred done) {
  // The timer runs on the caller's own executor. Waiting on it suspends this coroutine, which lets
  // the other coroutines of a single-threaded io_context make progress; a blocking sleep would
  // stop them.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 10,000 rounds of at least 1 ms each give the 10 s limit.
  for (int i = 0; i < 10'000; ++i) {
    if (done()) {
      co_return true;
    }
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  ADD_FAILURE() << "condition not reached";
  co_return false;
}

// Tests has_value() first, since error() may be read only from a failed result.
template <typename T>
bool db_failed(const Result<T>& r) {
  return !r.has_value() && r.error().kind() == AppError::Kind::Db;
}

// Takes the pool and the job by value, so the coroutine frame owns them after the spawning
// statement ends. `out` is a reference and must outlive the coroutine; it stays empty until the
// run has finished, which is what the tests poll for.
Task<void> spawn_run(Pool pool, std::function<Result<int>(Connection&)> job, std::optional<Result<int>>& out) {
  out.emplace(co_await pool.run(std::move(job)));
}

class PoolTest : public ::testing::Test {
 protected:
  // Opens the same node.db on each call within a test, so a second pool sees the rows of the
  // first. GoogleTest builds a new fixture for each test, and with it a new folder. A failed open
  // aborts, because there is no Pool to return.
  Pool make(PoolOptions options = {}) {
    auto pool = run_blocking(connect(dir_.path() / "node.db", options));
    if (!pool) {
      ADD_FAILURE() << pool.error().display();
      std::abort();
    }
    return *pool;
  }
  TempDir dir_;
};

TEST_F(PoolTest, EveryConnectionHasTheSettingsAndItsOwnThread) {
  Pool pool = make({.max_connections = 3});
  // No job passes the latch until three have arrived, so three workers must be running at once.
  // With a smaller max_connections the jobs would block here for good.
  std::latch together(3);
  std::mutex mu;
  std::vector<std::thread::id> threads;
  run_blocking([&]() -> Task<void> {
    // run_blocking drives the io_context on the test's thread, so this is the thread that no job
    // may run on.
    const auto caller = std::this_thread::get_id();
    std::vector<std::optional<Result<int>>> out(3);
    auto ex = co_await asio::this_coro::executor;
    for (auto& o : out) {
      asio::co_spawn(ex, spawn_run(pool, [&](Connection& c) -> Result<int> {
        together.arrive_and_wait();  // three jobs at once: three connections
        EXPECT_NE(std::this_thread::get_id(), caller);
        {
          std::lock_guard lk(mu);
          threads.push_back(std::this_thread::get_id());
        }
        // WAL mode is stored in the database file, but the other three settings belong to a
        // connection, so they have to be checked on all three.
        EXPECT_EQ(c.query_one("PRAGMA journal_mode").value().text(0).value(), "wal");
        EXPECT_EQ(c.query_one("PRAGMA synchronous").value().integer(0).value(), 1);  // NORMAL
        EXPECT_EQ(c.query_one("PRAGMA foreign_keys").value().integer(0).value(), 1);
        EXPECT_EQ(c.query_one("PRAGMA busy_timeout").value().integer(0).value(), 5000);
        // The largest 64-bit integer plus 1 would overflow; the sum must stay at the maximum. SQL
        // functions are registered per connection in SQLite, so this also shows that each one
        // received it.
        EXPECT_EQ(c.query_one("SELECT sum_saturating(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1)")
                      .value()
                      .integer(0)
                      .value(),
                  std::numeric_limits<std::int64_t>::max());
        return 0;
      }, o), asio::detached);
    }
    co_await eventually([&] { return std::all_of(out.begin(), out.end(), [](auto& o) { return o.has_value(); }); });
    for (auto& o : out) {
      EXPECT_OK(*o);
    }
  }());
  // std::unique drops only adjacent duplicates, so the ids are sorted first. Three distinct ids
  // mean three worker threads.
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), 3);
  EXPECT_EQ(pool.size(), 3u);
  run_blocking(pool.close());
}

TEST_F(PoolTest, ExhaustedPoolFailsAfterTheAcquireLimit) {
  Pool pool = make({.max_connections = 2, .acquire_timeout = 100ms});
  // Both connections stay occupied until this latch opens, which leaves the third call nothing to
  // do but wait out its 100 ms.
  std::latch release(1);
  std::atomic<int> started{0};
  std::atomic<bool> third_ran{false};
  run_blocking([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<int>> a, b;
    auto hold = [&](Connection&) -> Result<int> {
      ++started;
      release.wait();
      return 1;
    };
    asio::co_spawn(ex, spawn_run(pool, hold, a), asio::detached);
    asio::co_spawn(ex, spawn_run(pool, hold, b), asio::detached);
    // Without this wait the third call could get a connection before the two holders do.
    co_await eventually([&] { return started == 2; });
    auto third = co_await pool.run([&](Connection&) -> Result<int> {
      third_ran = true;
      return 3;
    });
    if (third.has_value() || third.error().db_error() == nullptr) {
      ADD_FAILURE() << "expected the pool's time-out error";
      release.count_down();
      co_return;
    }
    // SQLite's own result codes are not negative, so -1 tells the pool's error from one of the
    // database.
    EXPECT_EQ(third.error().db_error()->code, -1);
    EXPECT_NE(third.error().display().find("timed out"), std::string::npos) << third.error().display();
    EXPECT_FALSE(third_ran);
    release.count_down();
    co_await eventually([&] { return a.has_value() && b.has_value(); });
    EXPECT_OK(*a);
    EXPECT_OK(*b);
    // Free again: a new call gets a connection.
    auto after = co_await pool.run([](Connection&) -> Result<int> { return 4; });
    EXPECT_EQ(after.value_or(0), 4);
  }());
  run_blocking(pool.close());
}

TEST_F(PoolTest, SlowAcquireIsLoggedAsAWarning) {
  telemetry::init();
  ::testing::internal::CaptureStderr();
  {
    Pool quick = make({});
    ASSERT_OK(run_blocking(quick.run([](Connection&) -> Result<int> { return 0; })));
    run_blocking(quick.close());
  }
  // A wait is slow when it is longer than the limit, so -1 ms catches even one measured as 0 ms.
  Pool slow = make({.slow_acquire = std::chrono::milliseconds(-1)});  // every wait counts as slow
  ASSERT_OK(run_blocking(slow.run([](Connection&) -> Result<int> { return 0; })));
  run_blocking(slow.close());
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The slow pool's two waits (connect and run) are logged, the quick pool's are not.
  std::size_t lines = 0;
  // Counts the log entries by their waited_ms field, resuming one character after each match.
  for (auto at = out.find("waited_ms="); at != std::string::npos; at = out.find("waited_ms=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  EXPECT_NE(out.find(telemetry::kSqlTarget), std::string::npos) << out;
}

TEST_F(PoolTest, WaitingCallersAreServedInArrivalOrder) {
  // With a single connection the jobs run one after another, so the order they record is the order
  // in which the pool served them.
  Pool pool = make({.max_connections = 1});
  std::latch release(1);
  std::atomic<bool> started{false};
  std::vector<int> order;  // written by the single worker only
  run_blocking([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<int>> holder;
    std::vector<std::optional<Result<int>>> out(5);
    asio::co_spawn(ex, spawn_run(pool, [&](Connection&) -> Result<int> {
      started = true;
      release.wait();
      return 0;
    }, holder), asio::detached);
    co_await eventually([&] { return started.load(); });
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, spawn_run(pool, [&order, i](Connection&) -> Result<int> {
        order.push_back(i);
        return i;
      }, out[static_cast<std::size_t>(i)]), asio::detached);
      // Caller i must be in the queue before the next one is spawned, which fixes the arrival
      // order as 0 to 4.
      co_await eventually([&] { return pool.waiting() == static_cast<std::size_t>(i + 1); });
    }
    release.count_down();
    // The last caller is served last, so its result means the queue has been worked off.
    co_await eventually([&] { return out.back().has_value(); });
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  run_blocking(pool.close());
}

TEST_F(PoolTest, CloseWaitsForRunningWorkAndRefusesTheRest) {
  Pool pool = make({.max_connections = 1});
  std::latch release(1);
  std::atomic<bool> started{false};
  run_blocking([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Result<int>> running, queued;
    bool closed = false;
    asio::co_spawn(ex, spawn_run(pool, [&](Connection& c) -> Result<int> {
      started = true;
      release.wait();
      return c.execute("INSERT INTO kv (key, value) VALUES ('last', 'write')").map([](auto n) { return int(n); });
    }, running), asio::detached);
    co_await eventually([&] { return started.load(); });
    asio::co_spawn(ex, spawn_run(pool, [](Connection&) -> Result<int> { return 2; }, queued), asio::detached);
    co_await eventually([&] { return pool.waiting() == 1; });
    // close() is spawned, not awaited: it returns after the running job ends, and that job waits
    // for a latch this coroutine opens further down. Awaiting it here would deadlock.
    asio::co_spawn(ex, [&]() -> Task<void> {
      co_await pool.close();
      closed = true;
    }, asio::detached);
    // The queued call must fail while the first job is still blocked, so close() turns waiting
    // callers away before it waits for running work.
    co_await eventually([&] { return queued.has_value(); });
    EXPECT_TRUE(db_failed(*queued)) << "refused by the close";
    EXPECT_FALSE(closed) << "close returned while a job was running";
    EXPECT_TRUE(pool.is_closed());
    auto refused = co_await pool.run([](Connection&) -> Result<int> { return 3; });
    EXPECT_TRUE(db_failed(refused));
    // If the call wrongly succeeded, npos is compared with npos and the check fails, without
    // reading error() from a result that has none.
    EXPECT_NE(refused ? std::string::npos : refused.error().display().find("closed"), std::string::npos);
    release.count_down();
    co_await eventually([&] { return closed; });
    // The INSERT changes one row, so the job returns 1. Both fallbacks are 0: the outer one for a
    // job that never reported, the inner one for a failed job.
    EXPECT_EQ(running.value_or(Result<int>(0)).value_or(0), 1);
  }());
  EXPECT_EQ(pool.size(), 0u);
  run_blocking(pool.close());  // a second close is harmless
  // The running job's write was kept.
  auto reopened = run_blocking(connect(dir_.path() / "node.db"));
  ASSERT_OK(reopened);
  auto value = run_blocking(kv_get(*reopened, "last"));
  ASSERT_OK(value);
  EXPECT_EQ(value->value_or(""), "write");
  run_blocking(reopened->close());
}

TEST_F(PoolTest, TransactionLeftOpenByAJobIsRolledBack) {
  // One connection, so that the second job cannot be served by another one and miss the
  // transaction left behind.
  Pool pool = make({.max_connections = 1});
  auto left_open = run_blocking(pool.run([](Connection& c) -> Result<int> {
    VELNAR_TRY(c.execute("BEGIN"));
    VELNAR_TRY(c.execute("INSERT INTO kv (key, value) VALUES ('half', 'done')"));
    return 0;
  }));
  ASSERT_OK(left_open);
  auto next = run_blocking(pool.run([](Connection& c) -> Result<bool> {
    // Autocommit is on in SQLite exactly when no transaction is open, so this shows the BEGIN was
    // ended before the next job started.
    EXPECT_TRUE(c.autocommit());
    VELNAR_TRY_ASSIGN(auto row, c.query_optional("SELECT value FROM kv WHERE key = 'half'"));
    return row.has_value();
  }));
  ASSERT_OK(next);
  EXPECT_FALSE(*next);
  run_blocking(pool.close());
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsReplaced) {
  // At 30 minutes the connection is still young at the second run and is kept. At 0 ms it has
  // outlived its limit by then, so the second run gets a new one.
  const struct {
    std::chrono::milliseconds lifetime;
    bool same_connection;
  } cases[] = {{std::chrono::milliseconds(1'800'000), true}, {0ms, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lifetime.count());
    Pool pool = make({.max_connections = 1, .max_lifetime = tc.lifetime});
    // A temporary table lives only as long as its connection.
    ASSERT_OK(run_blocking(pool.run([](Connection& c) -> Result<std::int64_t> {
      return c.execute("CREATE TEMP TABLE IF NOT EXISTS marker (x INTEGER)");
    })));
    auto seen = run_blocking(pool.run([](Connection& c) -> Result<bool> {
      VELNAR_TRY_ASSIGN(auto row, c.query_one("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'"));
      VELNAR_TRY_ASSIGN(auto n, row.integer(0));
      // The count is 1 if the marker table is still there, hence the same connection, and 0 on a
      // replacement.
      return n == 1;
    }));
    ASSERT_OK(seen);
    EXPECT_EQ(*seen, tc.same_connection);
    run_blocking(pool.close());
  }
}

TEST_F(PoolTest, IdleConnectionsAreClosed) {
  Pool pool = make({.idle_timeout = 20ms});
  run_blocking([&]() -> Task<void> {
    // connect() has used a connection for the migrations. It must disappear with no further call
    // to the pool, and the run below must then open a new one.
    co_await eventually([&] { return pool.size() == 0; });
    auto again = co_await pool.run([](Connection& c) -> Result<std::int64_t> { return c.execute("SELECT 1"); });
    EXPECT_OK(again);
  }());
  run_blocking(pool.close());
}

TEST_F(PoolTest, ExceptionOfAJobReachesTheCaller) {
  Pool pool = make({.max_connections = 1});
  EXPECT_THROW(run_blocking(pool.run([](Connection&) -> Result<int> { throw std::runtime_error("bug"); })),
               std::runtime_error);
  // The pool has one connection, so this call succeeds only if the throwing job gave its place
  // back.
  auto after = run_blocking(pool.run([](Connection&) -> Result<int> { return 7; }));
  EXPECT_EQ(after.value_or(0), 7);
  run_blocking(pool.close());
}

TEST_F(PoolTest, ManyTasksOnManyThreads) {
  Pool pool = make();
  constexpr int kTasks = 200;
  asio::thread_pool threads(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    // The lambda copies the pool handle, and the copies share one pool. use_future carries an
    // exception of the task to get() below.
    done.push_back(asio::co_spawn(threads, [pool, i]() -> Task<void> {
      const std::string key = "task." + std::to_string(i);
      EXPECT_OK(co_await kv_set(pool, key, std::to_string(i)));
      auto back = co_await kv_get(pool, key);
      // The outer fallback covers a failed read, the inner one a missing key; neither equals the
      // number written.
      EXPECT_EQ(back.value_or(std::nullopt).value_or(""), std::to_string(i));
      auto counted = co_await pool.run([](Connection& c) -> Result<void> {
        return c.transaction([](Connection& t) -> Result<void> {
          // The first task inserts '1' and later ones add 1, with casts because the value is kept
          // as text. Reading and writing in one statement loses no update, so 200 tasks must end
          // at "200".
          VELNAR_TRY(t.execute(
              "INSERT INTO kv (key, value) VALUES ('counter', '1') "
              "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)"));
          return {};
        });
      });
      EXPECT_OK(counted);
    }, asio::use_future));
  }
  for (auto& f : done) {
    f.get();
  }
  threads.join();
  EXPECT_LE(pool.size(), 8u);
  auto counter = run_blocking(kv_get(pool, "counter"));
  ASSERT_OK(counter);
  EXPECT_EQ(counter->value_or(""), std::to_string(kTasks));
  auto keys = run_blocking(pool.run([](Connection& c) -> Result<std::int64_t> {
    // The dot is literal in LIKE and % matches the rest, so the counter row is left out and 200
    // keys remain.
    VELNAR_TRY_ASSIGN(auto row, c.query_one("SELECT COUNT(*) FROM kv WHERE key LIKE 'task.%'"));
    return row.integer(0);
  }));
  EXPECT_EQ(keys.value_or(0), kTasks);
  run_blocking(pool.close());
}

}  // namespace
}  // namespace velnar::node::db
