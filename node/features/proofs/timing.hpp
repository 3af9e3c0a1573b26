// The market's period clock over Timing: the period of a time, a step's proof
// window and its end, whether a contract's latest check is due, and whether a
// check's proof is late enough to warn about. All arithmetic is unsigned
// 64-bit and saturates instead of wrapping. Pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "core/schedule.hpp"
#include "node/features/proofs/model.hpp"
#include "node/features/proofs/ports/proof_chain.hpp"

namespace velnar::node::proofs {

// The period of time t: none before genesis; a period_len of 0 counts as 1.
std::optional<std::uint64_t> period_at(const Timing& timing, std::uint64_t t);
// The proof window of a step, in seconds: proof_window(step, period_len, window).
std::uint64_t window(const Timing& timing, std::uint64_t step);
// genesis + period * period_len + window(step).
std::uint64_t window_end(const Timing& timing, std::uint64_t period, std::uint64_t step);

// The latest scheduled check at `period` when its proof window is open at
// `now` (half-open: not at its end); none otherwise.
std::optional<std::uint64_t> due_check(const Timing& timing, const core::Schedule& schedule, std::uint64_t period,
                                       std::uint64_t now);

// True from the middle of the check's proof window to one second before its
// end, while the check has no record or its record is still proving.
bool late_risk(const Timing& timing, std::uint64_t period, std::uint64_t step, std::uint64_t now,
               std::optional<ProofState> state);

}  // namespace velnar::node::proofs
