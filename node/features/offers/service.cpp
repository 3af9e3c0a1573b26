/*
 * Runs the provider's side of the market: posts and withdraws its offer, takes in shards, matches
 * them on chain and settles matches left unfinished. accept_shard checks a shard against the
 * offer, order and slot, stores it and hands the record to match_guarded, which wraps do_match and
 * decides what a failure means. run_offers keeps the posted endpoint current and calls reconcile,
 * which sends shards still in the matching state down the same path. Both routes share the set of
 * slots being matched, so a slot has one match attempt at a time. The endpoint is shared too,
 * under its own mutex.
 */
#include "node/features/offers/service.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pricing.hpp"
#include "core/sampling.hpp"
#include "core/schedule.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::offers {

namespace asio = boost::asio;

namespace internal {
// The (order id, slot) pairs with a match attempt under way. Guards share ownership, so the set
// outlives the service while a guard remains. Hold the mutex for every access to slots.
struct MatchingSet {
  std::mutex mutex;
  std::set<std::pair<std::uint64_t, std::uint32_t>> slots;
};
}  // namespace internal

// The move leaves other.set_ null, so only the new guard frees the slot. With a plain copy, the
// end of the old guard would free it while the attempt still runs.
MatchingGuard::MatchingGuard(MatchingGuard&& other) noexcept
    : set_(std::move(other.set_)), order_id_(other.order_id_), slot_(other.slot_) {}

MatchingGuard::~MatchingGuard() {
  if (set_) {
    std::lock_guard lock(set_->mutex);
    set_->slots.erase({order_id_, slot_});
  }
}

// The insert tests and claims in one step under the lock, so of two callers for one slot only the
// first gets a guard. The lock ends before the guard is built, as the guard's destructor takes the
// same mutex.
std::optional<MatchingGuard> MatchingGuard::take(std::shared_ptr<internal::MatchingSet> set, std::uint64_t order_id,
                                                 std::uint32_t slot) {
  {
    std::lock_guard lock(set->mutex);
    if (!set->slots.insert({order_id, slot}).second) {
      return std::nullopt;
    }
  }
  return MatchingGuard(std::move(set), order_id, slot);
}

namespace {

std::string slot_text(std::uint64_t order_id, std::uint32_t slot) {
  return std::to_string(order_id) + "/" + std::to_string(slot);
}

// A reader that fails once a read waits longer than `idle` or the transfer
// runs past `deadline`. Races on the caller's executor (the stream's strand).
class TimedReader final : public transport::ByteReader {
 public:
  TimedReader(transport::ByteReader& inner, std::chrono::milliseconds idle,
              std::chrono::steady_clock::time_point deadline)
      : inner_(inner), idle_(idle), deadline_(deadline) {}

  // Races the inner read against a timer set to the earlier of the two limits. The idle limit
  // starts afresh with each call while the deadline stays fixed, so a slow trickle of bytes cannot
  // stretch the transfer: with 30 s of idle time allowed and 10 s left, the timer fires after 10
  // s.
  Task<transport::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    using namespace asio::experimental::awaitable_operators;
    const auto now = std::chrono::steady_clock::now();
    // Past the deadline no read is started, since bytes already waiting could still win the race
    // against an expired timer.
    if (now >= deadline_) {
      late_ = true;
      co_return tl::unexpected(core::IoError::of_kind(core::IoKind::Other, std::string(kShardLate)));
    }
    const auto until = std::min<std::chrono::steady_clock::time_point>(now + idle_, deadline_);
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    // The operator cancels the loser and waits for it to end, so nothing writes to the buffer
    // after this call returns.
    auto winner = co_await (inner_.read_some(buffer) || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) {
      late_ = true;
      co_return tl::unexpected(core::IoError::of_kind(core::IoKind::Other, std::string(kShardLate)));
    }
    co_return std::get<0>(std::move(winner));
  }
  // True after either time limit was hit. accept_shard asks this to tell a timeout from the other
  // ways receive can fail.
  bool late() const { return late_; }

 private:
  // Not owned: the body must stay alive until the transfer has ended.
  transport::ByteReader& inner_;
  std::chrono::milliseconds idle_;
  std::chrono::steady_clock::time_point deadline_;
  bool late_ = false;
};

}  // namespace

