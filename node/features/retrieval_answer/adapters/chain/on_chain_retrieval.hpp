// OnChainRetrieval: the retrieval-answer service's RetrievalChain over the
// host's shared chain adapter (offers::OnChain): the head block, the
// RetrievalOpened logs naming the host, challenge reads, and answers sent
// once through the outbox. No state of its own; safe from any task at once.
#pragma once

#include <memory>

#include "node/features/offers/adapters/chain/on_chain.hpp"
#include "node/features/retrieval_answer/ports/retrieval_chain.hpp"

namespace velnar::node::retrieval_answer {

class OnChainRetrieval final : public RetrievalChain {
 public:
  explicit OnChainRetrieval(std::shared_ptr<const offers::OnChain> on_chain) : on_(std::move(on_chain)) {}

  Result<core::Address> me() const override;
  Task<Result<std::uint64_t>> head_block() const override;
  // One log query; a log that does not decode is logged at WARN and skipped.
  Task<Result<std::vector<std::uint64_t>>> opened_challenges(core::Address host, std::uint64_t first_block,
                                                             std::uint64_t last_block) const override;
  // None when the read reverts or the deadline is 0.
  Task<Result<std::optional<ChainChallenge>>> get_challenge(std::uint64_t challenge_id) const override;
  Task<Result<std::string>> answer_retrieval(std::string business_key, std::uint64_t challenge_id,
                                             std::vector<std::uint8_t> leaves,
                                             std::vector<core::Bytes32> proof) const override;

 private:
  std::shared_ptr<const offers::OnChain> on_;
};

// The retrieval-answer port of a hosting adapter.
inline std::shared_ptr<RetrievalChain> retrieval_chain(std::shared_ptr<const offers::OnChain> on_chain) {
  return std::make_shared<OnChainRetrieval>(std::move(on_chain));
}

}  // namespace velnar::node::retrieval_answer
