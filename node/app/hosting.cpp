/*
 * Wires the hosting features of a node into one bundle and offers them as builder functions.
 * build_host_services takes a HostContext and builds each service over the same pool and clock,
 * passing earlier services into later ones, so the order of its steps is fixed by what depends on
 * what. The bundle then keeps the results alive together and forwards the node's calls to them.
 * default_features gathers the host, renter and WebRTC builders a node uses to create these parts
 * when it starts.
 */
#include "node/app/hosting.hpp"

#include <memory>
#include <utility>

#include "node/app/hosted_shards.hpp"
#include "node/app/renting.hpp"
#include "node/features/offers/adapters/chain/on_chain.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/proofs/adapters/chain/on_chain_proofs.hpp"
#include "node/features/proofs/adapters/storage/storage_shards.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/retrieval_answer/adapters/chain/on_chain_retrieval.hpp"
#include "node/features/retrieval_answer/service.hpp"
#include "node/features/storage/build.hpp"
#include "node/shared/integrations/prover/prover.hpp"
#include "node/shared/integrations/transport/webrtc/gst_rtc.hpp"
#include "node/shared/integrations/transport/webrtc/mod.hpp"

namespace velnar::node::app {

namespace {

// Owns the built services and hands them out. Storage, offers and prover leave as shared handles
// and may outlive the bundle; the proof and retrieval services are held by value, so they live
// exactly as long as it does.
class HostBundle final : public HostServices {
 public:
  HostBundle(std::shared_ptr<storage::StorageService> storage, std::shared_ptr<offers::OfferService> offers,
             std::shared_ptr<const prover::Prover> prover, proofs::ProofService proofs,
             retrieval_answer::RetrievalAnswerService retrieval)
      : storage_(std::move(storage)),
        offers_(std::move(offers)),
        prover_(std::move(prover)),
        proofs_(std::move(proofs)),
        retrieval_(std::move(retrieval)) {}

  // The offer service is itself the shard server, so requests from peers and the offer loop work
  // on one object.
  std::shared_ptr<transport::ShardServer> shard_server() const override { return offers_; }
  Result<void> set_endpoint(const std::string& addr_json) override { return offers_->set_endpoint(addr_json); }
  Task<void> run_offers(PublicAddrFn public_addr, runtime::CancelToken token) override {
    offers::AddressFn address = std::move(public_addr);
    co_await offers::run_offers(offers_, std::move(address), std::move(token));
  }
  Task<void> run_proofs(runtime::CancelToken token) override { co_await proofs::run_proofs(proofs_, std::move(token)); }
  Task<void> run_retrieval_answer(runtime::CancelToken token) override {
    co_await retrieval_answer::run_retrieval_answer(retrieval_, std::move(token));
  }
  std::shared_ptr<const prover::Prover> prover() const override { return prover_; }
  // A borrowed pointer into this bundle: the caller must keep the bundle alive while using it.
  const proofs::ProofService* proofs() const override { return &proofs_; }
  std::shared_ptr<storage::StorageService> storage() const override { return storage_; }
  std::shared_ptr<offers::OfferService> offers() const override { return offers_; }

 private:
  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<offers::OfferService> offers_;
  std::shared_ptr<const prover::Prover> prover_;
  proofs::ProofService proofs_;
  retrieval_answer::RetrievalAnswerService retrieval_;
};

// Fails with the storage error when the folder cannot be set up, before any service that needs the
// storage is built. The one market adapter serves offers, proofs and retrieval alike.
Task<Result<std::shared_ptr<HostServices>>> build_host_services(HostContext context) {
  std::shared_ptr<offers::OnChain> market = offers::OnChain::build(context.chain, context.pool, context.clock);
  auto storage = storage::build(context.pool, context.provider.storage_dir, context.provider.capacity_bytes,
                                context.clock);
  if (!storage) {
    co_return tl::unexpected(std::move(storage).error());
  }
  // A second handle on the same adapter under the narrower interface the offer service takes;
  // market itself is still needed below for proofs and retrieval.
  std::shared_ptr<const offers::OfferChain> chain = market;
  auto offer_service = offers::OfferService::build(context.pool, *storage, std::move(chain), context.clock);
  std::shared_ptr<const prover::Prover> prover = prover::build(config::prover_settings(context.prover), context.prover_dir);
  // Reads from the same offer service that goes into the bundle, so the proof service sees the
  // receipts kept there.
  auto receipts = std::make_shared<OfferReceipts>(offer_service);
  proofs::ProofService proof_service = proofs::build(context.pool, proofs::shard_source(*storage), std::move(receipts),
                                                     proofs::proof_chain(market), prover, context.clock);
  std::shared_ptr<const retrieval_answer::RetrievalChain> retrieval_port = retrieval_answer::retrieval_chain(market);
  retrieval_answer::RetrievalAnswerService retrieval =
      retrieval_answer::build(context.pool, *storage, std::move(retrieval_port), context.clock, context.start_block);
  // Storage is copied out of its result while the other handles are moved, as this is their last
  // use.
  co_return std::shared_ptr<HostServices>(std::make_shared<HostBundle>(
      *storage, std::move(offer_service), std::move(prover), std::move(proof_service), std::move(retrieval)));
}

}  // namespace

// The lambda captures nothing and is no coroutine itself: it moves the context into
// build_host_services, whose frame then owns it.
HostBuilder host_builder() { return [](HostContext context) { return build_host_services(std::move(context)); }; }

ProviderRunner webrtc_provider() {
  transport::webrtc::ProviderOptions options;
  options.library = transport::webrtc::gst_library();
  return transport::webrtc::provider_runner(std::move(options));
}

FeatureBuilders default_features() {
  FeatureBuilders builders;
  builders.host = host_builder();
  builders.renter = renter_builder();
  builders.webrtc_provider = webrtc_provider();
  return builders;
}

}  // namespace velnar::node::app