// Create the service here: its coroutines call shared_from_this, which throws unless a shared_ptr
// already owns the object.
std::shared_ptr<OfferService> OfferService::build(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                                                  std::shared_ptr<const OfferChain> chain,
                                                  std::shared_ptr<const clock::Clock> clock, OfferOptions options) {
  return std::make_shared<OfferService>(std::move(pool), std::move(storage), std::move(chain), std::move(clock),
                                        options);
}

OfferService::OfferService(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                           std::shared_ptr<const OfferChain> chain, std::shared_ptr<const clock::Clock> clock,
                           OfferOptions options)
    : pool_(std::move(pool)),
      storage_(std::move(storage)),
      chain_(std::move(chain)),
      clock_(std::move(clock)),
      options_(options),
      matching_(std::make_shared<internal::MatchingSet>()) {}

// ---- Offer ----

Result<void> OfferService::set_endpoint(std::string_view address_json) {
  // The text is converted before the lock is taken, and a refused address leaves the earlier
  // endpoint in place.
  VELNAR_TRY_ASSIGN(std::string text, endpoint_text(address_json));
  std::unique_lock lock(endpoint_mutex_);
  endpoint_ = std::move(text);
  return {};
}

// Returns a copy, so a caller can keep it across awaits while set_endpoint replaces the member.
// None until an address has been accepted.
std::optional<std::string> OfferService::endpoint() const {
  std::shared_lock lock(endpoint_mutex_);
  return endpoint_;
}

Task<Result<std::string>> OfferService::send_offer(const OfferInput& input, std::string endpoint) {
  // Copied into the coroutine frame, so the log after the await does not depend on the caller's
  // object.
  const OfferInput offer = input;
  // Built before the endpoint is moved into the call below, because the key is made from it too.
  std::string key = post_offer_key(clock_->now(), offer, endpoint);
  std::shared_ptr<const OfferChain> chain = chain_;
  Result<std::string> tx = co_await chain->post_offer(std::move(key), offer, std::move(endpoint));
  if (tx) {
    log::info(kOffersTarget, "đã đăng chào giá",
              {{"price", core::u128_to_decimal(offer.price)},
               {"capacity", offer.capacity_bytes},
               {"auto_match", offer.auto_match}});
  }
  co_return tx;
}

Task<Result<std::string>> OfferService::post_offer(OfferInput input) {
  auto self = shared_from_this();
  std::optional<std::string> current = endpoint();
  if (!current) {
    co_return AppError::rule(ErrorCode::NotReady, std::string(kNetworkNotReady));
  }
  Result<storage::StorageCapacity> space = co_await storage_->capacity();
  VELNAR_CO_TRY(space);
  // The market counts the shards already held inside the offer's capacity,
  // so the bound is the whole allocation, not what is left of it.
  if (input.capacity_bytes > space->total) {
    co_return AppError::invalid("The offered capacity (" + std::to_string(input.capacity_bytes) +
                                " bytes) is larger than the storage allocation (" + std::to_string(space->total) +
                                " bytes).");
  }
  Result<std::string> tx = co_await send_offer(input, std::move(*current));
  co_return tx;
}

// Reads the offer from the chain and posts it again with only the flag changed, so the price,
// capacity, duration and tolerance keep their posted values. The endpoint is the current one, or
// the posted one while no address is known yet.
Task<Result<std::string>> OfferService::set_auto_match(bool auto_match) {
  auto self = shared_from_this();
  VELNAR_CO_TRY_ASSIGN(core::Address me, chain_->me());
  Result<ChainOffer> offer = co_await chain_->get_offer(me);
  VELNAR_CO_TRY(offer);
  if (!offer->active) {
    co_return AppError::not_found(std::string(kNoOffer));
  }
  const OfferInput input{offer->price, offer->capacity_bytes, offer->max_duration, offer->tolerance_bps, auto_match};
  std::string text = endpoint().value_or(offer->endpoint);
  Result<std::string> tx = co_await send_offer(input, std::move(text));
  co_return tx;
}

