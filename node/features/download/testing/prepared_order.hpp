// The index's record of an order placed from a prepared upload, for seeding
// the chain index in download tests and benchmarks.
#pragma once

#include <cstdint>

#include "node/features/chain_sync/service.hpp"
#include "node/features/upload/service.hpp"

namespace velnar::node::download::testing {

inline chain_sync::NewOrder prepared_order(const upload::PreparedFile& prepared, std::uint64_t order_id) {
  chain_sync::NewOrder o;
  o.order_id = order_id;
  o.owner = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
  o.price = 1;
  o.duration = 1000;
  o.step = 10;
  o.checks = 100;
  o.shard_bytes = prepared.shard_bytes;
  o.k = prepared.k;
  for (const upload::PreparedShard& s : prepared.shards) {
    o.roots.push_back(s.root);
    o.leaf_counts.push_back(s.leaf_count);
  }
  o.manifest = prepared.manifest;
  return o;
}

}  // namespace velnar::node::download::testing
