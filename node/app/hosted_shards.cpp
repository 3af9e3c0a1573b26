/*
 * Lets the proof service read the best speed receipt out of the offer service, keeping points and
 * signature and passing on an empty answer or an error.
 */
#include "node/app/hosted_shards.hpp"

#include <utility>

#include "node/features/offers/service.hpp"

namespace velnar::node::app {

Task<Result<std::optional<proofs::BestReceipt>>> OfferReceipts::best_receipt(std::string owner, std::uint64_t period,
                                                                             std::uint64_t step) const {
  // A copy in the coroutine's frame, so the service outlives the await even if this object is
  // destroyed meanwhile.
  std::shared_ptr<offers::OfferService> offers = offers_;
  Result<std::optional<offers::ReceiptRecord>> best = co_await offers->best_receipt(std::move(owner), period, step);
  VELNAR_CO_TRY(best);
  if (!*best) {
    co_return std::optional<proofs::BestReceipt>();
  }
  co_return std::optional<proofs::BestReceipt>(proofs::BestReceipt{(*best)->points, std::move((*best)->signature)});
}

}  // namespace velnar::node::app
