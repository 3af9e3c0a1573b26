// The index loop over a real database and a scripted chain, with its pauses
// recorded instead of slept (and one real timer for cancellation).
#include "node/features/chain_sync/sync_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/scripted_sync_source.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::chain_sync {
namespace {

using namespace std::chrono_literals;
using chain::testing::ScriptedSyncSource;
using db::testing::run_blocking;
using ms = std::chrono::milliseconds;

// A failed head answer. Put in a scripted list of heads, it makes the index step that reads it
// fail.
Result<std::uint64_t> boom() { return AppError::chain("boom"); }

class SyncLoop : public ::testing::Test {
 protected:
  void TearDown() override { run_blocking(pool_.close()); }

  std::shared_ptr<ChainSyncService> service(std::uint64_t start_block = 1) {
    return build(pool_, std::make_shared<clock::testing::ManualClock>(1'700'000'000), start_block);
  }

  // Runs the loop with a pause that records each wait and ends the loop at
  // the `cycles`-th one.
  std::vector<ms> run_loop(std::shared_ptr<ChainSyncService> svc, std::shared_ptr<ScriptedSyncSource> source,
                           ms base, std::size_t cycles, AddressSource addresses = {}) {
    // Shared between this function and the pause, which is moved into the loop, so the recorded
    // waits can still be read once the loop has ended.
    auto pauses = std::make_shared<std::vector<ms>>();
    SyncPause pause = [pauses, cycles](ms wait, runtime::CancelToken) -> Task<bool> {
      pauses->push_back(wait);
      // The wait is recorded first and counted afterwards: with `cycles` 3 the answers are true,
      // true, false, so three waits are recorded and the loop ends without a fourth step.
      co_return pauses->size() < cycles;
    };
    std::shared_ptr<const chain::SyncSource> src = source;
    run_blocking(run_sync(std::move(svc), std::move(src), base, core::Address{}, std::move(addresses),
                          runtime::CancelToken(), std::move(pause)));
    return *pauses;
  }

  db::testing::TempDir dir_;
  db::Pool pool_ = run_blocking(db::connect(dir_.path() / "node.db")).value();
};

// The expected waits follow from the doubling. From 4000 ms, five failures give 8000, 16000, 32000
// and then twice 60000, as 64000 is cut. A base of 50 ms is first raised to 200, so its failure
// waits 400 ms, which is logged as 0 whole seconds.
TEST_F(SyncLoop, PausesFollowBackOffSuccessAndLag) {
  struct Case {
    const char* name;
    std::vector<Result<std::uint64_t>> heads;  // then 0: nothing to index
    ms base;
    std::vector<ms> pauses;
    std::vector<std::string> retry_in_s;
  };
  const std::vector<Case> cases = {
      {"failures double up to 60 s, a success resets",
       {boom(), boom(), boom(), boom(), boom(), 0, 0},
       4000ms,
       {8000ms, 16000ms, 32000ms, 60000ms, 60000ms, 4000ms, 4000ms},
       {"8", "16", "32", "60", "60"}},
      {"back-off starts again after a success", {boom(), 0, boom()}, 4000ms, {8000ms, 4000ms, 8000ms}, {"8", "8"}},
      {"retry_in_s is rounded down", {boom(), boom()}, 700ms, {1400ms, 2800ms}, {"1", "2"}},
      {"the base interval is at least 200 ms", {0, boom(), 0}, 50ms, {200ms, 400ms, 200ms}, {"0"}},
      // Cursor 0, head 12000: two windows lag, the third reaches the head.
      {"50 ms while lagging", {12000, 12000, 12000, 12000}, 4000ms, {50ms, 50ms, 4000ms, 4000ms}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedSyncSource>();
    source->heads.assign(c.heads.begin(), c.heads.end());
    // A fresh cursor per case.
    ASSERT_OK(run_blocking(db::kv_set(pool_, "chain_sync.block", "0")));
    // Created anew for each case, before the loop starts, so the warnings counted below belong to
    // this case alone.
    telemetry::LogCapture capture;
    // A cycle makes exactly one pause, so the number of expected pauses is also the number of
    // cycles to run.
    const auto pauses = run_loop(service(), source, c.base, c.pauses.size());
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(source->head_calls, c.pauses.size());  // no address: the scan never asks
    std::vector<std::string> retries;
    for (const auto& e : capture.events(telemetry::Level::Warn, "velnar_node::chain_sync")) {
      EXPECT_EQ(e.message, "đồng bộ chain lỗi, thử lại");
      EXPECT_EQ(e.field("error"), "chain: boom");
      retries.push_back(e.field("retry_in_s"));
    }
    EXPECT_EQ(retries, c.retry_in_s);
  }
}

// Cycle one fails in the step and skips the scan. Cycle two steps well, but its scan fails. Cycle
// three steps well and scans without error. Only the failed step lengthens a wait.
TEST_F(SyncLoop, TransferScanRunsAfterGoodStepsOnlyAndNeverChangesTheWait) {
  const core::Address me{0x11};
  const std::string key = transfer_cursor_key(me);
  auto svc = service(1);
  auto source = std::make_shared<ScriptedSyncSource>();
  source->heads = {boom(), 10, 10, 10};  // step fails; step 10 + scan 10; ...
  // Used once the list of heads has run out: the first cycle takes one answer and the second takes
  // two, so the scan of the third cycle reads this value.
  source->steady_head = 10;
  bool failed_once = false;
  source->transfers = [&](std::uint64_t, std::uint64_t) -> Result<std::vector<chain::SyncLog>> {
    if (!failed_once) {
      failed_once = true;
      return AppError::chain("logs down");
    }
    return std::vector<chain::SyncLog>{};
  };
  telemetry::LogCapture capture;
  const auto pauses = run_loop(svc, source, 4000ms, 3, [me] { return std::optional<core::Address>(me); });
  // The failed scan keeps the base interval.
  EXPECT_EQ(pauses, (std::vector<ms>{8000ms, 4000ms, 4000ms}));
  ASSERT_EQ(source->transfer_windows.size(), 2u);
  // The second scan asks for blocks 1 to 10 again, because the failed one saved no cursor.
  EXPECT_EQ(source->transfer_windows[1], (ScriptedSyncSource::Window{1, 10}));
  EXPECT_EQ(run_blocking(db::kv_get(pool_, key)).value(), "10");
  const auto warns = capture.events(telemetry::Level::Warn, "velnar_node::chain_sync");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1].message, "quét chuyển ZODI của ví lỗi, thử lại vòng sau");
  EXPECT_EQ(warns[1].field("error"), "chain: logs down");
  // A scan failure has no back-off of its own, so there is no retry time to report; the first
  // warning, from the failed step, does carry one.
  EXPECT_FALSE(warns[1].has_field("retry_in_s"));
}

// There are two ways to have no wallet: an empty function, which the loop must test before the
// call because calling it would throw, and a function that returns no address.
TEST_F(SyncLoop, WithoutAnAddressNothingOfTheScanIsTouched) {
  const core::Address me{0x11};
  for (bool with_source : {false, true}) {
    SCOPED_TRACE(with_source ? "source without address" : "no source");
    auto source = std::make_shared<ScriptedSyncSource>();
    source->steady_head = 10;
    AddressSource none;
    if (with_source) {
      none = [] { return std::optional<core::Address>(); };
    }
    run_loop(service(), source, 4000ms, 2, none);
    EXPECT_TRUE(source->transfer_windows.empty());
    EXPECT_EQ(run_blocking(db::kv_get(pool_, transfer_cursor_key(me))).value(), std::nullopt);
  }
}

// The scan fails in both cycles while parsing its cursor, before it reaches the chain. The waits
// must stay at the base interval, since the steps themselves succeed.
TEST_F(SyncLoop, CorruptTransferCursorFailsEveryCycleAndTheStepGoesOn) {
  const core::Address me{0x22};
  ASSERT_OK(run_blocking(db::kv_set(pool_, transfer_cursor_key(me), "-5")));
  auto source = std::make_shared<ScriptedSyncSource>();
  source->steady_head = 10;
  telemetry::LogCapture capture;
  const auto pauses = run_loop(service(), source, 1000ms, 2, [me] { return std::optional<core::Address>(me); });
  EXPECT_EQ(pauses, (std::vector<ms>{1000ms, 1000ms}));
  const auto warns = capture.events(telemetry::Level::Warn, "velnar_node::chain_sync");
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(w.field("error"), "storage: The transfer scan cursor is corrupted.");
  }
  // The index keeps its position under a key of its own, so it reaches the head although the
  // transfer cursor cannot be read.
  EXPECT_EQ(run_blocking(db::kv_get(pool_, "chain_sync.block")).value(), "10");
}

// The real timer: a minute-long pause ends as soon as the token fires.
TEST_F(SyncLoop, CancellationEndsThePauseAtOnce) {
  auto source = std::make_shared<ScriptedSyncSource>();
  // The loop holds the child while the test cancels the root, so this also checks that
  // cancellation passes from parent to child.
  runtime::CancelToken root;
  runtime::CancelToken cancel = root.child();
  boost::asio::io_context io;
  bool ended = false;
  std::shared_ptr<const chain::SyncSource> src = source;
  // No pause is passed, so the loop falls back to the real timer. Both coroutines run on the one
  // thread that calls io.run(), which is why `ended` and the call counter need no lock.
  boost::asio::co_spawn(io, run_sync(service(), src, 60s, core::Address{}, {}, cancel),
                        [&](std::exception_ptr e) {
                          ASSERT_FALSE(e);
                          ended = true;
                        });
  // The parameters are taken by value so that the coroutine owns its copies while it is suspended.
  auto canceller = [](std::shared_ptr<ScriptedSyncSource> s, runtime::CancelToken token) -> Task<void> {
    // Waits until the first step has asked for the head; cancelling earlier would not show that a
    // running pause can be interrupted.
    while (s->head_calls == 0) {
      co_await runtime::sleep_for(1ms);
    }
    co_await runtime::sleep_for(5ms);  // the loop is in its pause by now
    token.cancel();
  };
  boost::asio::co_spawn(io, canceller(source, root), [](std::exception_ptr e) { ASSERT_FALSE(e); });
  const auto started = std::chrono::steady_clock::now();
  // Returns when both coroutines have finished, so a pause that ignored the token would hold the
  // test here for a minute.
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(source->head_calls, 1u);
  // Not a timing test: only that the minute-long pause was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // A token cancelled before the start: the first step still runs, then the loop ends.
  auto again = std::make_shared<ScriptedSyncSource>();
  std::shared_ptr<const chain::SyncSource> src2 = again;
  // The loop looks at the token only around its pause, after the step, which is why one head call
  // is still expected.
  run_blocking(run_sync(service(), src2, 60s, core::Address{}, {}, cancel));
  EXPECT_EQ(again->head_calls, 1u);
}

TEST(SyncLoopInterval, BaseIntervalHasAFloor) {
  EXPECT_EQ(sync_base_interval(50), 200ms);
  EXPECT_EQ(sync_base_interval(200), 200ms);
  EXPECT_EQ(sync_base_interval(4000), 4000ms);
  // Without the cap, the largest unsigned value would turn into -1 when cast to a signed count,
  // and the interval would be negative.
  EXPECT_GT(sync_base_interval(UINT64_MAX), 0ms);
}

}  // namespace
}  // namespace velnar::node::chain_sync
