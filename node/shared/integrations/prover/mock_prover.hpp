// MockProver: answers the public values of the dataset and their Keccak-256
// hash in place of a proof, for markets whose verifier is the development
// mock. Holds nothing; safe from any task.
#pragma once

#include "node/shared/integrations/prover/prover.hpp"

namespace velnar::node::prover {

class MockProver final : public Prover {
 public:
  // Never fails; reads no shard and touches no file.
  Task<Result<ProofOut>> prove(ProveInput input) const override;
};

// The answer the mock gives for `input`, computed at once.
ProofOut mock_proof(const ProveInput& input);

}  // namespace velnar::node::prover
