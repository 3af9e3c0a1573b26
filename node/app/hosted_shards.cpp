#include "node/app/hosted_shards.hpp"

#include <utility>

#include "node/features/offers/service.hpp"
#include "node/features/storage/service.hpp"

namespace velnar::node::app {

namespace {

proofs::HostedShard hosted(storage::StoredShard shard) {
  proofs::HostedShard out;
  out.order_id = shard.order_id;
  out.slot = shard.slot;
  out.owner = std::move(shard.owner);
  out.size = shard.size;
  out.state = std::string(storage::state_text(shard.state));
  out.price = shard.price;
  out.duration = shard.duration;
  out.step = shard.step;
  out.checks = shard.checks;
  out.per_check = shard.per_check;
  out.collateral = shard.collateral;
  out.first_period = shard.first_period;
  out.error = std::move(shard.error);
  return out;
}

}  // namespace

Task<Result<std::vector<proofs::HostedShard>>> StoredShards::list() const {
  std::shared_ptr<storage::StorageService> storage = storage_;
  Result<std::vector<storage::StoredShard>> listed = co_await storage->list();
  VELNAR_CO_TRY(listed);
  std::vector<proofs::HostedShard> out;
  out.reserve(listed->size());
  for (storage::StoredShard& shard : *listed) {
    out.push_back(hosted(std::move(shard)));
  }
  co_return out;
}

Task<Result<std::optional<proofs::BestReceipt>>> OfferReceipts::best_receipt(std::string, std::uint64_t,
                                                                             std::uint64_t) const {
  // The offer service keeps no speed receipts yet, so no check has one.
  co_return std::optional<proofs::BestReceipt>();
}

}  // namespace velnar::node::app
