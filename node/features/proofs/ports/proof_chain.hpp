// ProofChain: the proof service's port to the market contract (timing, period
// seeds, datasets, proofs, rewards, collateral and missed-proof reports), with
// the records that cross it. Implementations must be safe to call from any
// task at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/features/offers/ports/offer_chain.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::proofs {

using offers::ChainSlot;

// The market's clock: period 0 begins at `genesis` (Unix seconds), periods
// last `period_len` seconds, `window` is the minimum proof window.
struct Timing {
  std::uint64_t genesis = 0;
  std::uint64_t period_len = 0;
  std::uint64_t window = 0;
  friend bool operator==(const Timing&, const Timing&) = default;
};

// One slot of an owner's dataset for a check.
struct DatasetSlot {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  friend bool operator==(const DatasetSlot&, const DatasetSlot&) = default;
};

class ProofChain {
 public:
  virtual ~ProofChain() = default;

  // The host's signing address; Locked without a wallet.
  virtual Task<Result<core::Address>> me() const = 0;
  virtual Task<Result<Timing>> timing() const = 0;
  // All zero while the period is not open.
  virtual Task<Result<core::Bytes32>> period_seed(std::uint64_t period) const = 0;
  virtual Task<Result<std::string>> open_period(std::string business_key, std::uint64_t period) const = 0;
  virtual Task<Result<std::vector<DatasetSlot>>> dataset_slots(core::Address owner, core::Address provider,
                                                               std::uint64_t period, std::uint64_t step) const = 0;
  virtual Task<Result<bool>> proven(core::Address owner, core::Address provider, std::uint64_t period,
                                    std::uint64_t step) const = 0;
  // An empty signature and points 0 when the host holds no receipt.
  virtual Task<Result<std::string>> submit_proof(std::string business_key, core::Address owner, std::uint64_t period,
                                                 std::uint64_t step, std::vector<std::uint8_t> proof,
                                                 std::uint64_t receipt_points,
                                                 std::vector<std::uint8_t> receipt_signature) const = 0;
  // None for a slot that does not exist.
  virtual Task<Result<std::optional<ChainSlot>>> get_slot(std::uint64_t order_id, std::uint32_t slot) const = 0;
  virtual Task<Result<core::U128>> reward_pool(std::uint64_t order_id, std::uint64_t check) const = 0;
  virtual Task<Result<std::string>> settle_rewards(std::string business_key, std::uint64_t order_id,
                                                   std::uint64_t check) const = 0;
  virtual Task<Result<std::string>> withdraw_collateral(std::string business_key, std::uint64_t order_id,
                                                        std::uint32_t slot) const = 0;
  virtual Task<Result<std::string>> report_missed_proof(std::string business_key, core::Address owner,
                                                        core::Address provider, std::uint64_t period,
                                                        std::uint64_t step) const = 0;
};

}  // namespace velnar::node::proofs
