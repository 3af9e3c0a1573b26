// StorageShards: the proof service's ShardSource over the host's storage
// service, copying each stored shard into the port's record. No state of its
// own; safe to call from any task at once.
#pragma once

#include <memory>

#include "node/features/proofs/ports/hosted_shards.hpp"

namespace velnar::node::storage {
class StorageService;
struct StoredShard;
}  // namespace velnar::node::storage

namespace velnar::node::proofs {

class StorageShards final : public ShardSource {
 public:
  explicit StorageShards(std::shared_ptr<storage::StorageService> storage) : storage_(std::move(storage)) {}

  Task<Result<std::vector<HostedShard>>> list() const override;
  Task<Result<std::vector<HostedShard>>> list_matched() const override;
  Task<Result<std::vector<HostedShard>>> list_released() const override;
  Task<Result<HostedShard>> get_matched(std::uint64_t order_id, std::uint32_t slot) const override;
  Task<Result<void>> release(std::uint64_t order_id, std::uint32_t slot, std::string reason) const override;

 private:
  std::shared_ptr<storage::StorageService> storage_;
};

// The port's record of a stored shard.
HostedShard hosted_shard(const storage::StoredShard& shard);

// The shard port of a storage service.
inline std::shared_ptr<ShardSource> shard_source(std::shared_ptr<storage::StorageService> storage) {
  return std::make_shared<StorageShards>(std::move(storage));
}

}  // namespace velnar::node::proofs
