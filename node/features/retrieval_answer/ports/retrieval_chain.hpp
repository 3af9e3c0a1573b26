// RetrievalChain: the retrieval-answer service's port to the market contract
// (the head block, the challenges opened against the host, and the answers),
// with the challenge record. Implementations must be safe to call from any
// task at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::retrieval_answer {

// A retrieval challenge as the contract holds it. `status`: 0 open, 1
// answered, 2 missed (every raw value above 1 reads as 2).
struct ChainChallenge {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  std::uint64_t deadline = 0;
  std::uint8_t status = 0;
  friend bool operator==(const ChainChallenge&, const ChainChallenge&) = default;
};

class RetrievalChain {
 public:
  virtual ~RetrievalChain() = default;

  // The host's signing address; Locked without a wallet. Immediate.
  virtual Result<core::Address> me() const = 0;
  virtual Task<Result<std::uint64_t>> head_block() const = 0;
  // Ids of the challenges opened against `host` in blocks first..last (both
  // included), in log order.
  virtual Task<Result<std::vector<std::uint64_t>>> opened_challenges(core::Address host, std::uint64_t first_block,
                                                                     std::uint64_t last_block) const = 0;
  // None for an unknown challenge.
  virtual Task<Result<std::optional<ChainChallenge>>> get_challenge(std::uint64_t challenge_id) const = 0;
  // Sent at most once per business key; answers the transaction hash.
  virtual Task<Result<std::string>> answer_retrieval(std::string business_key, std::uint64_t challenge_id,
                                                     std::vector<std::uint8_t> leaves,
                                                     std::vector<core::Bytes32> proof) const = 0;
};

}  // namespace velnar::node::retrieval_answer
