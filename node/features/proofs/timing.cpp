/*
 * Turns period numbers into times and back, and decides when a check's proof is due or running
 * late. period_start and window supply the edges that window_end, due_check and late_risk share,
 * so they agree on where a window ends. Nothing is stored; callers pass in the Timing and the
 * current time.
 */
#include "node/features/proofs/timing.hpp"

#include <algorithm>

namespace velnar::node::proofs {
namespace {

std::uint64_t period_start(const Timing& timing, std::uint64_t period) {
  return core::add_saturating(timing.genesis, core::mul_saturating(period, timing.period_len));
}

}  // namespace

std::optional<std::uint64_t> period_at(const Timing& timing, std::uint64_t t) {
  // Must precede the subtraction, which would wrap for an earlier t.
  if (t < timing.genesis) {
    return std::nullopt;
  }
  return (t - timing.genesis) / std::max<std::uint64_t>(timing.period_len, 1);
}

std::uint64_t window(const Timing& timing, std::uint64_t step) {
  return core::proof_window(step, timing.period_len, timing.window);
}

std::uint64_t window_end(const Timing& timing, std::uint64_t period, std::uint64_t step) {
  return core::add_saturating(period_start(timing, period), window(timing, step));
}

std::optional<std::uint64_t> due_check(const Timing& timing, const core::Schedule& schedule, std::uint64_t period,
                                       std::uint64_t now) {
  const std::optional<std::uint64_t> check = schedule.latest(period);
  if (!check) {
    return std::nullopt;
  }
  // Measured from the check's own period, which may lie before the requested one.
  const std::uint64_t start = period_start(timing, *check);
  if (now < start || now >= core::add_saturating(start, window(timing, schedule.interval))) {
    return std::nullopt;
  }
  return check;
}

bool late_risk(const Timing& timing, std::uint64_t period, std::uint64_t step, std::uint64_t now,
               std::optional<ProofState> state) {
  const std::uint64_t start = period_start(timing, period);
  if (now < start) {
    return false;
  }
  const std::uint64_t w = window(timing, step);
  if (now >= core::add_saturating(start, w)) {
    return false;
  }
  // Halving rounds down: a 9 s window warns from its fourth second.
  if (now < core::add_saturating(start, w / 2)) {
    return false;
  }
  return !state || *state == ProofState::Proving;
}

}  // namespace velnar::node::proofs
