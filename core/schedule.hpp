// Check-schedule arithmetic of an order: the check step and count, the proof
// window, the slot-match deadline, and the latest check due. Time is in base
// periods of the market and in seconds. Pure functions and a plain value
// type; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace velnar::core {

inline constexpr std::uint64_t kLongestCheckStepSeconds = 259'200;  // 3 days
inline constexpr std::uint64_t kCheckStepDurationDivisor = 10;      // a step is at most a tenth of the order
inline constexpr std::uint64_t kProofWindowDivisor = 72;            // window: 1/72 of the check interval
inline constexpr std::uint64_t kLongestProofWindowSeconds = 3'600;
inline constexpr std::uint64_t kMatchDeadlineDivisor = 144;         // deadline: 1/144 of the check interval
inline constexpr std::uint64_t kShortestMatchDeadlineSeconds = 180;
inline constexpr std::uint64_t kLongestMatchDeadlineSeconds = 1'800;

// a + b and a * b, or the largest 64-bit value when the result does not fit.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~std::uint64_t{0} : sum;
}
constexpr std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? ~std::uint64_t{0} : product;
}

// Periods between two checks: max(1, min(duration / 10, 259200 / period_seconds)),
// a period length of 0 counting as 1 second.
std::uint64_t check_step(std::uint64_t duration_periods, std::uint64_t period_seconds);

// ceil(duration / step), a step of 0 counting as 1; 0 for a duration of 0.
std::uint64_t check_count(std::uint64_t duration_periods, std::uint64_t step);

// Seconds a host has to submit a proof: max(minimum, min(3600, step * period / 72)),
// the product saturating at the largest 64-bit value.
std::uint64_t proof_window(std::uint64_t step, std::uint64_t period_seconds, std::uint64_t minimum_seconds);

// Seconds a host has to match a slot: step * period / 144 (saturating product),
// clamped to 180 .. 1800.
std::uint64_t match_deadline(std::uint64_t step, std::uint64_t period_seconds);

// The check schedule of a stored shard, in base periods: check j (j < count)
// falls in period start + j * interval.
struct Schedule {
  std::uint64_t start = 0;
  std::uint64_t interval = 0;
  std::uint64_t count = 0;

  // The latest check period not after `current`, never past the last check;
  // none before `start`, or when count or interval is 0.
  std::optional<std::uint64_t> latest(std::uint64_t current) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace velnar::core
