/*
 * Checks the lenient conversions behind the rows and states: raw columns into records, state texts
 * in both directions, and the contract's status numbers into states.
 */
#include "node/features/retrieval_answer/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velnar::node::retrieval_answer {
namespace {

TEST(ChallengeRecordTest, RowsReadLeniently) {
  struct Case {
    const char* name;
    ChallengeRow row;
    ChallengeRecord want;
  };
  // Values stand in field declaration order. 4,294,967,296 is 2^32, one more than a 32-bit field
  // holds. A negative slot counts as out of range and reads as the maximum, not as 0; "Open" reads
  // as missed because the match is case-sensitive.
  const std::vector<Case> cases = {
      {"plain", {7, 4, 2, 10, 3, 900, "open", 50}, {7, 4, 2, 10, 3, 900, ChallengeState::Open, 50}},
      {"negatives", {-1, -2, 0, -3, 1, -4, "answered", -5}, {0, 0, 0, 0, 1, 0, ChallengeState::Answered, 0}},
      {"slot and count out of range", {1, 1, 4'294'967'296, 0, 4'294'967'296, 1, "missed", 1},
       {1, 1, 4'294'967'295, 0, 0, 1, ChallengeState::Missed, 1}},
      {"negative slot and count", {1, 1, -1, 0, -1, 1, "open", 1}, {1, 1, 4'294'967'295, 0, 0, 1, ChallengeState::Open, 1}},
      {"unknown state", {1, 1, 1, 0, 1, 1, "Open", 1}, {1, 1, 1, 0, 1, 1, ChallengeState::Missed, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(into_record(c.row), c.want);
  }
}

TEST(ChallengeStateTest, TextsAndContractStatuses) {
  // Without this round trip a row written by insert could come back in another state.
  for (ChallengeState s : {ChallengeState::Open, ChallengeState::Answered, ChallengeState::Missed}) {
    EXPECT_EQ(parse_state(state_text(s)), s);
  }
  EXPECT_EQ(state_of_status(0), ChallengeState::Open);
  EXPECT_EQ(state_of_status(1), ChallengeState::Answered);
  EXPECT_EQ(state_of_status(2), ChallengeState::Missed);
  EXPECT_EQ(state_of_status(200), ChallengeState::Missed);
}

}  // namespace
}  // namespace velnar::node::retrieval_answer
