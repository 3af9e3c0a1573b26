/*
 * Checks the conversion to whole seconds against a table, the system clock against readings taken
 * just before and after it, and the manual clock both by hand and from several threads.
 */
#include "node/shared/clock/clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/shared/clock/testing/manual_clock.hpp"

namespace velnar::node::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(UnixSeconds, DropsTheFractionAndClampsBeforeTheEpoch) {
  struct Case {
    system_clock::duration since_epoch;
    std::uint64_t want;
  };
  // The negative rows need the clamp: -1500 ms would otherwise truncate to -1 and wrap to a huge
  // unsigned value.
  const Case cases[] = {
      {milliseconds(0), 0},
      {milliseconds(999), 0},
      {milliseconds(1000), 1},
      {milliseconds(1999), 1},
      {std::chrono::seconds(1'700'000'000) + milliseconds(500), 1'700'000'000},
      {milliseconds(-1), 0},
      {milliseconds(-1500), 0},
      {std::chrono::hours(-24 * 365), 0},
  };
  for (const auto& c : cases) {
    // Names the failing row by its offset in milliseconds.
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.since_epoch).count());
    EXPECT_EQ(unix_seconds(system_clock::time_point(c.since_epoch)), c.want);
  }
}

TEST(SystemClock, ReadsTheWallClockInWholeSeconds) {
  const SystemClock clock;
  // Comparing with readings on both sides lets the second change during the test without a false
  // failure.
  const auto before = unix_seconds(system_clock::now());
  const auto got = clock.now();
  const auto after = unix_seconds(system_clock::now());
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
  EXPECT_GT(got, 1'600'000'000u);  // well after the epoch on any real machine
}

TEST(ManualClock, MovesOnlyWhenToldThroughTheSharedInterface) {
  auto manual = std::make_shared<testing::ManualClock>(100);
  // The same object seen through the base interface, so changes made through manual must show
  // here.
  std::shared_ptr<const Clock> shared = manual;
  EXPECT_EQ(shared->now(), 100u);
  EXPECT_EQ(manual->advance(5), 105u);
  EXPECT_EQ(shared->now(), 105u);
  manual->set(7);
  EXPECT_EQ(shared->now(), 7u);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        manual->advance(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // 7 from set plus 4 threads of 1000 steps; a lost update would give less.
  EXPECT_EQ(shared->now(), 4007u);
}

}  // namespace
}  // namespace velnar::node::clock