Task<Result<std::string>> OfferService::withdraw_offer() {
  auto self = shared_from_this();
  // The time keeps a later withdrawal from sharing the key of an earlier one; two calls at the
  // same clock reading get the same key.
  std::string key = "withdraw_offer:" + std::to_string(clock_->now());
  Result<std::string> tx = co_await chain_->withdraw_offer(std::move(key));
  if (tx) {
    log::info(kOffersTarget, "đã rút chào giá");
  }
  co_return tx;
}

Task<Result<std::optional<OfferView>>> OfferService::get_offer() {
  auto self = shared_from_this();
  VELNAR_CO_TRY_ASSIGN(core::Address me, chain_->me());
  Result<ChainOffer> offer = co_await chain_->get_offer(me);
  VELNAR_CO_TRY(offer);
  // An inactive offer reads as none here, while set_auto_match treats it as an error.
  if (!offer->active) {
    co_return std::optional<OfferView>();
  }
  co_return std::optional<OfferView>(offer_view(*offer));
}

// ---- Intake ----

Task<Result<void>> OfferService::put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                                     transport::ByteReader& body) {
  auto self = shared_from_this();
  Result<void> r = co_await accept_shard(order, slot, len, body);
  if (!r) {
    log::info(kOffersTarget, "từ chối mảnh", {{"order", order}, {"slot", slot}, {"code", code_name(r.error().code())}});
  }
  co_return r;
}

