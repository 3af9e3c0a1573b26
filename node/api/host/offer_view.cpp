/*
 * Turns the wallet's own storage offer into JSON, combining the offer service, the storage
 * capacity and the chain index. A missing services bundle and a missing storage or offer service
 * end in the same NotReady error, so callers have one case to handle for a node that is not set
 * up.
 */
#include "node/api/host/offer_view.hpp"

#include <nlohmann/json.hpp>

#include "core/u128.hpp"
#include "node/api/views/common.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/offers/service.hpp"
#include "node/features/storage/service.hpp"

namespace velnar::node::api::host {

Task<Result<app::Host>> host(std::shared_ptr<app::Node> node) {
  std::optional<app::Host> bundle = co_await node->host();
  if (!bundle) {
    co_return AppError::rule(ErrorCode::NotReady, std::string(kChooseStorage));
  }
  co_return std::move(*bundle);
}

Task<Result<nlohmann::json>> my_offer(std::shared_ptr<app::Node> node) {
  VELNAR_CO_TRY_ASSIGN(const app::Host bundle, co_await host(node));
  const std::shared_ptr<storage::StorageService> storage = bundle.services->storage();
  const std::shared_ptr<offers::OfferService> offers = bundle.services->offers();
  if (!storage || !offers) {
    co_return AppError::rule(ErrorCode::NotReady, std::string(kChooseStorage));
  }
  VELNAR_CO_TRY_ASSIGN(const storage::StorageCapacity capacity, co_await storage->capacity());
  VELNAR_CO_TRY_ASSIGN(const std::optional<offers::OfferView> offer, co_await offers->get_offer());
  // No offer, or an inactive one, is a success holding null, which callers can tell apart from a
  // failed read.
  if (!offer || !offer->active) {
    co_return nlohmann::json(nullptr);
  }
  const std::string me = views::me(*node);
  // The posting time as the index saw it; the clock only until it has.
  auto posted_at = static_cast<std::uint64_t>(views::now(*node));
  if (!me.empty()) {
    std::string provider = me;
    auto indexed = co_await node->chain_sync->offer(std::move(provider));
    // A failed index lookup is not passed on; like a missing or inactive entry, it leaves the
    // clock's time in place.
    if (indexed && indexed->has_value() && (*indexed)->active) {
      posted_at = views::non_negative((*indexed)->posted_at);
    }
  }
  nlohmann::json o = nlohmann::json::object();
  o["auto_match"] = offer->auto_match;
  o["capacity_bytes"] = offer->capacity_bytes;
  o["max_duration"] = offer->max_duration;
  o["posted_at"] = posted_at;
  o["price"] = offer->price;
  o["provider"] = me.empty() ? nlohmann::json(nullptr) : nlohmann::json(me);
  o["tolerance_bps"] = offer->tolerance_bps;
  // Counts used bytes without the reserved ones, unlike the storage object in host_state.
  o["used_bytes"] = capacity.used;
  co_return o;
}

}  // namespace velnar::node::api::host
