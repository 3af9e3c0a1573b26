// What the chain index records of this wallet's slots as their host: the
// market's slashes and the collateral withdrawals. Only reads; safe from any
// number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {
class Node;
}

namespace velnar::node::api::views {

// One slash of a slot this wallet hosts.
struct HostSlash {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;
  std::uint64_t period = 0;
  std::uint32_t miss_number = 0;
  bool retrieval = false;  // an unanswered retrieval challenge, not a check
  core::U128 to_owner = 0;
  std::uint64_t at = 0;
};

struct HostChainRecord {
  std::vector<HostSlash> slashes;                                 // newest first
  std::vector<std::pair<std::uint64_t, std::uint32_t>> withdrawn;  // (order id, slot)

  // The slot's misses (the highest miss number) and what they sent to the owner.
  std::uint32_t misses(std::uint64_t order_id, std::uint32_t slot) const;
  core::U128 slashed(std::uint64_t order_id, std::uint32_t slot) const;
  bool was_withdrawn(std::uint64_t order_id, std::uint32_t slot) const;
};

// The newest 10000 "Slashed" and "CollateralWithdrawn" events naming this
// wallet as the provider; empty without a wallet. A failed read is the error.
Task<Result<HostChainRecord>> host_chain_record(std::shared_ptr<app::Node> node);

}  // namespace velnar::node::api::views