// The checks that need only chain reads come first, so a shard that does not fit is refused before
// space is reserved or a byte is read. Up to the record, a failed step returns with no shard
// recorded here; after it, the shard is in storage and a failed match is settled by match_guarded
// or a later reconcile.
Task<Result<void>> OfferService::accept_shard(std::uint64_t order_id, std::uint32_t slot, std::uint64_t len,
                                              transport::ByteReader& body) {
  auto self = shared_from_this();
  std::shared_ptr<const OfferChain> chain = chain_;
  // 1-3. This provider's active offer with auto-match.
  VELNAR_CO_TRY_ASSIGN(core::Address me, chain->me());
  Result<ChainOffer> offer = co_await chain->get_offer(me);
  VELNAR_CO_TRY(offer);
  if (!offer->active) {
    co_return unavailable(kNoActiveOffer);
  }
  if (!offer->auto_match) {
    co_return unavailable(kAutoMatchOff);
  }
  // 4-7. The order, the slot index, the open slot.
  Result<std::optional<ChainOrder>> order = co_await chain->get_order(order_id);
  VELNAR_CO_TRY(order);
  if (!*order) {
    co_return AppError::not_found("Order " + std::to_string(order_id) + " not found.");
  }
  const ChainOrder terms = **order;
  // Slots are numbered from 0, so an order with n = 3 has slots 0 to 2.
  if (slot >= terms.n) {
    co_return AppError::invalid(std::string(kSlotOutOfRange));
  }
  Result<std::optional<ChainSlot>> chain_slot = co_await chain->get_slot(order_id, slot);
  VELNAR_CO_TRY(chain_slot);
  if (!*chain_slot) {
    co_return AppError::not_found("Slot " + slot_text(order_id, slot) + " not found.");
  }
  const ChainSlot fingerprint = **chain_slot;
  // This holds only for the moment of the read. Another provider can take the slot during the
  // transfer, which shows when do_match reads it again.
  if (fingerprint.status != SlotStatus::Open) {
    co_return AppError::rule(ErrorCode::Conflict, std::string(kSlotNotOpen));
  }
  // 8-10. Length, fit with the offer, slot price.
  if (len != terms.shard_bytes) {
    co_return AppError::invalid(std::string(kLengthDiffers));
  }
  if (!core::price_acceptable(terms.price, offer->price, offer->tolerance_bps) ||
      terms.duration > offer->max_duration || terms.shard_bytes > offer->capacity_bytes) {
    co_return AppError::rule(ErrorCode::Conflict, std::string(kOrderDoesNotFit));
  }
  core::U128 slot_price = 0;
  // The builtin returns true when the product does not fit in 128 bits. The product becomes the
  // shard's collateral below: a per_check of 5 with 10 checks gives 50.
  if (__builtin_mul_overflow(terms.per_check, core::U128{terms.checks}, &slot_price)) {
    co_return AppError::invalid(std::string(kSlotPriceOverflows));
  }
  // The transfer may take as long as the renter waits for the match.
  std::chrono::milliseconds limit{0};
  // A limit set in the options replaces the chain's and saves the read of the period length.
  if (options_.transfer_limit) {
    limit = *options_.transfer_limit;
  } else {
    Result<std::uint64_t> period = co_await chain->period_len();
    VELNAR_CO_TRY(period);
    // A step of 0 counts as 1 here. The deadline is taken as seconds and converted to
    // milliseconds.
    limit = std::chrono::seconds(core::match_deadline(std::max<std::uint64_t>(terms.step, 1), *period));
  }

  // 11. Space.
  Result<storage::Reservation> reservation = co_await storage_->reserve(order_id, slot, len);
  VELNAR_CO_TRY(reservation);

  // 12. The bytes and the tree.
  TimedReader timed(body, options_.read_idle, std::chrono::steady_clock::now() + limit);
  Result<storage::ReceivedShard> received = co_await storage_->receive(*reservation, timed);
  if (!received) {
    // No record refers to whatever the failed receive left behind.
    Result<void> dropped = co_await storage_->drop_data(order_id, slot);
    (void)dropped;
    // A timeout is reported as a network error whatever receive made of it; other failures keep
    // their own error.
    if (timed.late()) {
      co_return AppError::network(std::string(kShardLate));
    }
    co_return tl::unexpected(std::move(received).error());
  }

  // 13. The fingerprint.
  if (received->root != fingerprint.root || received->leaf_count != fingerprint.leaf_count) {
    std::string reason(kFingerprintReason);
    Result<void> rejected = co_await storage_->reject(order_id, slot, std::move(reason));
    VELNAR_CO_TRY(rejected);
    log::warn(kOffersTarget, "mảnh nhận được không khớp dấu vân tay trên chuỗi",
              {{"order_id", order_id}, {"slot", slot}});
    co_return AppError::rule(ErrorCode::RootMismatch, std::string(kRootMismatch));
  }

  // 14-15. The record, then the space is accounted by it.
  storage::NewShard shard;
  shard.order_id = order_id;
  shard.slot = slot;
  shard.owner = address_text(terms.owner);
  shard.root = received->root;
  shard.leaf_count = received->leaf_count;
  shard.size = len;
  shard.path = received->path;
  shard.price = terms.price;
  shard.duration = terms.duration;
  shard.step = terms.step;
  shard.checks = terms.checks;
  shard.per_check = terms.per_check;
  shard.collateral = slot_price;
  Result<void> recorded = co_await storage_->record(std::move(shard));
  if (!recorded) {
    // The result of the drop is ignored, so the caller learns why recording failed.
    Result<void> dropped = co_await storage_->drop_data(order_id, slot);
    (void)dropped;
    co_return recorded;
  }
  // Released only once the record exists: earlier, the bytes would be covered by neither; if kept,
  // they would be counted twice.
  reservation->release();
  log::info(kOffersTarget, "mảnh khớp dấu vân tay, khoá thế chấp và khớp chỗ", {{"order_id", order_id}, {"slot", slot}});

  // 16-17. Match the recorded shard.
  Result<std::optional<storage::StoredShard>> stored = co_await storage_->get(order_id, slot);
  VELNAR_CO_TRY(stored);
  if (!*stored) {
    co_return AppError::storage(std::string(kRecordMissing));
  }
  storage::StoredShard record = std::move(**stored);
  Result<void> matched = co_await match_guarded(std::move(record));
  co_return matched;
}

// ---- Matching ----

bool OfferService::is_matching(std::uint64_t order_id, std::uint32_t slot) const {
  // An answer for this moment only. To keep others off the slot, take a guard with hold_matching.
  std::lock_guard lock(matching_->mutex);
  return matching_->slots.contains({order_id, slot});
}

std::optional<MatchingGuard> OfferService::hold_matching(std::uint64_t order_id, std::uint32_t slot) {
  return MatchingGuard::take(matching_, order_id, slot);
}

