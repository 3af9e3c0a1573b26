// ChallengeChain: the retrieval-challenge feature's port to the market:
// opening a challenge against a host, reading it, and reporting it
// unanswered. Implementations are shared and safe from any number of tasks.
#pragma once

#include <cstdint>
#include <string>

#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::retrieval_challenge {

// A challenge as the market holds it: the time by which the host must
// answer, and the market's raw status (1 answered, 2 missed, any other
// value still open).
struct ChallengeState {
  std::uint64_t deadline = 0;
  std::uint8_t status = 0;
  friend bool operator==(const ChallengeState&, const ChallengeState&) = default;
};

class ChallengeChain {
 public:
  virtual ~ChallengeChain() = default;

  // The market's period length in seconds.
  virtual Task<Result<std::uint64_t>> period_len() const = 0;
  // Opens a challenge of `leaf_count` leaves from `first_leaf` of the order's
  // slot and waits for the transaction: the new challenge's id. The rule
  // error Locked without a wallet; a refusal of the market is a Chain error
  // and nothing is sent.
  virtual Task<Result<std::uint64_t>> open(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                                           std::uint32_t leaf_count) const = 0;
  // The challenge's deadline and status as the market answers them (an
  // unknown id reads as deadline 0).
  virtual Task<Result<ChallengeState>> challenge(std::uint64_t challenge_id) const = 0;
  // Reports the challenge unanswered and waits: the transaction hash text.
  virtual Task<Result<std::string>> report_missed(std::uint64_t challenge_id) const = 0;
};

}  // namespace velnar::node::retrieval_challenge
