// The upload job's steps around the row and the chain: status changes and
// the bounded wait for a placement's receipt.
#include <algorithm>
#include <utility>

#include "node/features/orders/service.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

constexpr std::string_view kTarget = "velnar_node::features::orders::upload_job";

}  // namespace

Task<Result<void>> OrdersService::set_status(std::int64_t upload_id, std::string status, std::uint8_t percent) const {
  const std::optional<std::string> no_error;
  // Published only once written, so a receiver never sees a status the row does not hold.
  VELNAR_CO_TRY(co_await repo::set_pending_status(deps_.pool, upload_id, status, no_error, now()));
  publish(upload_id, std::move(status), percent, std::nullopt, std::nullopt);
  co_return Result<void>();
}

Task<Result<PlaceStatus>> OrdersService::wait_receipt(std::string tx_hash, std::uint32_t tries,
                                                      runtime::CancelToken token,
                                                      std::chrono::milliseconds pause) const {
  const std::uint32_t attempts = std::max<std::uint32_t>(tries, 1);
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    auto outcome = co_await deps_.chain->placed_order(tx_hash);
    if (!outcome) {
      log::info(kTarget, kReceiptUnreadLog, {{"error", outcome.error()}});
    } else if (outcome->kind() != PlaceStatus::Kind::Pending) {
      co_return *outcome;
    }
    if (attempt + 1 < attempts) {
      const bool slept = co_await runtime::sleep_or_cancel(pause, token);
      if (!slept) {
        co_return upload::cancelled();
      }
    }
  }
  co_return PlaceStatus::pending();
}

}  // namespace velnar::node::orders