// Makes one attempt and, if it fails, lets the chain decide what becomes of the shard. A slot that
// is ours after all is marked matched; one that cannot be read, or whose transaction may still
// land, stays matching; otherwise the shard is rejected with the text of the error. The guard
// lives until the coroutine returns, so it covers this settling as well.
Task<Result<void>> OfferService::match_guarded(storage::StoredShard shard) {
  auto self = shared_from_this();
  // Copied first, because the shard is moved into do_match and both are needed afterwards.
  const std::uint64_t order_id = shard.order_id;
  const std::uint32_t slot = shard.slot;
  std::optional<MatchingGuard> guard = hold_matching(order_id, slot);
  if (!guard) {
    co_return AppError::rule(ErrorCode::Conflict, std::string(kAlreadyMatching));
  }
  Result<void> attempt = co_await do_match(std::move(shard));
  if (attempt) {
    co_return attempt;
  }
  // do_match can fail after its transaction went through, for instance when the slot read or the
  // marking that follows it fails.
  Result<std::optional<std::uint64_t>> mine = co_await matched_by_me(order_id, slot);
  if (mine && *mine) {
    // The failed attempt returned no transaction id, so the shard is marked without one. If that
    // works, the caller gets a success.
    Result<void> marked = co_await storage_->mark_matched(order_id, slot, std::string(), **mine);
    co_return marked;
  }
  log::warn(kOffersTarget, "khớp chỗ thất bại", {{"order_id", order_id}, {"slot", slot}, {"error", attempt.error()}});
  if (!mine) {
    // The slot could not be read: the shard stays matching for the upkeep.
    co_return attempt;
  }
  // A match transaction of ours may still land (a receipt wait that ran out
  // says nothing about a slow block): the shard stays matching, and the
  // upkeep settles it once the chain has decided. Rejecting now would leave
  // a late match with collateral locked and no data to prove.
  std::shared_ptr<const OfferChain> chain = chain_;
  std::string key = match_slot_key(order_id, slot);
  Result<bool> in_flight = co_await chain->may_still_land(std::move(key));
  // Doubt counts as in flight: when the question itself fails, the shard is kept too.
  if (!in_flight || *in_flight) {
    co_return attempt;
  }
  std::string reason = attempt.error().display();
  Result<void> rejected = co_await storage_->reject(order_id, slot, std::move(reason));
  if (!rejected) {
    co_return rejected;
  }
  co_return attempt;
}

// Secures the collateral, builds a proof for leaves chosen by the latest block, sends the match
// and then checks the slot. Success means that the chain names this provider and the record is
// marked. An error does not mean that nothing was sent, which is why match_guarded looks at the
// chain again.
Task<Result<void>> OfferService::do_match(storage::StoredShard shard) {
  auto self = shared_from_this();
  std::shared_ptr<const OfferChain> chain = chain_;
  Result<void> funded = co_await chain->ensure_collateral(shard.collateral);
  VELNAR_CO_TRY(funded);
  Result<LatestBlock> block = co_await chain->latest_block();
  VELNAR_CO_TRY(block);
  // The hash used here and the number in call.block come from one read, so the proven leaves and
  // the block named in the call belong together.
  std::vector<std::uint64_t> indices =
      core::first_proof_indices(block->hash, shard.order_id, shard.slot, shard.leaf_count);
  // Copied before the shard is moved into multiproof, as the later steps still need them.
  const std::uint64_t order_id = shard.order_id;
  const std::uint32_t slot = shard.slot;
  MatchCall call;
  call.order_id = order_id;
  call.slot = slot;
  call.collateral = shard.collateral;
  call.block = block->number;
  Result<storage::ShardProof> proof = co_await storage_->multiproof(std::move(shard), std::move(indices));
  VELNAR_CO_TRY(proof);
  for (const auto& leaf : proof->leaves) {
    call.leaves.push_back(leaf);
  }
  for (const auto& node : proof->proof) {
    call.proof.push_back(node);
  }
  // The key depends only on order and slot, so may_still_land and broadcast_may_land can ask about
  // this transaction without knowing its id.
  std::string key = match_slot_key(order_id, slot);
  Result<std::string> tx = co_await chain->match_slot(std::move(key), std::move(call));
  VELNAR_CO_TRY(tx);
  // A returned transaction id is not taken as proof of a match. The slot is read again, which also
  // gives the first period for the record.
  Result<std::optional<std::uint64_t>> mine = co_await matched_by_me(order_id, slot);
  VELNAR_CO_TRY(mine);
  if (!*mine) {
    co_return AppError::chain(std::string(kNotMine));
  }
  Result<void> marked = co_await storage_->mark_matched(order_id, slot, *tx, **mine);
  VELNAR_CO_TRY(marked);
  log::info(kOffersTarget, "đã khớp chỗ", {{"order_id", order_id}, {"slot", slot}, {"tx", *tx}});
  co_return Result<void>();
}

