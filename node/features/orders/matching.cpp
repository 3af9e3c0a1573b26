// The matching loop: order passes that pick hosts for free slots, send them
// their shards with bounded puts and follow the attempts on the chain index.
#include "node/features/orders/matching.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pricing.hpp"
#include "core/schedule.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/market_data/service.hpp"
#include "node/features/orders/service.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::orders {
namespace {

namespace asio = boost::asio;
using transport::Response;

constexpr std::string_view kTarget = "velnar_node::features::orders::matching";

// The cast to unsigned char is required, since std::tolower is undefined for negative values other
// than EOF. Addresses are folded this way before they enter an exclusion set or are looked up in
// one.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// An offer's price; text that is not a decimal amount is the largest price, so
// no order accepts it.
core::U128 asked_price(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text).value_or(core::kU128Max);
}

// A stored tolerance outside the u32 range counts as 0 instead of wrapping in the cast, where -1
// would become 4294967295.
std::uint32_t tolerance_of(std::int64_t bps) {
  return bps < 0 || bps > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(bps);
}

}  // namespace

// Base time plus a share for each started MiB, capped at the largest count instead of overflowing.
// With a base of 1000 ms and 200 ms per MiB, a shard of 2.5 MiB counts as 3 and gets 1600 ms.
std::chrono::milliseconds put_limit(const MatchOptions& options, std::uint64_t shard_bytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  // Rounded up through the remainder, because adding kMiB - 1 before the division could wrap for
  // sizes near the u64 limit.
  const std::uint64_t mib = shard_bytes / kMiB + (shard_bytes % kMiB != 0 ? 1 : 0);
  using Rep = std::chrono::milliseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep base = std::max<Rep>(options.put_base.count(), 0);
  const Rep per = std::max<Rep>(options.put_per_mib.count(), 0);
  Rep extra = 0;
  if (per != 0 && mib > static_cast<std::uint64_t>(kMax / per)) {
    extra = kMax;
  } else {
    extra = per * static_cast<Rep>(mib);
  }
  return std::chrono::milliseconds(extra > kMax - base ? kMax : base + extra);
}

std::int64_t match_window(std::int64_t step, std::uint64_t period_seconds) {
  const std::uint64_t s = step < 1 ? 1 : static_cast<std::uint64_t>(step);
  return static_cast<std::int64_t>(core::match_deadline(s, period_seconds));
}

// Walks the eligible offers in the order they come and gives each acceptable one the next free
// slot. A skipped offer uses up no slot: with free slots 2 and 5 and offers A (excluded), B and C,
// B gets 2 and C gets 5. Names in excluded must be lower-case, because the lookup folds only the
// offer's side.
std::vector<Pick> plan_assignments(std::span<const chain_sync::OfferRow> offers,
                                   std::span<const std::uint32_t> free_slots, const std::set<std::string>& excluded,
                                   core::U128 price, std::uint64_t shard_bytes, std::uint64_t duration) {
  std::vector<Pick> picks;
  auto slot = free_slots.begin();
  for (const auto& offer : market_data::eligible_offers(offers, shard_bytes, duration)) {
    if (slot == free_slots.end()) {
      break;
    }
    std::string provider = ascii_lower(offer.provider);
    if (excluded.contains(provider) ||
        !core::price_acceptable(price, asked_price(offer.price), tolerance_of(offer.tolerance_bps))) {
      continue;
    }
    picks.push_back(Pick{std::move(provider), offer.endpoint, *slot});
    ++slot;
  }
  return picks;
}

// ---- order passes ----

