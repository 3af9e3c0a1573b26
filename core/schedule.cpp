/*
 * Derives check timing from an order's duration and period length in unsigned 64-bit arithmetic. A
 * step in periods gives the number of checks and, multiplied by the period length, the time limits
 * in seconds; Schedule::latest finds the check due at a given period. Zero divisors are raised to
 * 1 or ruled out first, and products saturate instead of wrapping.
 */
#include "core/schedule.hpp"

#include <algorithm>

namespace velnar::core {

std::uint64_t check_step(std::uint64_t duration_periods, std::uint64_t period_seconds) {
  const std::uint64_t seconds = std::max<std::uint64_t>(period_seconds, 1);
  const std::uint64_t step =
      std::min(duration_periods / kCheckStepDurationDivisor, kLongestCheckStepSeconds / seconds);
  return std::max<std::uint64_t>(step, 1);
}

std::uint64_t check_count(std::uint64_t duration_periods, std::uint64_t step) {
  const std::uint64_t divisor = std::max<std::uint64_t>(step, 1);
  // Rounds up without forming duration + divisor - 1, which could overflow: 101 / 10 is 10 with
  // remainder 1, so 11.
  return duration_periods / divisor + (duration_periods % divisor != 0 ? 1 : 0);
}

std::uint64_t proof_window(std::uint64_t step, std::uint64_t period_seconds, std::uint64_t minimum_seconds) {
  const std::uint64_t interval = mul_saturating(step, period_seconds);
  return std::max(minimum_seconds, std::min(kLongestProofWindowSeconds, interval / kProofWindowDivisor));
}

std::uint64_t match_deadline(std::uint64_t step, std::uint64_t period_seconds) {
  const std::uint64_t interval = mul_saturating(step, period_seconds);
  return std::clamp(interval / kMatchDeadlineDivisor, kShortestMatchDeadlineSeconds, kLongestMatchDeadlineSeconds);
}

std::optional<std::uint64_t> Schedule::latest(std::uint64_t current) const {
  // These tests must come first: they keep current - start and count - 1 from wrapping below zero
  // and the division from a zero interval.
  if (current < start || count == 0 || interval == 0) {
    return std::nullopt;
  }
  const std::uint64_t j = std::min(count - 1, (current - start) / interval);
  return add_saturating(start, mul_saturating(j, interval));
}

}  // namespace velnar::core
