/*
 * Answers the proof service's shard queries from the storage service, turning each stored row into
 * the port's own record. The reads share one path: take a local reference to the service, start
 * the read, await it, convert the rows. A failed read leaves with its error before anything is
 * converted, and a release hands back the storage service's own result.
 */
#include "node/features/proofs/adapters/storage/storage_shards.hpp"

#include <utility>

#include "node/features/storage/service.hpp"

namespace velnar::node::proofs {
namespace {

std::vector<HostedShard> hosted(const std::vector<storage::StoredShard>& shards) {
  std::vector<HostedShard> out;
  out.reserve(shards.size());
  for (const storage::StoredShard& s : shards) {
    out.push_back(hosted_shard(s));
  }
  return out;
}

}  // namespace

// Both the list calls and get_matched convert through here, so a field added to HostedShard keeps
// its default until it is copied here too.
HostedShard hosted_shard(const storage::StoredShard& shard) {
  HostedShard h;
  h.order_id = shard.order_id;
  h.slot = shard.slot;
  h.owner = shard.owner;
  h.root = shard.root;
  h.leaf_count = shard.leaf_count;
  h.size = shard.size;
  h.path = shard.path;
  // The state crosses the port as text owned by the record, so users of HostedShard need no
  // storage enum.
  h.state = std::string(storage::state_text(shard.state));
  h.price = shard.price;
  h.duration = shard.duration;
  h.step = shard.step;
  h.checks = shard.checks;
  h.per_check = shard.per_check;
  h.collateral = shard.collateral;
  h.first_period = shard.first_period;
  h.error = shard.error;
  h.updated_at = shard.updated_at;
  return h;
}

Task<Result<std::vector<HostedShard>>> StorageShards::list() const {
  // The frame keeps the service alive while the read runs.
  std::shared_ptr<storage::StorageService> store = storage_;
  auto read = store->list();
  VELNAR_CO_TRY_ASSIGN(const std::vector<storage::StoredShard> shards, co_await std::move(read));
  // Nothing after the await touches `this`; the rows are local to the frame.
  co_return hosted(shards);
}

Task<Result<std::vector<HostedShard>>> StorageShards::list_matched() const {
  std::shared_ptr<storage::StorageService> store = storage_;
  auto read = store->list_by_state(storage::ShardState::Matched);
  VELNAR_CO_TRY_ASSIGN(const std::vector<storage::StoredShard> shards, co_await std::move(read));
  co_return hosted(shards);
}

Task<Result<std::vector<HostedShard>>> StorageShards::list_released() const {
  std::shared_ptr<storage::StorageService> store = storage_;
  auto read = store->list_by_state(storage::ShardState::Released);
  VELNAR_CO_TRY_ASSIGN(const std::vector<storage::StoredShard> shards, co_await std::move(read));
  co_return hosted(shards);
}

Task<Result<HostedShard>> StorageShards::get_matched(std::uint64_t order_id, std::uint32_t slot) const {
  std::shared_ptr<storage::StorageService> store = storage_;
  auto read = store->get_matched(order_id, slot);
  VELNAR_CO_TRY_ASSIGN(const storage::StoredShard shard, co_await std::move(read));
  co_return hosted_shard(shard);
}

// `reason` is taken by value, so it lives in the coroutine frame and can be moved on without
// depending on the caller's string.
Task<Result<void>> StorageShards::release(std::uint64_t order_id, std::uint32_t slot, std::string reason) const {
  std::shared_ptr<storage::StorageService> store = storage_;
  auto done = store->release(order_id, slot, std::move(reason));
  co_return co_await std::move(done);
}

}  // namespace velnar::node::proofs