// Gives the slot's first period when it is matched to this provider, and none when it is absent,
// not matched or held by another. A failed read is an error and must not be taken for none: on
// none match_guarded may go on to reject the shard, on an error it keeps it.
Task<Result<std::optional<std::uint64_t>>> OfferService::matched_by_me(std::uint64_t order_id, std::uint32_t slot) {
  auto self = shared_from_this();
  VELNAR_CO_TRY_ASSIGN(core::Address me, chain_->me());
  Result<std::optional<ChainSlot>> read = co_await chain_->get_slot(order_id, slot);
  VELNAR_CO_TRY(read);
  if (*read && (*read)->status == SlotStatus::Matched && (*read)->provider == me) {
    co_return std::optional<std::uint64_t>((*read)->first_period);
  }
  co_return std::optional<std::uint64_t>();
}

// ---- Upkeep ----

Task<Result<void>> OfferService::refresh_endpoint() {
  auto self = shared_from_this();
  std::optional<std::string> current = endpoint();
  if (!current) {
    co_return Result<void>();
  }
  VELNAR_CO_TRY_ASSIGN(core::Address me, chain_->me());
  Result<ChainOffer> offer = co_await chain_->get_offer(me);
  VELNAR_CO_TRY(offer);
  if (!offer->active || offer->endpoint == *current) {
    co_return Result<void>();
  }
  log::info(kOffersTarget, "địa chỉ mạng đã đổi, đăng lại chào giá");
  const OfferInput input{offer->price, offer->capacity_bytes, offer->max_duration, offer->tolerance_bps,
                         offer->auto_match};
  Result<std::string> tx = co_await send_offer(input, std::move(*current));
  VELNAR_CO_TRY(tx);
  co_return Result<void>();
}

// Settles one shard by the state of its slot: open is tried again, matched to this provider is
// marked, and everything else ends in a rejection. A failed chain read returns early and leaves
// the shard matching for a later pass.
Task<Result<void>> OfferService::reconcile_one(storage::StoredShard shard) {
  const std::uint64_t order_id = shard.order_id;
  const std::uint32_t slot = shard.slot;
  Result<std::optional<ChainSlot>> read = co_await chain_->get_slot(order_id, slot);
  VELNAR_CO_TRY(read);
  // A slot the chain does not have becomes Unknown and so reaches the rejection at the end.
  const SlotStatus status = *read ? (*read)->status : SlotStatus::Unknown;
  if (status == SlotStatus::Open) {
    // An earlier match transaction that may still be mined would hold the
    // attempt in its receipt wait, and every shard after it, and the
    // endpoint refresh, with it: look again on a later pass.
    std::shared_ptr<const OfferChain> chain = chain_;
    std::string key = match_slot_key(order_id, slot);
    Result<bool> pending = co_await chain->broadcast_may_land(std::move(key));
    VELNAR_CO_TRY(pending);
    if (*pending) {
      co_return Result<void>();
    }
    Result<void> matched = co_await match_guarded(std::move(shard));
    co_return matched;
  }
  if (status == SlotStatus::Matched) {
    // Without our address the owner of the slot is unknown: try again later.
    VELNAR_CO_TRY_ASSIGN(core::Address me, chain_->me());
    // A slot matched to another provider falls through to the rejection below.
    if ((*read)->provider == me) {
      Result<void> marked = co_await storage_->mark_matched(order_id, slot, std::string(), (*read)->first_period);
      co_return marked;
    }
  }
  Result<void> rejected = co_await storage_->reject(order_id, slot, std::string(kSlotGone));
  co_return rejected;
}

