// The retrieval-answer records: a challenge's state, a provider row of
// `retrieval_challenges` as read back (ChallengeRecord) and the report of one
// tick. Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnar::node::retrieval_answer {

enum class ChallengeState : std::uint8_t { Open, Answered, Missed };

// "open", "answered", "missed".
std::string_view state_text(ChallengeState state);
// "open" and "answered" by name; every other text reads as missed.
ChallengeState parse_state(std::string_view text);
// The contract's raw status: 0 open, 1 answered, anything else missed.
ChallengeState state_of_status(std::uint8_t status);

// One provider row; negative integers read as 0, an out-of-range slot as
// 4,294,967,295 and an out-of-range leaf count as 0.
struct ChallengeRecord {
  std::uint64_t challenge_id = 0;
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  ChallengeState state = ChallengeState::Open;
  std::uint64_t updated_at = 0;
  friend bool operator==(const ChallengeRecord&, const ChallengeRecord&) = default;
};

// The raw columns of a row, in the order of the select list.
struct ChallengeRow {
  std::int64_t challenge_id = 0;
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::int64_t leaf_start = 0;
  std::int64_t leaf_count = 0;
  std::int64_t deadline = 0;
  std::string state;
  std::int64_t updated_at = 0;
};

ChallengeRecord into_record(const ChallengeRow& row);

// What one tick did: the ids it recorded, and those it closed as answered or missed.
struct AnswerReport {
  std::vector<std::uint64_t> opened;
  std::vector<std::uint64_t> answered;
  std::vector<std::uint64_t> missed;
  friend bool operator==(const AnswerReport&, const AnswerReport&) = default;
};

}  // namespace velnar::node::retrieval_answer
