/*
 * Assembles the renter's services from one RenterContext and hands them out through the
 * RenterServices interface. Each feature asks for its own narrow chain and transport interfaces:
 * chain access goes through a small adapter built here, while the peer endpoint is passed in
 * directly under several interface types. Orders, downloads, receipts and the checks are built
 * over the same context, then moved into a bundle whose pointers stay fixed for its lifetime. The
 * bundle's loops are coroutines that forward to the feature's own loop function with the service
 * held here.
 */
#include "node/app/renting.hpp"

#include <memory>
#include <utility>

#include "node/features/download/service.hpp"
#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/public_read/public_on_chain.hpp"
#include "node/features/public_read/service.hpp"
#include "node/features/receipts/ports/receipt_on_chain.hpp"
#include "node/features/receipts/service.hpp"
#include "node/features/retrieval_challenge/ports/challenge_on_chain.hpp"
#include "node/features/retrieval_challenge/service.hpp"
#include "node/features/slashing_watch/service.hpp"
#include "node/features/slashing_watch/watch_on_chain.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"

namespace velnar::node::app {

namespace {

// The download side of the bundle: the receipts service and the download
// service over it, both with the peer endpoint as their transport.
struct DownloadSide {
  std::shared_ptr<receipts::ReceiptsService> receipts;
  std::shared_ptr<download::DownloadService> downloads;
};

DownloadSide build_download_side(const RenterContext& context) {
  std::shared_ptr<const receipts::ReceiptChain> chain = std::make_shared<receipts::ReceiptOnChain>(context.chain);
  // Both pointers share ownership of the one peer endpoint, so its type has to implement each
  // interface it is converted to; no adapter sits in between.
  std::shared_ptr<receipts::ReceiptTransport> transport = context.net;
  std::shared_ptr<download::ShardFetcher> fetcher = context.net;
  auto receipts = receipts::build(context.pool, context.wallet, std::move(chain), std::move(transport), context.clock);
  // receipts is passed as a copy of the pointer and moved only in the return below, since the
  // bundle needs its own handle to the same service.
  auto downloads = download::build(context.chain_sync, context.keys, receipts, std::move(fetcher), context.wallet);
  return DownloadSide{std::move(receipts), std::move(downloads)};
}

// The renter's checks over the node's chain client and peer endpoint.
struct CheckSide {
  std::shared_ptr<public_read::PublicReadService> public_read;
  std::shared_ptr<retrieval_challenge::RetrievalChallengeService> challenges;
  std::shared_ptr<slashing_watch::SlashingWatchService> watch;
};

// Three separate adapters are made over the same chain client, one per check, so each feature
// depends on its own interface alone.
CheckSide build_check_side(const RenterContext& context) {
  std::shared_ptr<const public_read::PublicChain> public_chain =
      std::make_shared<public_read::PublicOnChain>(context.chain);
  std::shared_ptr<const retrieval_challenge::ChallengeChain> challenge_chain =
      std::make_shared<retrieval_challenge::ChallengeOnChain>(context.chain);
  std::shared_ptr<retrieval_challenge::SegmentProbe> probe = context.net;
  std::shared_ptr<const slashing_watch::WatchChain> watch_chain =
      std::make_shared<slashing_watch::WatchOnChain>(context.chain);
  CheckSide side;
  side.public_read = public_read::build(context.chain_sync, context.keys, std::move(public_chain));
  side.challenges = retrieval_challenge::build(context.pool, context.chain_sync, std::move(challenge_chain),
                                               std::move(probe), context.wallet, context.clock);
  side.watch = slashing_watch::build(context.pool, context.chain_sync, std::move(watch_chain), context.clock);
  return side;
}

// The renter bundle; a loop whose service is missing says so and ends.
class RenterBundle final : public RenterServices {
 public:
  // The defaulted sides hold null pointers, giving a bundle with orders alone. orders has no
  // default and must not be null, because interrupt_unfinished_uploads dereferences it directly.
  explicit RenterBundle(std::shared_ptr<orders::OrdersService> orders, DownloadSide download_side = {},
                        CheckSide check_side = {})
      : orders_(std::move(orders)), download_side_(std::move(download_side)), check_side_(std::move(check_side)) {}

