/*
 * Finds proofs that hosts of the wallet's orders did not give in time and reports them to the
 * market. run_watch repeats tick, tick takes the pass lock and runs pass, and pass turns matched
 * slots into checks through closed_checks. A check is then looked up in memory, in the outbox
 * markers and in the market's due and proven answers, and is reported only if none of these
 * settles it. The marker is written after the report succeeds and outlives the process, while
 * handled_ starts empty in each new service.
 */
#include "node/features/slashing_watch/service.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/slashing_watch/watch_chain.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::slashing_watch {

namespace {

constexpr std::string_view kTarget = "slashing_watch";
constexpr std::string_view kKind = "report_missed_proof";
// Bounds the work per schedule: with checks 0 to 19 all closed, only 10 to 19 are returned.
constexpr std::size_t kLookBack = 10;

// An overflowing sum or product sticks at the maximum, so a huge closing time reads as far in the
// future instead of wrapping round to the past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
// Index rows carry signed numbers; a negative one becomes 0 here, since a plain cast would turn it
// into a huge unsigned value.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

std::vector<std::uint64_t> closed_checks(const core::Schedule& schedule, std::uint64_t now, std::uint64_t genesis,
                                         std::uint64_t period_len, std::uint64_t window) {
  if (now < genesis) {
    return {};
  }
  const std::uint64_t current = (now - genesis) / std::max<std::uint64_t>(period_len, 1);
  // Empty when no check has come up yet, as before the start or with a schedule of zero checks.
  std::optional<std::uint64_t> latest = schedule.latest(current);
  if (!latest) {
    return {};
  }
  // With genesis 0, periods of 300 s and a window of 600 s, check 124 closes at 124 * 300 + 600 =
  // 37800.
  const std::uint64_t closes = sat_add(sat_add(genesis, sat_mul(*latest, period_len)), window);
  std::uint64_t last = *latest;
  if (now < closes) {
    // The first comparison keeps the unsigned subtraction in the second from wrapping. If the open
    // check is the schedule's first, there is nothing earlier to return.
    if (*latest < schedule.interval || *latest - schedule.interval < schedule.start) {
      return {};
    }
    last = *latest - schedule.interval;
  }
  // The floor of 1 avoids a division by zero.
  const std::uint64_t interval = std::max<std::uint64_t>(schedule.interval, 1);
  const std::uint64_t n = std::min<std::uint64_t>((last - schedule.start) / interval + 1, kLookBack);
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (std::uint64_t i = n; i > 0; --i) {
    // Counting i down gives the oldest first: last 124, interval 12 and n 3 yield 100, 112, 124.
    out.push_back(last - (i - 1) * schedule.interval);
  }
  return out;
}

// Markers already stored are found by this exact text, so a changed format would send settled
// checks back to the market.
std::string missed_proof_key(const std::string& provider, std::uint64_t period, std::uint64_t step) {
  return "missed_proof:" + provider + ":" + std::to_string(period) + ":" + std::to_string(step);
}

SlashingWatchService::SlashingWatchService(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                           std::shared_ptr<const WatchChain> chain,
                                           std::shared_ptr<const clock::Clock> clock)
    : pool_(std::move(pool)), chain_sync_(std::move(chain_sync)), chain_(std::move(chain)), clock_(std::move(clock)) {}

Task<Result<std::uint64_t>> SlashingWatchService::tick() {
  // One pass at a time: two passes asking the market about one check before
  // either wrote its marker would both send the report, and the market
  // reverts the second at the renter's cost.
  Task<runtime::AsyncMutex::Guard> locking = pass_lock_.lock();
  // The guard lives in this coroutine's frame, so the lock is held until pass has finished, across
  // all its suspensions.
  runtime::AsyncMutex::Guard guard = co_await std::move(locking);
  Task<Result<std::uint64_t>> passing = pass();
  co_return co_await std::move(passing);
}

Task<Result<std::uint64_t>> SlashingWatchService::pass() {
  Result<std::string> owner = co_await chain_->my_address();
  VELNAR_CO_TRY(owner);
  Result<Timing> timing = co_await chain_->timing();
  VELNAR_CO_TRY(timing);
  // Read once, so every order in the pass is judged against the same moment.
  const std::uint64_t now = clock_->now();
  Result<std::vector<chain_sync::OrderRow>> orders = co_await chain_sync_->orders_by_owner(*owner);
  VELNAR_CO_TRY(orders);

  // The set merges equal checks from several slots or orders into one report, and its ordering
  // makes reports go out by provider, then period, then step.
  std::set<Check> candidates;
  for (const chain_sync::OrderRow& order : *orders) {
    const std::uint64_t step = std::max<std::uint64_t>(non_negative(order.step), 1);
    const std::uint64_t checks = non_negative(order.checks);
    const std::uint64_t window = core::proof_window(step, timing->period_len, timing->window);
    Result<std::vector<chain_sync::SlotRow>> slots =
        co_await chain_sync_->slots(non_negative(order.order_id));
    VELNAR_CO_TRY(slots);
    for (const chain_sync::SlotRow& slot : *slots) {
      // Both optionals are dereferenced below, so a slot lacking either must be skipped here.
      if (slot.status != chain_sync::kSlotMatched || !slot.provider || !slot.first_period) {
        continue;
      }
      const core::Schedule schedule{non_negative(*slot.first_period), step, checks};
      for (std::uint64_t period : closed_checks(schedule, now, timing->genesis, timing->period_len, window)) {
        candidates.emplace(*slot.provider, period, step);
      }
    }
  }

  std::uint64_t reported = 0;
  for (const Check& check : candidates) {
    if (handled_.contains(check)) {
      continue;
    }
    const auto& [provider, period, step] = check;
    std::string key = missed_proof_key(provider, period, step);
    Result<bool> marked = co_await outbox::is_confirmed(pool_, key);
    VELNAR_CO_TRY(marked);
    if (*marked) {
      handled_.insert(check);
      continue;
    }
    Result<std::uint64_t> due = co_await chain_->due_slots(*owner, provider, period, step);
    VELNAR_CO_TRY(due);
    // Zero due slots settles the check: it is remembered and not asked about again by this
    // service.
    if (*due == 0) {
      handled_.insert(check);
      continue;
    }
    Result<bool> proven = co_await chain_->proven(*owner, provider, period, step);
    VELNAR_CO_TRY(proven);
    if (*proven) {
      handled_.insert(check);
      continue;
    }
    Result<std::string> tx = co_await chain_->report_missed(*owner, provider, period, step);
    // The check stays out of handled_ and gets no marker, so the next pass asks again; the
    // remaining candidates still get their turn.
    if (!tx) {
      log::info(kTarget, "chưa kích hoạt được phạt",
                {{"provider", provider}, {"period", period}, {"step", step}, {"error", tx.error()}});
      continue;
    }
    // The clock is read again because reports may take time; the marker carries the time after
    // this report, capped to fit the signed column value.
    const std::uint64_t at = clock_->now();
    const std::int64_t stamp =
        at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(at);
    Result<bool> recorded = co_await outbox::record_confirmed(pool_, key, std::string(kKind), *tx, stamp);
    VELNAR_CO_TRY(recorded);
    log::info(kTarget, "đã kích hoạt phạt provider trượt bằng chứng",
              {{"provider", provider}, {"period", period}, {"step", step}});
    ++reported;
  }
  co_return reported;
}

std::shared_ptr<SlashingWatchService> build(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                            std::shared_ptr<const WatchChain> chain,
                                            std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<SlashingWatchService>(std::move(pool), std::move(chain_sync), std::move(chain),
                                                std::move(clock));
}

Task<void> run_watch(std::shared_ptr<SlashingWatchService> service, std::chrono::milliseconds interval,
                     runtime::CancelToken token) {
  for (;;) {
    // An exception from one pass is logged here and does not end the loop.
    try {
      Task<Result<std::uint64_t>> passing = service->tick();
      Result<std::uint64_t> reported = co_await std::move(passing);
      if (!reported) {
        log::debug(kTarget, "canh phạt lỗi", {{"error", reported.error()}});
      }
    } catch (const std::exception& e) {
      log::error(kTarget, "canh phạt gặp ngoại lệ", {{"error", std::string_view(e.what())}});
    }
    // The wait also follows a failed pass, so errors do not cause a tight retry loop. A false
    // answer means the token was cancelled; a pass already running is finished first.
    const bool slept = co_await runtime::sleep_or_cancel(interval, token);
    if (!slept) {
      break;
    }
  }
}

}  // namespace velnar::node::slashing_watch
