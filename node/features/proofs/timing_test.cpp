/*
 * Pins down the period clock at its edges: the second before and at each boundary, zero lengths
 * and counts, and values near the top of the 64-bit range. Most tests walk a table of cases, and
 * the trace names the failing row. Times are plain numbers passed in, so no real clock is
 * involved.
 */
#include "node/features/proofs/timing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnar::node::proofs {
namespace {

// As a time, period or step it pushes sums and products to the limit, where a wrapped result would
// show up as a small number.
constexpr std::uint64_t kMax = UINT64_MAX;

TEST(TimingPeriodAt, CountsFromGenesis) {
  struct Case {
    Timing timing;
    std::uint64_t t;
    std::optional<std::uint64_t> period;
  };
  // With 60 s periods from 1000, time 1059 is 59 s in and divides to 0, while 1060 is the first
  // second of period 1.
  const std::vector<Case> cases = {
      {{1000, 60, 30}, 999, std::nullopt},
      {{1000, 60, 30}, 1000, 0},
      {{1000, 60, 30}, 1059, 0},
      {{1000, 60, 30}, 1060, 1},
      {{1000, 0, 30}, 1007, 7},  // a period length of 0 divides by 1
      {{0, 1, 0}, kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(period_at(c.timing, c.t), c.period);
  }
}

TEST(TimingWindow, IsAFractionOfTheCheckBetweenTheContractsMinimumAndAnHour) {
  struct Case {
    Timing timing;
    std::uint64_t step;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {{0, 60, 0}, 10, 8},          // 600 / 72
      {{0, 60, 30}, 10, 30},        // the minimum wins
      {{0, 60, 5}, 10, 8},
      {{0, 300, 0}, 864, 3600},     // 259200 s and more: one hour
      {{0, 300, 7200}, 864, 7200},  // unless the minimum is longer
      {{0, kMax, 0}, kMax, 3600},   // the product saturates
  };
  for (const Case& c : cases) {
    // Step and minimum both vary between rows, so the trace combines them: step 10 with minimum 30
    // shows as 10030.
    SCOPED_TRACE(c.step * 1000 + c.timing.window);
    EXPECT_EQ(window(c.timing, c.step), c.seconds);
  }
  const Timing t{1000, 60, 0};
  EXPECT_EQ(window_end(t, 2, 10), 1000 + 120 + 8);
  EXPECT_EQ(window_end(t, kMax / 2, 10), kMax);
  // The start is kMax - 1 and the window 72 * 1 / 72 = 1 s, so the sum lands exactly on the
  // maximum.
  EXPECT_EQ(window_end(Timing{kMax - 3, 1, 0}, 2, 72), kMax);
}

TEST(TimingDueCheck, IsTheLatestCheckWhileItsWindowIsOpen) {
  // Checks at periods 100, 110, 120; each window is 10 * 60 / 72 = 8 s.
  const Timing t{0, 60, 0};
  const core::Schedule schedule{100, 10, 3};
  struct Case {
    std::string name;
    core::Schedule schedule;
    std::uint64_t period;
    std::uint64_t now;
    std::optional<std::uint64_t> due;
  };
  // Period and time are set independently. Period 115 still resolves to check 110, whose window
  // runs from 6600 up to 6608, so 6603 is due; period 500 resolves to the last check, 120.
  const std::vector<Case> cases = {
      {"before the schedule", schedule, 99, 99 * 60, std::nullopt},
      {"at the check's start", schedule, 110, 110 * 60, 110},
      {"one second before the end", schedule, 110, 110 * 60 + 7, 110},
      {"at the window's end", schedule, 110, 110 * 60 + 8, std::nullopt},
      {"a later period of the same check", schedule, 115, 110 * 60 + 3, 110},
      {"before the check's start", schedule, 110, 110 * 60 - 1, std::nullopt},
      {"after the last check, its window open", schedule, 500, 120 * 60 + 1, 120},
      {"after the last check, its window closed", schedule, 500, 500 * 60, std::nullopt},
      {"interval 0", core::Schedule{100, 0, 3}, 100, 100 * 60, std::nullopt},
      {"count 0", core::Schedule{100, 10, 0}, 100, 100 * 60, std::nullopt},
      {"a huge period saturates", core::Schedule{kMax - 1, 1, 2}, kMax, kMax, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due_check(t, c.schedule, c.period, c.now), c.due);
  }
  // With saturation the window of a huge check never opens before 2^64 - 1.
  EXPECT_EQ(due_check(Timing{0, 1, 0}, core::Schedule{kMax - 1, 1, 2}, kMax, kMax - 1), std::nullopt);
}

TEST(TimingLateRisk, WarnsInTheSecondHalfOfTheWindowWithoutAFinishedProof) {
  // Period 10 starts at 600; the window of step 72 is 60 s, its middle 630.
  const Timing t{0, 60, 0};
  struct Case {
    std::uint64_t now;
    std::optional<ProofState> state;
    bool risk;
  };
  // The rows at 645 lie well inside the warning span of 630 to 659, so there the state alone
  // decides the result.
  const std::vector<Case> cases = {
      {599, std::nullopt, false},
      {629, std::nullopt, false},
      {630, std::nullopt, true},
      {630, ProofState::Proving, true},
      {659, std::nullopt, true},
      {660, std::nullopt, false},
      {645, ProofState::Submitted, false},
      {645, ProofState::Accepted, false},
      {645, ProofState::Failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(late_risk(t, 10, 72, c.now, c.state), c.risk);
  }
  // The start saturates to kMax, so kMax - 1 still counts as before the window.
  EXPECT_FALSE(late_risk(t, kMax, 72, kMax - 1, std::nullopt));
}

}  // namespace
}  // namespace velnar::node::proofs
