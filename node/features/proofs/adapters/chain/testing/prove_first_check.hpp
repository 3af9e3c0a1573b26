// prove_first_check: proves slot 0's first check of a one-step order on the
// development chain with the mock verifier's proof (keccak of the public
// values), as a host's proof loop would. Tests only; one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/sampling.hpp"
#include "node/features/proofs/ports/proof_chain.hpp"

namespace velnar::node::proofs::testing {

// `reach` moves the chain to the start of the given period. Answers the
// proved period, or the first error of the chain calls.
inline Task<Result<std::uint64_t>> prove_first_check(std::shared_ptr<const ProofChain> proofs, core::Address owner,
                                                     std::uint64_t order_id, core::Hash root, std::uint64_t leaves,
                                                     std::function<void(std::uint64_t)> reach) {
  auto slot = co_await proofs->get_slot(order_id, 0);
  if (!slot) {
    co_return slot.error();
  }
  if (!slot->has_value()) {
    co_return AppError::not_found("no slot 0 on chain");
  }
  const std::uint64_t first = (*slot)->first_period;
  reach(first);
  std::string open_key = "open_period:" + std::to_string(first);
  auto opened = co_await proofs->open_period(std::move(open_key), first);
  if (!opened) {
    co_return opened.error();
  }
  auto seed = co_await proofs->period_seed(first);
  if (!seed) {
    co_return seed.error();
  }
  const core::ShardCommit commit{root, leaves};
  const auto values = core::public_values(*seed, core::dataset_commitment(std::span(&commit, 1)));
  const core::Hash digest = core::TinyKeccak::hash_parts({core::ByteView(values)});
  std::vector<std::uint8_t> proof(digest.begin(), digest.end());
  std::string proof_key = "submit_proof:" + std::to_string(order_id) + ":" + std::to_string(first);
  std::vector<std::uint8_t> no_signature;
  auto submitted = co_await proofs->submit_proof(std::move(proof_key), owner, first, 1, std::move(proof), 0,
                                                 std::move(no_signature));
  if (!submitted) {
    co_return submitted.error();
  }
  co_return first;
}

}  // namespace velnar::node::proofs::testing
