// The proof service's views of the hosting services: the stored shards of the
// storage service (ShardSource) and the best speed receipts kept by the offer
// service (ReceiptSource). Thin and stateless beyond the service they hold;
// safe from any task, as the services are.
#pragma once

#include <memory>

#include "node/features/proofs/ports/hosted_shards.hpp"

namespace velnar::node::storage {
class StorageService;
}
namespace velnar::node::offers {
class OfferService;
}

namespace velnar::node::app {

class StoredShards final : public proofs::ShardSource {
 public:
  explicit StoredShards(std::shared_ptr<storage::StorageService> storage) : storage_(std::move(storage)) {}
  // The storage service's list, newest first; its errors unchanged.
  Task<Result<std::vector<proofs::HostedShard>>> list() const override;

 private:
  const std::shared_ptr<storage::StorageService> storage_;
};

class OfferReceipts final : public proofs::ReceiptSource {
 public:
  explicit OfferReceipts(std::shared_ptr<offers::OfferService> offers) : offers_(std::move(offers)) {}
  Task<Result<std::optional<proofs::BestReceipt>>> best_receipt(std::string owner, std::uint64_t period,
                                                                std::uint64_t step) const override;

 private:
  const std::shared_ptr<offers::OfferService> offers_;
};

}  // namespace velnar::node::app
