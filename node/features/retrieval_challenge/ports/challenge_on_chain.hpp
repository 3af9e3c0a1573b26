// ChallengeOnChain: ChallengeChain over the node's chain client; the
// renter's transactions go straight through the client's sender. No state of
// its own; immutable and safe from any number of tasks at once.
#pragma once

#include <span>

#include "node/features/retrieval_challenge/ports/challenge_chain.hpp"
#include "node/shared/integrations/chain/chain.hpp"

namespace velnar::node::retrieval_challenge {

// "The challenge transaction has no RetrievalOpened event."
inline constexpr std::string_view kNoRetrievalOpenedMessage = "The challenge transaction has no RetrievalOpened event.";

class ChallengeOnChain final : public ChallengeChain {
 public:
  explicit ChallengeOnChain(chain::Chain chain) : chain_(std::move(chain)) {}

  Task<Result<std::uint64_t>> period_len() const override;
  // The market is asked first (a read-only call from the wallet), so a
  // refused challenge sends nothing; the id is then taken from the mined
  // transaction's RetrievalOpened log, since a challenge mined in between
  // would shift the id that the read-only call announced. A receipt without
  // that log still means an open challenge: its id is then read back from the
  // market's records, from the announced id on.
  Task<Result<std::uint64_t>> open(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                                   std::uint32_t leaf_count) const override;
  Task<Result<ChallengeState>> challenge(std::uint64_t challenge_id) const override;
  Task<Result<std::string>> report_missed(std::uint64_t challenge_id) const override;

 private:
  const chain::Chain chain_;
};

// The id of the challenge that a transaction opened on (order_id, slot): the
// first RetrievalOpened log of `market` for that slot. Malformed logs are
// logged at WARN and skipped; Chain error kNoRetrievalOpenedMessage when none
// qualifies.
Result<std::uint64_t> opened_challenge_id(std::span<const chain::LogEntry> logs, const core::Address& market,
                                          std::uint64_t order_id, std::uint32_t slot);

}  // namespace velnar::node::retrieval_challenge
