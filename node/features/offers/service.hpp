// OfferService: the host's offer (post, change, withdraw, read), the endpoint
// text the offer carries, the shard intake behind "velnar/1" put, the guarded
// slot match on chain and the offer upkeep (endpoint refresh, reconciling
// shards left matching). Shared by every stream task, the upkeep and the host
// commands: every method may be called from any task at once; no lock is held
// across a wait. Callers hold the service by shared_ptr while a task runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "node/features/offers/model.hpp"
#include "node/features/offers/ports/offer_chain.hpp"
#include "node/features/offers/receipt_repo.hpp"
#include "node/features/storage/service.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/transport/serve.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::offers {

inline constexpr std::string_view kOffersTarget = "velnar_node::offers";

struct OfferOptions {
  // The longest wait for one read of a shard's bytes.
  std::chrono::milliseconds read_idle{std::chrono::seconds(60)};
  // The longest whole transfer; none: the order's match window (the renter
  // gives up after the same time).
  std::optional<std::chrono::milliseconds> transfer_limit;
  // The upkeep's pause between passes, its reconcile interval and the wait
  // after a failed endpoint refresh.
  std::chrono::milliseconds upkeep_pause{std::chrono::seconds(5)};
  std::chrono::milliseconds reconcile_every{std::chrono::seconds(30)};
  std::chrono::milliseconds refresh_retry{std::chrono::seconds(30)};
};

namespace internal {
struct MatchingSet;
}

// Holds one (order, slot) in the set of slots being matched; removes it when
// dropped (also when the task holding it is destroyed). Move-only.
class MatchingGuard {
 public:
  MatchingGuard(MatchingGuard&& other) noexcept;
  MatchingGuard& operator=(MatchingGuard&&) = delete;
  MatchingGuard(const MatchingGuard&) = delete;
  MatchingGuard& operator=(const MatchingGuard&) = delete;
  ~MatchingGuard();

  // The guard for the pair, or none when it is already held.
  static std::optional<MatchingGuard> take(std::shared_ptr<internal::MatchingSet> set, std::uint64_t order_id,
                                           std::uint32_t slot);

 private:
  MatchingGuard(std::shared_ptr<internal::MatchingSet> set, std::uint64_t order_id, std::uint32_t slot)
      : set_(std::move(set)), order_id_(order_id), slot_(slot) {}
  std::shared_ptr<internal::MatchingSet> set_;
  std::uint64_t order_id_ = 0;
  std::uint32_t slot_ = 0;
};

class OfferService final : public transport::ShardServer, public std::enable_shared_from_this<OfferService> {
 public:
  static std::shared_ptr<OfferService> build(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                                             std::shared_ptr<const OfferChain> chain,
                                             std::shared_ptr<const clock::Clock> clock, OfferOptions options = {});
  OfferService(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
               std::shared_ptr<const OfferChain> chain, std::shared_ptr<const clock::Clock> clock,
               OfferOptions options);

  const OfferOptions& options() const { return options_; }
  const std::shared_ptr<storage::StorageService>& storage() const { return storage_; }

  // ---- Offer ----
  Result<void> set_endpoint(std::string_view address_json);
  std::optional<std::string> endpoint() const;
  Task<Result<std::string>> send_offer(const OfferInput& input, std::string endpoint);
  // Rule NOT_READY without an endpoint; Invalid when the capacity exceeds the free bytes.
  Task<Result<std::string>> post_offer(OfferInput input);
  // NotFound kNoOffer without an active offer.
  Task<Result<std::string>> set_auto_match(bool auto_match);
  Task<Result<std::string>> withdraw_offer();
  Task<Result<std::optional<OfferView>>> get_offer();

  // ---- Intake and matching ----
  // Admits, stores, checks and matches one shard; reads at most `len` bytes.
  Task<Result<void>> accept_shard(std::uint64_t order_id, std::uint32_t slot, std::uint64_t len,
                                  transport::ByteReader& body);
  Task<Result<void>> match_guarded(storage::StoredShard shard);
  Task<Result<void>> do_match(storage::StoredShard shard);
  // The slot's first period when the chain shows it matched to this node.
  Task<Result<std::optional<std::uint64_t>>> matched_by_me(std::uint64_t order_id, std::uint32_t slot);
  // Whether (order, slot) is being matched now.
  bool is_matching(std::uint64_t order_id, std::uint32_t slot) const;
  // Marks (order, slot) as being matched while the guard lives; none when it already is.
  std::optional<MatchingGuard> hold_matching(std::uint64_t order_id, std::uint32_t slot);

  // ---- Upkeep ----
  Task<Result<void>> refresh_endpoint();
  Task<Result<void>> reconcile();

  // ---- Reads (serving.cpp) ----
  // Allows a read of the order when it is public on chain (the permit is not
  // looked at), or when `auth` is the order owner's valid read permit. NotFound
  // "Order not found." for an order the chain does not know; Rule UNAUTHORIZED
  // without a permit or with one the verifier refuses; chain errors as they come.
  Task<Result<void>> authorize_read(std::uint64_t order_id, std::optional<transport::ReadAuth> auth);

  // ---- Speed receipts (receipts.cpp) ----
  // Checks the owner's signature over the receipt for this host, then keeps it
  // when it has more points than the stored one (its canonical low-s, v 27/28
  // form). Success also when the stored receipt is kept. Nothing touches the
  // database before the signature has been checked.
  Task<Result<void>> accept_receipt(std::string owner, std::uint64_t period, std::uint64_t step,
                                    std::uint64_t points, std::string signature);
  // The best stored receipt of `owner` (stored form) for the check; none without one.
  Task<Result<std::optional<ReceiptRecord>>> best_receipt(std::string owner, std::uint64_t period,
                                                          std::uint64_t step);

  // ---- ShardServer ----
  Task<Result<void>> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                         transport::ByteReader& body) override;
  Task<Result<transport::ShardHandle>> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                           const transport::ReadAuth* auth) override;
  Task<Result<transport::SegmentRead>> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                               std::uint32_t count, const transport::ReadAuth* auth) override;
  Task<Result<void>> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                             std::uint64_t points, const std::string& signature) override;

 private:
  Task<Result<void>> reconcile_one(storage::StoredShard shard);

  db::Pool pool_;
  std::shared_ptr<storage::StorageService> storage_;
  std::shared_ptr<const OfferChain> chain_;
  std::shared_ptr<const clock::Clock> clock_;
  OfferOptions options_;
  mutable std::shared_mutex endpoint_mutex_;
  std::optional<std::string> endpoint_;
  std::shared_ptr<internal::MatchingSet> matching_;
};

// The node's current peer address as JSON; none while it has none.
using AddressFn = std::function<Result<std::optional<std::string>>()>;

// The offer upkeep: follows the address into the endpoint and the posted offer,
// and reconciles shards left matching; ends when `token` is cancelled.
Task<void> run_offers(std::shared_ptr<OfferService> service, AddressFn address, runtime::CancelToken token);

}  // namespace velnar::node::offers
