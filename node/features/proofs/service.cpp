/*
 * Joins the host's stored shards with chain slots, accepted proofs and receipts into a contract
 * list, and keeps caches keyed by order, check, slot or mark. All state lives in one Inner record
 * behind a shared_ptr, so copies of the service share it and a coroutine holds its own reference
 * across waits. The timing has its own once-cell, while the caches sit behind a plain mutex that
 * is not held over a co_await. list_contracts gets the current period through the timing first and
 * then handles the shards one after another; health and earnings are worked out by free functions
 * from their arguments alone.
 */
#include "node/features/proofs/service.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/pricing.hpp"
#include "core/schedule.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/runtime/async_mutex.hpp"

namespace velnar::node::proofs {
namespace {

// Bounds the slot loop of read_latest_first to indices 0 to 1023, however many slots the chain
// reports.
constexpr std::uint32_t kMaxSlotIndex = 1024;
// Counted in checks, not periods: contract_health multiplies it by the step, so a step of 4 gives
// a window of 40 periods.
constexpr std::uint64_t kMissWindowChecks = 10;

}  // namespace

// The pool, the ports and the clock are const after construction and are read without a lock; only
// the timing cell and the caches change later.
struct ProofService::Inner {
  Inner(db::Pool p, std::shared_ptr<const ShardSource> s, std::shared_ptr<const ReceiptSource> o,
        std::shared_ptr<const ProofChain> c, std::shared_ptr<const prover::Prover> pr,
        std::shared_ptr<const clock::Clock> cl)
      : pool(std::move(p)),
        storage(std::move(s)),
        offers(std::move(o)),
        chain(std::move(c)),
        prover(std::move(pr)),
        clock(std::move(cl)) {}

  const db::Pool pool;
  const std::shared_ptr<const ShardSource> storage;
  const std::shared_ptr<const ReceiptSource> offers;
  const std::shared_ptr<const ProofChain> chain;
  const std::shared_ptr<const prover::Prover> prover;
  const std::shared_ptr<const clock::Clock> clock;

  // The timing once-cell: `timing` is written once, before `timing_set` is
  // released; the permit makes racing first readers wait for one chain read.
  std::atomic<bool> timing_set{false};
  // Not atomic itself: read it only after an acquire load has seen timing_set true, and write it
  // only while holding the permit.
  Timing timing_value;
  // An awaited lock, because it is held across the chain read, where a std::mutex would block the
  // thread.
  runtime::AsyncMutex timing_permit;

