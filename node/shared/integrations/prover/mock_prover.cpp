/*
 * Commits to the shards' roots and leaf counts, joins that commitment with the seed into the
 * public values, and returns their hash where a proof would stand.
 */
#include "node/shared/integrations/prover/mock_prover.hpp"

#include <vector>

#include "core/sampling.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::prover {

ProofOut mock_proof(const ProveInput& input) {
  std::vector<core::ShardCommit> commits;
  commits.reserve(input.slots.size());
  // Slot order is kept because it changes the commitment; shard_path plays no part.
  for (const ProveSlot& slot : input.slots) {
    commits.push_back(core::ShardCommit{slot.root, slot.leaf_count});
  }
  const core::Hash commitment = core::dataset_commitment(commits);
  const core::PublicValues pv = core::public_values(input.seed, commitment);
  const core::Hash proof = core::keccak256(pv);
  ProofOut out;
  out.public_values = chain::to_hex(pv);
  out.proof = chain::to_hex(proof);
  out.mode = "mock";
  return out;
}

Task<Result<ProofOut>> MockProver::prove(ProveInput input) const { co_return mock_proof(input); }

}  // namespace velnar::node::prover