// Makes one pass over the shards that were matching when it began. A shard that fails is logged
// and the pass goes on; only a failure to list them is returned.
Task<Result<void>> OfferService::reconcile() {
  auto self = shared_from_this();
  Result<std::vector<storage::StoredShard>> listed = co_await storage_->list_by_state(storage::ShardState::Matching);
  VELNAR_CO_TRY(listed);
  for (storage::StoredShard& shard : *listed) {
    const std::uint64_t order_id = shard.order_id;
    const std::uint32_t slot = shard.slot;
    // Leaves a running attempt alone. If one starts after this check, the guard in match_guarded
    // still keeps out a second.
    if (is_matching(order_id, slot)) {
      continue;
    }
    Result<void> step = co_await reconcile_one(std::move(shard));
    if (!step) {
      log::warn(kOffersTarget, "đối soát mảnh lỗi", {{"order_id", order_id}, {"slot", slot}, {"error", step.error()}});
    }
  }
  co_return Result<void>();
}

// ---- The upkeep loop ----

namespace {

// Reconcile unless the token fires first; false when cancelled.
Task<bool> reconcile_or_cancel(std::shared_ptr<OfferService> service, runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  // A pass cut short needs no undoing here, since shards still in the matching state are listed
  // again by the next one.
  auto winner = co_await (service->reconcile() || token.cancelled());
  if (winner.index() == 1) {
    co_return false;
  }
  Result<void> r = std::get<0>(std::move(winner));
  if (!r) {
    log::warn(kOffersTarget, "đối soát chào giá lỗi", {{"error", r.error()}});
  }
  co_return true;
}

}  // namespace

// Repeats four steps until the token is cancelled. Both times start at the present, so the first
// round already refreshes the endpoint, if one is known, and reconciles.
Task<void> run_offers(std::shared_ptr<OfferService> service, AddressFn address, runtime::CancelToken token) {
  using Clock = std::chrono::steady_clock;
  const OfferOptions options = service->options();
  Clock::time_point refresh_at = Clock::now();
  Clock::time_point reconcile_at = Clock::now();
  // The endpoint of the last successful refresh. A failure leaves it as it was, so the same
  // endpoint is tried again.
  std::optional<std::string> last_posted;
  // The reconcile race runs two coroutines side by side and cancels one from the other. The strand
  // keeps them from running at the same time when the executor has several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  while (!token.is_cancelled()) {
    // 1. The current address into the endpoint.
    if (address) {
      Result<std::optional<std::string>> addr = address();
      // An error or a missing address changes nothing, so the last accepted endpoint stays in use.
      if (addr && *addr) {
        Result<void> set = service->set_endpoint(**addr);
        if (!set) {
          log::warn(kOffersTarget, "địa chỉ mạng không hợp lệ", {{"error", set.error()}});
        }
      }
    }
    // 2. The posted endpoint.
    std::optional<std::string> current = service->endpoint();
    // A changed endpoint goes out in the same round. Only a failure moves refresh_at, and that
    // wait also holds for an endpoint that changes again in the meantime.
    if (current && current != last_posted && Clock::now() >= refresh_at) {
      Result<void> refreshed = co_await service->refresh_endpoint();
      if (refreshed) {
        last_posted = current;
      } else {
        log::warn(kOffersTarget, "chưa cập nhật được địa chỉ trong chào giá", {{"error", refreshed.error()}});
        refresh_at = Clock::now() + options.refresh_retry;
      }
    }
    // 3. Shards left matching.
    if (Clock::now() >= reconcile_at) {
      Task<bool> race = reconcile_or_cancel(service, token);
      const bool finished = co_await runtime::on_strand(strand, std::move(race));
      if (!finished) {
        co_return;
      }
      // Counted from the end of the pass, so a long one is still followed by the full interval.
      reconcile_at = Clock::now() + options.reconcile_every;
    }
    // 4. The pause.
    const bool slept = co_await runtime::sleep_or_cancel(options.upkeep_pause, token);
    if (!slept) {
      co_return;
    }
  }
}

}  // namespace velnar::node::offers
