#include "node/app/hosting.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "node/app/renting.hpp"
#include "node/features/offers/adapters/chain/on_chain.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/storage/build.hpp"

namespace velnar::node::app {

namespace {

// Waits for `token`; the loops of features this build does not carry yet.
Task<void> idle_until(runtime::CancelToken token) {
  for (;;) {
    const bool slept = co_await runtime::sleep_or_cancel(std::chrono::hours(1), token);
    if (!slept) {
      co_return;
    }
  }
}

class HostBundle final : public HostServices {
 public:
  HostBundle(std::shared_ptr<storage::StorageService> storage, std::shared_ptr<offers::OfferService> offers)
      : storage_(std::move(storage)), offers_(std::move(offers)) {}

  std::shared_ptr<transport::ShardServer> shard_server() const override { return offers_; }
  Result<void> set_endpoint(const std::string& addr_json) override { return offers_->set_endpoint(addr_json); }
  Task<void> run_offers(PublicAddrFn public_addr, runtime::CancelToken token) override {
    offers::AddressFn address = std::move(public_addr);
    co_await offers::run_offers(offers_, std::move(address), std::move(token));
  }
  Task<void> run_proofs(runtime::CancelToken token) override { co_await idle_until(std::move(token)); }
  Task<void> run_retrieval_answer(runtime::CancelToken token) override { co_await idle_until(std::move(token)); }

 private:
  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<offers::OfferService> offers_;
};

Task<Result<std::shared_ptr<HostServices>>> build_host_services(HostContext context) {
  std::shared_ptr<offers::OnChain> market = offers::OnChain::build(context.chain, context.pool, context.clock);
  auto storage = storage::build(context.pool, context.provider.storage_dir, context.provider.capacity_bytes,
                                context.clock);
  if (!storage) {
    co_return tl::unexpected(std::move(storage).error());
  }
  std::shared_ptr<const offers::OfferChain> chain = market;
  auto offer_service = offers::OfferService::build(context.pool, *storage, std::move(chain), context.clock);
  co_return std::shared_ptr<HostServices>(std::make_shared<HostBundle>(*storage, std::move(offer_service)));
}

}  // namespace

HostBuilder host_builder() { return [](HostContext context) { return build_host_services(std::move(context)); }; }

FeatureBuilders default_features() {
  FeatureBuilders builders;
  builders.host = host_builder();
  builders.renter = renter_builder();
  return builders;
}

}  // namespace velnar::node::app