  std::shared_ptr<orders::OrdersService> orders() const override { return orders_; }
  // Null when the bundle was made without a download side, so the caller has to test it; the
  // receipts and check getters behave the same way.
  std::shared_ptr<download::DownloadService> downloads() const override { return download_side_.downloads; }
  std::shared_ptr<receipts::ReceiptsService> receipts() const override { return download_side_.receipts; }
  std::shared_ptr<public_read::PublicReadService> public_read() const override { return check_side_.public_read; }
  std::shared_ptr<retrieval_challenge::RetrievalChallengeService> retrieval_challenges() const override {
    return check_side_.challenges;
  }
  std::shared_ptr<slashing_watch::SlashingWatchService> slashing_watch() const override { return check_side_.watch; }
  Task<Result<void>> interrupt_unfinished_uploads() override {
    co_return co_await orders_->interrupt_unfinished_uploads();
  }
  // A member coroutine keeps only a plain pointer to the bundle, so whoever runs this or another
  // of its tasks must keep the bundle alive until the task ends.
  Task<void> run_uploads(runtime::CancelToken token) override {
    co_await orders::run_uploads(orders_, std::move(token));
  }
  Task<void> run_matching(std::chrono::milliseconds interval, runtime::CancelToken token) override {
    co_await orders::run_matching(orders_, interval, std::move(token));
  }
  Task<void> run_deadlines(std::chrono::milliseconds interval, runtime::CancelToken token) override {
    // An empty slot ends the task normally rather than with an error, so the awaiting code sees an
    // ordinary finish; the interval and token go unused.
    if (!check_side_.challenges) {
      slot_empty("run_deadlines");
      co_return;
    }
    co_await retrieval_challenge::run_deadlines(check_side_.challenges, interval, std::move(token));
  }
  Task<void> run_watch(std::chrono::milliseconds interval, runtime::CancelToken token) override {
    if (!check_side_.watch) {
      slot_empty("run_watch");
      co_return;
    }
    co_await slashing_watch::run_watch(check_side_.watch, interval, std::move(token));
  }

 private:
  // Set once in the constructor and never reassigned, so the getters can copy these pointers
  // without a lock. The const covers the pointers, not the services behind them.
  const std::shared_ptr<orders::OrdersService> orders_;
  const DownloadSide download_side_;
  const CheckSide check_side_;
};

Result<std::shared_ptr<RenterServices>> build_renter_services(RenterContext context) {
  std::shared_ptr<const orders::OrdersChain> chain =
      std::make_shared<orders::OrdersOnChain>(context.chain, chain::ReceiptWait{}, context.pool);
  std::shared_ptr<orders::ShardSender> sender = context.net;
  // Values are matched by position, so their order must follow OrdersDeps. The context's members
  // are copied, not moved, because both side builders below still read them.
  orders::OrdersDeps deps{context.pool,     context.chain_sync, context.keys,
                          std::move(chain), std::move(sender),  context.clock,
                          context.staging_dir};
  DownloadSide download_side = build_download_side(context);
  CheckSide check_side = build_check_side(context);
  // The orders service is built here, after both sides. The cast to the interface pointer gives
  // Result its value type, and this single return always carries a bundle.
  return std::shared_ptr<RenterServices>(std::make_shared<RenterBundle>(
      orders::build(std::move(deps)), std::move(download_side), std::move(check_side)));
}

}  // namespace

// Nothing is built until the returned function is called; it captures no state, so each call makes
// a new bundle from the context it receives.
RenterBuilder renter_builder() {
  return [](RenterContext context) { return build_renter_services(std::move(context)); };
}

}  // namespace velnar::node::app
