/*
 * Converts challenge data between its stored, on-chain and in-memory forms. The conversions never
 * fail: unknown states become Missed, and numbers out of range are replaced by fixed values.
 */
#include "node/features/retrieval_answer/model.hpp"

#include <limits>

namespace velnar::node::retrieval_answer {

namespace {
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
}  // namespace

std::string_view state_text(ChallengeState state) {
  switch (state) {
    case ChallengeState::Open:
      return "open";
    case ChallengeState::Answered:
      return "answered";
    // Missed shares the final return, which also gives a result for a value outside the
    // enumeration.
    case ChallengeState::Missed:
      break;
  }
  return "missed";
}

ChallengeState parse_state(std::string_view text) {
  if (text == "open") {
    return ChallengeState::Open;
  }
  if (text == "answered") {
    return ChallengeState::Answered;
  }
  return ChallengeState::Missed;
}

ChallengeState state_of_status(std::uint8_t status) {
  if (status == 0) {
    return ChallengeState::Open;
  }
  return status == 1 ? ChallengeState::Answered : ChallengeState::Missed;
}

ChallengeRecord into_record(const ChallengeRow& row) {
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  ChallengeRecord r;
  r.challenge_id = non_negative(row.challenge_id);
  r.order_id = non_negative(row.order_id);
  // An invalid slot becomes 4294967295 and not 0, because 0 is a real slot and the row would seem
  // to belong to it.
  r.slot = row.slot < 0 || row.slot > kU32Max ? std::numeric_limits<std::uint32_t>::max()
                                              : static_cast<std::uint32_t>(row.slot);
  r.leaf_start = non_negative(row.leaf_start);
  // An invalid count becomes 0, so a damaged row claims no leaves; a stored -1 or 4294967296 both
  // give 0.
  r.leaf_count = row.leaf_count < 0 || row.leaf_count > kU32Max ? 0 : static_cast<std::uint32_t>(row.leaf_count);
  r.deadline = non_negative(row.deadline);
  r.state = parse_state(row.state);
  r.updated_at = non_negative(row.updated_at);
  return r;
}

}  // namespace velnar::node::retrieval_answer
