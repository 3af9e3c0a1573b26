// OnChainProofs: the proof service's ProofChain over the host's shared chain
// adapter (offers::OnChain): market views through its chain client, the slot
// reader it shares, and every transaction through its send-once outbox entry.
// No state of its own; safe to call from any task at once.
#pragma once

#include <memory>

#include "node/features/offers/adapters/chain/on_chain.hpp"
#include "node/features/proofs/ports/proof_chain.hpp"

namespace velnar::node::proofs {

// "The reward pool is too large."
inline constexpr std::string_view kRewardPoolTooLarge = "The reward pool is too large.";

class OnChainProofs final : public ProofChain {
 public:
  explicit OnChainProofs(std::shared_ptr<const offers::OnChain> on_chain) : on_(std::move(on_chain)) {}

  Task<Result<core::Address>> me() const override;
  // genesis, then periodLen, then windowLen; the first failure ends it.
  Task<Result<Timing>> timing() const override;
  Task<Result<core::Bytes32>> period_seed(std::uint64_t period) const override;
  Task<Result<std::string>> open_period(std::string business_key, std::uint64_t period) const override;
  // The contract's two lists paired position by position, up to the shorter one.
  Task<Result<std::vector<DatasetSlot>>> dataset_slots(core::Address owner, core::Address provider,
                                                       std::uint64_t period, std::uint64_t step) const override;
  Task<Result<bool>> proven(core::Address owner, core::Address provider, std::uint64_t period,
                            std::uint64_t step) const override;
  Task<Result<std::string>> submit_proof(std::string business_key, core::Address owner, std::uint64_t period,
                                         std::uint64_t step, std::vector<std::uint8_t> proof,
                                         std::uint64_t receipt_points,
                                         std::vector<std::uint8_t> receipt_signature) const override;
  Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const override;
  // Chain error kRewardPoolTooLarge beyond 128 bits.
  Task<Result<core::U128>> reward_pool(std::uint64_t order_id, std::uint64_t check) const override;
  Task<Result<std::string>> settle_rewards(std::string business_key, std::uint64_t order_id,
                                           std::uint64_t check) const override;
  Task<Result<std::string>> withdraw_collateral(std::string business_key, std::uint64_t order_id,
                                                std::uint32_t slot) const override;
  Task<Result<std::string>> report_missed_proof(std::string business_key, core::Address owner,
                                                core::Address provider, std::uint64_t period,
                                                std::uint64_t step) const override;

 private:
  std::shared_ptr<const offers::OnChain> on_;
};

// The proof port of a hosting adapter.
inline std::shared_ptr<ProofChain> proof_chain(std::shared_ptr<const offers::OnChain> on_chain) {
  return std::make_shared<OnChainProofs>(std::move(on_chain));
}

}  // namespace velnar::node::proofs
