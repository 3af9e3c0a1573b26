// The proof service's view of the best speed receipts kept by the offer
// service (ReceiptSource). Thin and stateless beyond the service it holds;
// safe from any task, as the service is.
#pragma once

#include <memory>

#include "node/features/proofs/ports/hosted_shards.hpp"

namespace velnar::node::offers {
class OfferService;
}

namespace velnar::node::app {

class OfferReceipts final : public proofs::ReceiptSource {
 public:
  explicit OfferReceipts(std::shared_ptr<offers::OfferService> offers) : offers_(std::move(offers)) {}
  Task<Result<std::optional<proofs::BestReceipt>>> best_receipt(std::string owner, std::uint64_t period,
                                                                std::uint64_t step) const override;

 private:
  const std::shared_ptr<offers::OfferService> offers_;
};

}  // namespace velnar::node::app
