#include "node/app/renting.hpp"

#include <memory>
#include <utility>

#include "node/features/orders/ports/orders_on_chain.hpp"
#include "node/features/orders/service.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"

namespace velnar::node::app {

namespace {

// The loops whose services this build does not carry yet say so and end.
class RenterBundle final : public RenterServices {
 public:
  explicit RenterBundle(std::shared_ptr<orders::OrdersService> orders) : orders_(std::move(orders)) {}

  std::shared_ptr<orders::OrdersService> orders() const override { return orders_; }
  Task<Result<void>> interrupt_unfinished_uploads() override {
    co_return co_await orders_->interrupt_unfinished_uploads();
  }
  Task<void> run_uploads(runtime::CancelToken token) override {
    co_await orders::run_uploads(orders_, std::move(token));
  }
  Task<void> run_matching(std::chrono::milliseconds interval, runtime::CancelToken token) override {
    co_await orders::run_matching(orders_, interval, std::move(token));
  }
  Task<void> run_deadlines(std::chrono::milliseconds, runtime::CancelToken) override {
    slot_empty("run_deadlines");
    co_return;
  }
  Task<void> run_watch(std::chrono::milliseconds, runtime::CancelToken) override {
    slot_empty("run_watch");
    co_return;
  }

 private:
  const std::shared_ptr<orders::OrdersService> orders_;
};

Result<std::shared_ptr<RenterServices>> build_renter_services(RenterContext context) {
  std::shared_ptr<const orders::OrdersChain> chain = std::make_shared<orders::OrdersOnChain>(context.chain);
  std::shared_ptr<orders::ShardSender> sender = context.net;
  orders::OrdersDeps deps{context.pool,     context.chain_sync, context.keys,
                          std::move(chain), std::move(sender),  context.clock,
                          context.staging_dir};
  return std::shared_ptr<RenterServices>(std::make_shared<RenterBundle>(orders::build(std::move(deps))));
}

}  // namespace

RenterBuilder renter_builder() {
  return [](RenterContext context) { return build_renter_services(std::move(context)); };
}

}  // namespace velnar::node::app
