/*
 * Checks the schedule arithmetic with one table per function, each row giving the inputs and the
 * expected result. The rows sit on the edges where a rule takes over: a zero input, a cap or
 * minimum, a rounding step, or a value near the top of the 64-bit range. Each loop traces its
 * inputs, so a failure names the row.
 */
#include "core/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velnar::core {
namespace {

// The largest 64-bit value, 2^64 - 1, which is also what the saturating helpers return on
// overflow.
constexpr std::uint64_t kMaxU64 = ~0ULL;

TEST(CheckStep, Table) {
  struct Case {
    std::uint64_t duration;
    std::uint64_t period;
    std::uint64_t want;
  };
  // The smaller limit wins: 1000 periods of 3600 s allow 1000 / 10 = 100 by duration but only 72
  // by the three-day cap. At 259201 s the cap divides to 0 and is raised to 1.
  const std::vector<Case> cases = {
      {100, 3'600, 10},
      {1'000, 3'600, 72},        // 259200 / 3600
      {5, 60, 1},                // 5 / 10 = 0, raised to 1
      {0, 60, 1},
      {1'000'000'000, 0, 259'200},  // period 0 counts as 1 s
      {1'000, 0, 100},
      {1'000, 259'200, 1},
      {1'000, 259'201, 1},       // longer than three days: step 1
      {1'000, kMaxU64, 1},
      {kMaxU64, 1, 259'200},
      {kMaxU64, kMaxU64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " / " + std::to_string(c.period));
    EXPECT_EQ(check_step(c.duration, c.period), c.want);
  }
}

TEST(CheckCount, Table) {
  struct Case {
    std::uint64_t duration;
    std::uint64_t step;
    std::uint64_t want;
  };
  // 2^64 - 1 is odd, so halving it rounds up to kMaxU64 / 2 + 1, while kMaxU64 - 1 divides evenly.
  const std::vector<Case> cases = {
      {100, 10, 10}, {101, 10, 11}, {5, 0, 5},     {0, 10, 0},          {0, 0, 0},
      {1, kMaxU64, 1},  {kMaxU64, kMaxU64, 1}, {kMaxU64, 1, kMaxU64}, {kMaxU64, 2, kMaxU64 / 2 + 1}, {kMaxU64 - 1, 2, kMaxU64 / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " / " + std::to_string(c.step));
    EXPECT_EQ(check_count(c.duration, c.step), c.want);
  }
}

TEST(ProofWindow, Table) {
  struct Case {
    std::uint64_t step;
    std::uint64_t period;
    std::uint64_t minimum;
    std::uint64_t want;
  };
  // 1000 x 3600 / 72 = 50000 is cut to 3600, and 60 / 72 = 0 leaves the minimum to decide. kMaxU64
  // squared would wrap to 1 and give a window of 0; saturated, it reaches the cap.
  const std::vector<Case> cases = {
      {10, 3'600, 300, 500},      // 36000 / 72
      {1'000, 3'600, 300, 3'600},
      {1, 60, 300, 300},
      {1, 60, 0, 0},
      {0, 3'600, 0, 0},
      {10, 3'600, 5'000, 5'000},  // the minimum wins over the cap
      {kMaxU64, kMaxU64, 0, 3'600},     // saturating product
      {kMaxU64, 2, 300, 3'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " x " + std::to_string(c.period));
    EXPECT_EQ(proof_window(c.step, c.period, c.minimum), c.want);
  }
}

TEST(MatchDeadline, Table) {
  struct Case {
    std::uint64_t step;
    std::uint64_t period;
    std::uint64_t want;
  };
  // The last two rows straddle the lower limit: 180 * 144 gives exactly 180, and 181 * 144 the
  // first value above it. 259200 / 144 = 1800 meets the upper limit exactly.
  const std::vector<Case> cases = {
      {10, 3'600, 250}, {1, 60, 180}, {1'000, 3'600, 1'800}, {0, 0, 180},
      {1, 259'200, 1'800}, {kMaxU64, kMaxU64, 1'800}, {180 * 144, 1, 180}, {181 * 144, 1, 181},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " x " + std::to_string(c.period));
    EXPECT_EQ(match_deadline(c.step, c.period), c.want);
  }
}

TEST(ScheduleLatest, Table) {
  struct Case {
    Schedule schedule;
    std::uint64_t current;
    std::optional<std::uint64_t> want;
  };
  // Checks fall at 100, 110, 120, 130 and 140.
  const Schedule s{100, 10, 5};
  // In the row starting at kMaxU64 - 5 only 5 periods have passed, so j = 0 and the start is
  // returned. The last row has room for one interval of kMaxU64 / 2 after period 10, so j = 1.
  const std::vector<Case> cases = {
      {s, 99, std::nullopt},
      {s, 100, 100},
      {s, 109, 100},
      {s, 110, 110},
      {s, 129, 120},
      {s, 140, 140},
      {s, 1'000, 140},  // never past the last check
      {s, kMaxU64, 140},
      {{100, 10, 0}, 500, std::nullopt},
      {{100, 0, 5}, 500, std::nullopt},
      {{0, 1, 1}, 0, 0},
      {{0, 1, kMaxU64}, kMaxU64, kMaxU64 - 1},  // the last of kMaxU64 checks
      // Near the top of the 64-bit range.
      {{kMaxU64 - 5, kMaxU64, 3}, kMaxU64, kMaxU64 - 5},
      {{10, kMaxU64 / 2, kMaxU64}, kMaxU64, 10 + (kMaxU64 - 10) / (kMaxU64 / 2) * (kMaxU64 / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.schedule.start) + "+" + std::to_string(c.schedule.interval) + "x" +
                 std::to_string(c.schedule.count) + " @" + std::to_string(c.current));
    // Compares optionals, so "no check yet" stays distinct from a check due in period 0, which the
    // row {0, 1, 1} expects.
    EXPECT_EQ(c.schedule.latest(c.current), c.want);
  }
}

}  // namespace
}  // namespace velnar::core