  // Guards the containers below. Keep each hold free of co_await: a coroutine may resume on
  // another thread, and a std::mutex must be unlocked by the thread that locked it.
  mutable std::mutex caches;
  std::set<std::string> withdraw_attempts;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> settled_checks;
  std::map<std::uint64_t, OrderFirst> order_firsts;
  // Slots kept while another address holds them: the (provider, first
  // period) last logged for each, so the warning is given once per state.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::pair<core::Address, std::uint64_t>> kept_foreign;
};

ProofService::ProofService(db::Pool pool, std::shared_ptr<const ShardSource> storage,
                           std::shared_ptr<const ReceiptSource> offers, std::shared_ptr<const ProofChain> chain,
                           std::shared_ptr<const prover::Prover> prover, std::shared_ptr<const clock::Clock> clock)
    : inner_(std::make_shared<Inner>(std::move(pool), std::move(storage), std::move(offers), std::move(chain),
                                     std::move(prover), std::move(clock))) {}

ProofService build(db::Pool pool, std::shared_ptr<const ShardSource> storage,
                   std::shared_ptr<const ReceiptSource> offers, std::shared_ptr<const ProofChain> chain,
                   std::shared_ptr<const prover::Prover> prover, std::shared_ptr<const clock::Clock> clock) {
  return ProofService(std::move(pool), std::move(storage), std::move(offers), std::move(chain), std::move(prover),
                      std::move(clock));
}

Task<Result<Timing>> ProofService::timing() const {
  // The frame holds the record, so a copy of the service may go meanwhile.
  const std::shared_ptr<Inner> inner = inner_;
  // The fast path takes no lock; the acquire pairs with the release store below, so a reader that
  // sees true also sees the complete value.
  if (inner->timing_set.load(std::memory_order_acquire)) {
    co_return inner->timing_value;
  }
  auto permit = co_await inner->timing_permit.lock();
  // Looks again because an earlier holder of the permit may have filled the cell during the wait.
  // Without this, eight racing readers would make eight chain reads in turn.
  if (inner->timing_set.load(std::memory_order_acquire)) {
    co_return inner->timing_value;
  }
  Result<Timing> read = co_await inner->chain->timing();
  // Returning here leaves the flag false and gives up the permit, so the next waiter tries the
  // chain itself. Two failures and then a success cost three reads, and a fourth reader uses the
  // cell.
  if (!read) {
    co_return read;
  }
  // The value has to be written before the flag; the other way round, a reader on the fast path
  // could copy it half written.
  inner->timing_value = *read;
  inner->timing_set.store(true, std::memory_order_release);
  co_return read;
}

Task<std::optional<std::uint64_t>> ProofService::current_period() const {
  const std::shared_ptr<Inner> inner = inner_;
  const Result<Timing> t = co_await timing();
  if (!t) {
    co_return std::nullopt;
  }
  // The clock is read after the wait for the timing, so a slow chain read does not yield an old
  // period.
  co_return period_at(*t, inner->clock->now());
}

std::string_view slot_status_text(offers::SlotStatus status) {
  switch (status) {
    case offers::SlotStatus::Open:
      return "open";
    case offers::SlotStatus::Matched:
      return "matched";
    case offers::SlotStatus::Terminated:
      return "terminated";
    case offers::SlotStatus::Cancelled:
      return "cancelled";
    case offers::SlotStatus::Withdrawn:
      return "withdrawn";
    // Shares the final return with any value outside the enumerators; having no default label lets
    // a compiler warn when a new status is not handled.
    case offers::SlotStatus::Unknown:
      break;
  }
  return "unknown";
}

ContractHealth contract_health(const std::optional<ChainSlot>& view, std::optional<std::uint64_t> current,
                               std::uint64_t step, const std::optional<std::string>& error) {
  // Comes first, so a slot terminated on chain is reported as such even when its last miss is
  // recent.
  if (view && view->status == offers::SlotStatus::Terminated) {
    return ContractHealth::Terminated;
  }
  if (view && current) {
    const std::uint64_t m = view->last_miss_period;
    if (m != 0 && m != UINT64_MAX) {
      // A miss ahead of the current period counts as distance 0; plain subtraction would wrap to a
      // huge number and hide it.
      const std::uint64_t d = *current >= m ? *current - m : 0;
      // A product past 2^64 - 1 is larger than any distance.
      std::uint64_t limit = 0;
      // With step 10 the limit is 100 periods: at period 1000 a miss at 901 is 99 away and counts,
      // one at 900 is 100 away and does not.
      const bool huge = __builtin_mul_overflow(kMissWindowChecks, std::max<std::uint64_t>(step, 1), &limit);
      if (huge || d < limit) {
        return ContractHealth::MissedOnce;
      }
    }
  }
  // For a shard without a chain view, such as a released one, the stored reason is the only sign
  // of termination.
  if (error && *error == kReleaseTerminated) {
    return ContractHealth::Terminated;
  }
  return ContractHealth::Active;
}

core::U128 earned(core::U128 per_check, std::uint64_t accepted) {
  // The host's part is taken per check and only then multiplied, so rounding happens on each
  // payment: two checks of 19 give 2 * 18 = 36, while a tenth taken off 38 would leave 35.
  return core::u128_mul_saturating(core::U128{accepted}, core::host_payment(per_check));
}

Task<Result<std::vector<HostedContract>>> ProofService::list_contracts() const {
  const std::shared_ptr<Inner> inner = inner_;
  // Read once, so that all entries are judged against the same period. None is no error here: it
  // only leaves out the speed points and the miss rule.
  const std::optional<std::uint64_t> current = co_await current_period();
  VELNAR_CO_TRY_ASSIGN(const std::vector<HostedShard> shards, co_await inner->storage->list());
  std::vector<HostedContract> out;
  for (const HostedShard& shard : shards) {
    if (shard.state == "received" || shard.state == "rejected") {
      continue;
    }
    std::optional<ChainSlot> view;
    // A released shard is not looked up on chain, so its status stays empty and its collateral and
    // first period come from storage.
    if (shard.state == "matching" || shard.state == "matched") {
      Result<std::optional<ChainSlot>> read = co_await inner->chain->get_slot(shard.order_id, shard.slot);
      // A read error is dropped on purpose of the fallback: the view stays empty, just as for a
      // slot that does not exist, and stored values fill in.
      if (read) {
        view = std::move(*read);
      }
    }
    HostedContract c;
    c.order_id = shard.order_id;
    c.slot = shard.slot;
    c.owner = shard.owner;
    c.size = shard.size;
    c.state = shard.state;
    c.price = core::u128_to_decimal(shard.price);
    c.duration = shard.duration;
    c.step = shard.step;
    c.checks = shard.checks;
    c.error = shard.error;
    c.health = contract_health(view, current, shard.step, shard.error);
    // A first period of 0 on chain counts as not set, and the stored one is used.
    c.first_period = view && view->first_period != 0 ? std::optional<std::uint64_t>(view->first_period)
                                                     : shard.first_period;
    // A stored step of 0 works as 1 in the schedule, the count and the receipt lookups, while
    // c.step still shows the stored 0.
    const std::uint64_t s = std::max<std::uint64_t>(shard.step, 1);
    std::uint64_t accepted = 0;
    // A schedule that runs past the largest stored period has no stored
    // proofs to count; one odd order must not blank the whole list.
    const std::uint64_t end =
        c.first_period ? core::add_saturating(*c.first_period, core::mul_saturating(shard.checks, s)) : 0;
    // The end is exclusive: first 100 with 10 checks of step 10 gives 200, and 190 is the last
    // check counted. Beyond the signed range count_accepted would return an error and fail the
    // list. The sum saturates so that it cannot wrap back under this limit.
    if (c.first_period && end <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      const std::uint64_t f = *c.first_period;
      db::Pool pool = inner->pool;
      std::string owner = shard.owner;
      VELNAR_CO_TRY_ASSIGN(const std::int64_t count,
                           co_await repo::count_accepted(std::move(pool), std::move(owner), f, s, end));
      accepted = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    }
    c.earned = core::u128_to_decimal(earned(shard.per_check, accepted));
    if (c.first_period && current) {
      const std::uint64_t f = *c.first_period;
      const std::optional<std::uint64_t> latest = core::Schedule{f, s, shard.checks}.latest(*current);
      if (latest) {
        std::string owner = shard.owner;
        VELNAR_CO_TRY_ASSIGN(std::optional<BestReceipt> receipt,
                             co_await inner->offers->best_receipt(std::move(owner), *latest, s));
        // Falls back by one check at most. The first condition keeps the subtraction from wrapping
        // below 0, the second keeps it from going before the first check: with first and latest
        // both 1000, 990 is not asked for.
        if (!receipt && *latest >= s && *latest - s >= f) {
          std::string previous_owner = shard.owner;
          VELNAR_CO_TRY_ASSIGN(receipt,
                               co_await inner->offers->best_receipt(std::move(previous_owner), *latest - s, s));
        }
        c.speed_points = receipt ? receipt->points : 0;
      }
    }
    c.status = view ? std::optional<std::string>(slot_status_text(view->status)) : std::nullopt;
    c.collateral = core::u128_to_decimal(view ? view->collateral : shard.collateral);
    out.push_back(std::move(c));
  }
  co_return out;
}

Task<Result<std::vector<ProofRecord>>> ProofService::list_proofs(std::int64_t limit) const {
  db::Pool pool = this->pool();
  co_return co_await repo::list(std::move(pool), limit);
}

Task<Result<std::uint64_t>> ProofService::read_latest_first(std::uint64_t order_id, std::uint64_t own_first,
                                                            std::uint64_t period, std::uint32_t own_slot) const {
  const std::shared_ptr<Inner> inner = inner_;
  // Starting from the caller's own first period makes reading the own slot unnecessary.
  std::uint64_t latest = own_first;
  for (std::uint32_t i = 0; i < kMaxSlotIndex; ++i) {
    if (i == own_slot) {
      continue;
    }
    VELNAR_CO_TRY_ASSIGN(const std::optional<ChainSlot> slot, co_await inner->chain->get_slot(order_id, i));
    // The first absent index ends the order, so slots are taken to be numbered without gaps. With
    // own slot 1 and other slots 0 and 2, the reads are 0, 2 and 3.
    if (!slot) {
      break;
    }
    if (slot->status == offers::SlotStatus::Matched) {
      latest = std::max(latest, slot->first_period);
    }
  }
  {
    // Reached only when all reads succeeded, so a failure keeps the older entry. The entry is
    // replaced, not raised: a later reading may be lower once a slot is no longer matched.
    std::lock_guard lock(inner->caches);
    inner->order_firsts[order_id] = OrderFirst{period, latest};
  }
  co_return latest;
}

// Returns a copy, since another task may replace the entry as soon as the lock is released.
std::optional<OrderFirst> ProofService::order_first(std::uint64_t order_id) const {
  std::lock_guard lock(inner_->caches);
  const auto it = inner_->order_firsts.find(order_id);
  return it == inner_->order_firsts.end() ? std::nullopt : std::optional<OrderFirst>(it->second);
}

bool ProofService::mark_withdraw_attempt(const std::string& mark) const {
  std::lock_guard lock(inner_->caches);
  // Testing and marking are one insert under one lock, so of two tasks racing with the same mark
  // only one gets true.
  return inner_->withdraw_attempts.insert(mark).second;
}

std::optional<std::uint64_t> ProofService::settled_check(std::uint64_t order_id, std::uint64_t check) const {
  std::lock_guard lock(inner_->caches);
  const auto it = inner_->settled_checks.find({order_id, check});
  return it == inner_->settled_checks.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

void ProofService::set_settled_check(std::uint64_t order_id, std::uint64_t check, std::uint64_t first) const {
  std::lock_guard lock(inner_->caches);
  inner_->settled_checks[{order_id, check}] = first;
}

bool ProofService::note_kept_foreign(std::uint64_t order_id, std::uint32_t slot, const core::Address& provider,
                                     std::uint64_t first_period) const {
  std::lock_guard lock(inner_->caches);
  const std::pair<core::Address, std::uint64_t> seen{provider, first_period};
  // try_emplace leaves an existing entry as it was, which the comparison with the earlier provider
  // and period below depends on.
  auto [it, inserted] = inner_->kept_foreign.try_emplace({order_id, slot}, seen);
  if (inserted) {
    return true;
  }
  if (it->second == seen) {
    return false;
  }
  it->second = seen;
  return true;
}

void ProofService::forget_kept_foreign(std::uint64_t order_id, std::uint32_t slot) const {
  std::lock_guard lock(inner_->caches);
  // Erasing a slot that has no note does nothing, so callers need not check first.
  inner_->kept_foreign.erase({order_id, slot});
}

// These accessors return references into the shared record; they stay valid only while some copy
// of the service, or another holder of the record, is alive.
const db::Pool& ProofService::pool() const { return inner_->pool; }
const std::shared_ptr<const ProofChain>& ProofService::chain() const { return inner_->chain; }
const std::shared_ptr<const prover::Prover>& ProofService::prover() const { return inner_->prover; }
const std::shared_ptr<const clock::Clock>& ProofService::clock() const { return inner_->clock; }
const std::shared_ptr<const ShardSource>& ProofService::storage() const { return inner_->storage; }
const std::shared_ptr<const ReceiptSource>& ProofService::offers() const { return inner_->offers; }

}  // namespace velnar::node::proofs