namespace {

using Sent = Result<Response>;

// One put, given up after `limit`: the time-out is a transport failure, and
// cancelling the put drops its connection.
Task<Sent> bounded_put(std::shared_ptr<ShardSender> sender, std::string peer, std::uint64_t order,
                       std::uint32_t slot, std::filesystem::path path, std::uint64_t len,
                       std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  Task<Sent> put = sender->put(std::move(peer), order, slot, std::move(path), len);
  Task<void> timer = runtime::sleep_for(limit);
  // The first to finish cancels the other, and the race returns once both have ended; index 1
  // means that the timer won.
  auto winner = co_await (std::move(put) || std::move(timer));
  if (winner.index() == 1) {
    co_return AppError::network("The host did not answer within " + std::to_string(limit.count()) + " ms.");
  }
  co_return std::get<0>(std::move(winner));
}

using PutOp = decltype(asio::co_spawn(std::declval<runtime::Executor>(), std::declval<Task<Sent>>(),
                                      asio::deferred));

// Runs every put at once and answers their results in the order given.
Task<std::vector<Sent>> send_all(std::vector<Task<Sent>> puts) {
  // The puts are spawned on the caller's executor, the strand that round sets up, so that they and
  // their cancellation stay on it. asio::deferred starts nothing yet: the group launches them in
  // async_wait.
  const runtime::Executor ex = co_await asio::this_coro::executor;
  std::vector<PutOp> ops;
  ops.reserve(puts.size());
  for (auto& put : puts) {
    ops.push_back(asio::co_spawn(ex, std::move(put), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // wait_for_all lets the other puts run on when one fails. The completion order in element 0 is
  // not used; exceptions and results are indexed like the puts, which round relies on to pair them
  // with its picks.
  auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::vector<std::exception_ptr>& thrown = std::get<1>(done);
  std::vector<Sent>& results = std::get<2>(done);
  std::vector<Sent> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (thrown[i]) {
      out.push_back(AppError::network("The send ended unexpectedly."));
    } else {
      out.push_back(std::move(results[i]));
    }
  }
  co_return out;
}

// The pass's sends unless `token` fires first: none then, and every send has
// been cancelled and has ended.
Task<std::optional<std::vector<Sent>>> sends_or_cancel(std::vector<Task<Sent>> puts, runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  Task<std::vector<Sent>> all = send_all(std::move(puts));
  auto winner = co_await (std::move(all) || token.cancelled());
  if (winner.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(winner));
}

// PROVIDER_UNAVAILABLE is a host too busy to take the shard now (its puts from
// this peer are all under way) or whose offer the index still shows: both pass.
bool passing_refusal(const std::optional<std::string>& err) {
  // A refusal without a code does not pass, so round records it as kRejected, like a code not
  // listed here.
  return err && (*err == "CHAIN" || *err == "LOCKED" || *err == "NETWORK" || *err == "NOT_READY" ||
                 *err == "PROVIDER_UNAVAILABLE");
}

// Caps at the largest time, so a very long window gives a deadline that never comes rather than
// one wrapped into the past.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

const chain_sync::SlotRow* slot_row(const std::vector<chain_sync::SlotRow>& slots, std::int64_t slot) {
  for (const auto& s : slots) {
    if (s.slot == slot) {
      return &s;
    }
  }
  return nullptr;
}

bool u32_slot(std::int64_t slot) { return slot >= 0 && slot <= std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

// Visits the orders one after another. An error in one round ends the sweep, and the orders after
// it wait for the next one; those without a staging folder have left the loop.
Task<Result<void>> OrdersService::tick(runtime::CancelToken token) const {
  VELNAR_CO_TRY_ASSIGN(std::vector<LocalFile> local, co_await repo::files(deps_.pool));
  for (const LocalFile& file : local) {
    if (token.is_cancelled()) {
      break;
    }
    if (!file.staging_dir) {
      continue;
    }
    VELNAR_CO_TRY(co_await round(file.order_id, token));
  }
  co_return Result<void>();
}

// One pass over an order: settle earlier attempts, find free slots, pick hosts, record each
// attempt as kSending, send, then record the outcomes. The assignment rows carry the state from
// one pass to the next.
Task<Result<void>> OrdersService::round(std::int64_t order_id, runtime::CancelToken token) const {
  VELNAR_CO_TRY_ASSIGN(std::optional<LocalFile> file, co_await repo::file(deps_.pool, order_id));
  if (!file || !file->staging_dir) {
    co_return Result<void>();
  }
  const std::filesystem::path staging(*file->staging_dir);
  const std::uint64_t id = non_negative(order_id);
  VELNAR_CO_TRY_ASSIGN(std::optional<chain_sync::OrderRow> order, co_await deps_.sync->order(id));
  if (!order) {
    co_return Result<void>();
  }
  VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::SlotRow> slots, co_await deps_.sync->slots(id));
  // An empty slot list must stop here: further down it would look like an order with no open slot,
  // and the staging folder would be removed.
  if (slots.empty()) {
    co_return Result<void>();
  }
  // One time serves the whole pass, so deadlines and retry times count from its start, not from
  // the end of the sends.
  const std::int64_t at = now();

  std::set<std::string> excluded;
  Result<std::string> me = co_await deps_.chain->my_address();
  if (me) {
    excluded.insert(ascii_lower(*me));
  }
  for (const auto& s : slots) {
    if (s.provider) {
      excluded.insert(ascii_lower(*s.provider));
    }
  }

  // The earlier attempts, brought up to date.
  VELNAR_CO_TRY_ASSIGN(std::vector<Assignment> attempts, co_await repo::assignments(deps_.pool, order_id));
  std::set<std::int64_t> busy;
  for (const Assignment& a : attempts) {
    // A host already tried stays excluded, whatever the outcome, except a kRetry host whose time
    // has come: with a deadline of 500 it is excluded at 499 and no longer at 500.
    if (!(a.state == kRetry && at >= a.deadline)) {
      excluded.insert(ascii_lower(a.provider));
    }
    if (a.state != kSent && a.state != kSending) {
      continue;
    }
    const chain_sync::SlotRow* s = slot_row(slots, a.slot);
    const bool confirmed = s != nullptr && s->status == 1 && s->provider && *s->provider == a.provider;
    // Confirmation takes precedence, so an attempt that the index shows as taken becomes kMatched
    // even when its deadline has passed.
    if (confirmed || at >= a.deadline) {
      const auto slot = static_cast<std::uint32_t>(a.slot);
      const std::string state(confirmed ? kMatched : kExpired);
      VELNAR_CO_TRY(co_await repo::set_state(deps_.pool, order_id, slot, a.provider, state));
    } else {
      // A live attempt reserves its slot until the deadline, which keeps a later pass from sending
      // the same shard to a second host meanwhile.
      busy.insert(a.slot);
    }
  }

  std::vector<std::uint32_t> free;
  // Kept apart from free: an open slot with a live attempt is not free, yet its shard may have to
  // be sent again, so the staging folder must stay.
  bool open = false;
  for (const auto& s : slots) {
    if (s.status != 0) {
      continue;
    }
    open = true;
    if (!busy.contains(s.slot) && u32_slot(s.slot)) {
      free.push_back(static_cast<std::uint32_t>(s.slot));
    }
  }
  if (!open) {
    // Nothing left to send: one removal attempt, whatever its outcome, and the
    // order leaves the loop.
    Result<void> removed = co_await remove_staging_once(staging, deps_.staging);
    (void)removed;
    co_return co_await repo::clear_staging(deps_.pool, order_id);
  }
  if (free.empty()) {
    co_return Result<void>();
  }

  VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::OfferRow> offers, co_await deps_.sync->active_offers());
  const core::U128 price = market_data::p(order->price);
  const std::uint64_t shard_bytes = non_negative(order->shard_bytes);
  const std::vector<Pick> picks =
      plan_assignments(offers, free, excluded, price, shard_bytes, non_negative(order->duration));
  VELNAR_CO_TRY_ASSIGN(std::uint64_t period, co_await deps_.chain->period_len());
  const std::int64_t deadline = plus(at, match_window(order->step, period));
  // The last exit before a new attempt is recorded: a pass cancelled by now leaves no kSending
  // row, and send_all gets at least one put.
  if (picks.empty() || token.is_cancelled()) {
    co_return Result<void>();
  }

  const std::chrono::milliseconds limit = put_limit(match_options_, shard_bytes);
  std::vector<Task<Sent>> puts;
  puts.reserve(picks.size());
  const std::string sending(kSending);
  for (const Pick& pick : picks) {
    // The row is written before its shard can leave, since a Task does not run until it is
    // awaited, which happens in the race below. If a write fails, the round returns with none of
    // the puts started.
    VELNAR_CO_TRY(co_await repo::upsert_assignment(deps_.pool, order_id, pick.slot, pick.provider, sending, at,
                                                   deadline));
    puts.push_back(bounded_put(deps_.net, pick.endpoint, id, pick.slot,
                               staging / upload::shard_file_name(pick.slot), shard_bytes, limit));
  }

  // Cancellation is not thread-safe in Asio: the race and its sends share a strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Task<std::optional<std::vector<Sent>>> race = sends_or_cancel(std::move(puts), token);
  std::optional<std::vector<Sent>> results = co_await runtime::on_strand(strand, std::move(race));
  // After a cancel the rows stay kSending. A later pass marks them kMatched once the index
  // confirms them, or kExpired at the deadline, and holds their slots busy until then.
  if (!results) {
    co_return Result<void>();
  }

  for (std::size_t i = 0; i < picks.size(); ++i) {
    const Pick& pick = picks[i];
    const Sent& sent = (*results)[i];
    bool retry = false;
    if (!sent) {
      log::info(kTarget, kSendFailedLog,
                {{"order_id", id}, {"slot", pick.slot}, {"provider", pick.provider}, {"error", sent.error()}});
      retry = true;
    } else if (!sent->ok) {
      const std::string err = sent->err.value_or("");
      log::info(kTarget, kRefusedLog,
                {{"order_id", id}, {"slot", pick.slot}, {"provider", pick.provider}, {"err", err}});
      retry = passing_refusal(sent->err);
    }
    if (retry) {
      const std::string state(kRetry);
      // For kRetry the deadline means the time from which the host may be picked again, not a
      // limit for confirmation. The slot itself is open to other hosts at the next pass, since a
      // kRetry attempt does not make it busy.
      const std::int64_t until = plus(at, kRetryAfterSeconds);
      VELNAR_CO_TRY(co_await repo::upsert_assignment(deps_.pool, order_id, pick.slot, pick.provider, state, at,
                                                     until));
    } else {
      // Only answered puts get here: an accepted one becomes kSent and waits for the index, a
      // refused one kRejected, which keeps the host excluded as long as the row stands.
      const std::string state(sent ? (sent->ok ? kSent : kRejected) : kRetry);
      VELNAR_CO_TRY(co_await repo::set_state(deps_.pool, order_id, pick.slot, pick.provider, state));
    }
  }
  co_return Result<void>();
}

Task<void> OrdersService::match_wakeup() const { co_await match_wake_.notified(); }

Task<Result<std::vector<OrderProgressOut>>> OrdersService::progress() const {
  std::vector<OrderProgressOut> out;
  Result<std::string> me = co_await deps_.chain->my_address();
  if (!me) {
    co_return out;
  }
  VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::OrderRow> orders, co_await deps_.sync->orders_by_owner(*me));
  for (const auto& order : orders) {
    VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::SlotRow> slots,
                         co_await deps_.sync->slots(non_negative(order.order_id)));
    VELNAR_CO_TRY_ASSIGN(std::vector<Assignment> attempts, co_await repo::assignments(deps_.pool, order.order_id));
    OrderProgressOut p;
    p.order_id = std::to_string(order.order_id);
    p.total_slots = non_negative(order.n);
    p.is_public = order.file_key.has_value();
    bool open = false;
    for (const auto& s : slots) {
      p.matched_slots += s.status == 1 ? 1 : 0;
      open = open || s.status == 0;
    }
    const bool live = std::any_of(attempts.begin(), attempts.end(),
                                  [](const Assignment& a) { return a.state == kSending || a.state == kSent; });
    // This test must come first: a fully matched order has no open slot either and would read as
    // failed. With 3 slots of status 1, 1 and 0, matched_slots is 2 and the stage is
    // sending_shards if an attempt is live, otherwise matching.
    if (p.total_slots > 0 && p.matched_slots == p.total_slots) {
      p.stage = "matched";
    } else if (!open) {
      p.stage = "failed";
    } else if (live) {
      p.stage = "sending_shards";
    } else {
      p.stage = "matching";
    }
    out.push_back(std::move(p));
  }
  co_return out;
}

// ---- the loop ----

namespace {

// The wait between sweeps; false when the token ended it.
Task<bool> next_sweep(std::shared_ptr<OrdersService> service, std::chrono::milliseconds interval,
                      runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  Task<void> woken = service->match_wakeup();
  Task<void> timer = runtime::sleep_for(interval);
  auto winner = co_await (token.cancelled() || std::move(woken) || std::move(timer));
  co_return winner.index() != 0 && !token.is_cancelled();
}

}  // namespace

// Sweeps first and waits afterwards, so the interval runs from the end of a sweep. A sweep that
// returns an error is logged and the loop goes on until the token is cancelled.
Task<void> run_matching(std::shared_ptr<OrdersService> service, std::chrono::milliseconds interval,
                        runtime::CancelToken token) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  while (!token.is_cancelled()) {
    Result<void> swept = co_await service->tick(token);
    if (!swept) {
      log::warn(kTarget, kSweepFailedLog, {{"error", swept.error()}});
    }
    if (token.is_cancelled()) {
      break;
    }
    Task<bool> wait = next_sweep(service, interval, token);
    const bool again = co_await runtime::on_strand(strand, std::move(wait));
    if (!again) {
      break;
    }
  }
}

}  // namespace velnar::node::orders
