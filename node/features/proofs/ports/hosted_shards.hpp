// The proof service's ports to the host's storage and offers: the stored
// shards with the order terms copied at admission (listed, looked up while
// proving, released when their contract is over), and the best speed receipt
// of an owner's check. The hosting bundle adapts the storage and offer
// services to them. Implementations are shared and safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::proofs {

// One stored shard as the proof service reads it.
struct HostedShard {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;
  core::Hash root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;
  std::string path;
  // The stored state text: "received", "matching", "matched", "released", "rejected".
  std::string state;
  core::U128 price = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  core::U128 per_check = 0;
  core::U128 collateral = 0;
  std::optional<std::uint64_t> first_period;
  std::optional<std::string> error;
  std::uint64_t updated_at = 0;
  friend bool operator==(const HostedShard&, const HostedShard&) = default;
};

class ShardSource {
 public:
  virtual ~ShardSource() = default;
  // Every stored shard, newest first (created_at descending, then order id
  // descending, then slot ascending).
  virtual Task<Result<std::vector<HostedShard>>> list() const = 0;
  // The shards in state matched, by order id, then slot.
  virtual Task<Result<std::vector<HostedShard>>> list_matched() const = 0;
  // The shards in state released, by order id, then slot.
  virtual Task<Result<std::vector<HostedShard>>> list_released() const = 0;
  // The shard of (order, slot) when it is matched; an error when there is no
  // such shard, it is in another state, or the read fails.
  virtual Task<Result<HostedShard>> get_matched(std::uint64_t order_id, std::uint32_t slot) const = 0;
  // Removes the shard's files and marks it released with `reason` as its error.
  virtual Task<Result<void>> release(std::uint64_t order_id, std::uint32_t slot, std::string reason) const = 0;
};

// The best speed receipt stored for an owner's check.
struct BestReceipt {
  std::uint64_t points = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const BestReceipt&, const BestReceipt&) = default;
};

class ReceiptSource {
 public:
  virtual ~ReceiptSource() = default;
  // None when no receipt is stored for (owner, period, step).
  virtual Task<Result<std::optional<BestReceipt>>> best_receipt(std::string owner, std::uint64_t period,
                                                                std::uint64_t step) const = 0;
};

}  // namespace velnar::node::proofs
