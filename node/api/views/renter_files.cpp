/*
 * Builds the renter's file list from the chain index and the orders service, and works out what an
 * order locks, what it has paid and what a cancel returns. renter_files reads the wallet's events
 * once and folds the refunds by order, then reads slots, order and payments for each file that
 * passes the search and derives expiry and status from them. order_locked is the one lock formula:
 * the list asks it for all slots of an order, cancel_refund for a single slot. Nothing is kept
 * between calls, and a failed index or orders read ends the call, while a failed timing read does
 * not.
 */
#include "node/api/views/renter_files.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pricing.hpp"
#include "node/api/views/timing.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/orders/service.hpp"

namespace velnar::node::api::views {

using nlohmann::json;

namespace {

constexpr std::int64_t kEventRows = 10'000;

// Applies to one order's payments, since order_paid is called once for each listed file.
constexpr std::int64_t kPaymentRows = 100'000;

// The wallet's refunds summed per order, from the one list the view reads.
// Payments are read per order: their rows name the host, not the owner.
std::unordered_map<std::int64_t, U128> refunds_by_order(const std::vector<chain_sync::EventRow>& events) {
  // Keyed by the signed order id as the event row holds it, so the lookup must use the file's own
  // id and not the clamped one used for index reads.
  std::unordered_map<std::int64_t, U128> out;
  for (const chain_sync::EventRow& e : events) {
    if (!e.order_id) {
      continue;
    }
    // Only these names bring money back to the owner; other events are dropped before their data
    // is parsed.
    const bool refund = e.name == "OrderCancelled" || e.name == "RetrievalOpened";
    const bool slashed = e.name == "Slashed";
    if (!refund && !slashed) {
      continue;
    }
    const json d = data(e);
    // The first event of an order creates its entry at zero, and later ones add to it.
    U128& refunded = out[*e.order_id];
    if (refund) {
      refunded = add_saturating(refunded, amount(d, "refund"));
    } else {
      // A slash can return two separate amounts, and both belong to the refund: 5 and 6 add 11.
      refunded = add_saturating(refunded, amount(d, "amount_to_owner"));
      refunded = add_saturating(refunded, amount(d, "refund_to_owner"));
    }
  }
  return out;
}

// The earliest end time of the matched or withdrawn slots with a set first
// period; all arithmetic saturates, so a far end never wraps to an early one.
std::optional<std::uint64_t> expires_at(const std::vector<chain_sync::SlotRow>& slots, std::uint64_t step,
                                        std::uint64_t checks, const app::ChainTiming& timing) {
  std::optional<std::uint64_t> earliest;
  for (const chain_sync::SlotRow& s : slots) {
    const std::optional<std::uint64_t> first = set_period(s.first_period);
    if ((s.status != chain_sync::kSlotMatched && s.status != chain_sync::kSlotWithdrawn) || !first) {
      continue;
    }
    // With first period 2, 4 checks and step 2 the slot ends at period 10; genesis 1000 and period
    // length 100 make that time 2000.
    const std::uint64_t end = core::add_saturating(*first, core::mul_saturating(checks, step));
    const std::uint64_t at = core::add_saturating(timing.genesis, core::mul_saturating(end, timing.period_len));
    if (!earliest || at < *earliest) {
      earliest = at;
    }
  }
  return earliest;
}

// A matched slot is at risk while its latest miss is newer than its latest proof, or when it has a
// miss and no proof. A proof in the same period as the miss clears it, hence the strict
// comparison.
bool at_risk(const std::vector<chain_sync::SlotRow>& slots) {
  return std::any_of(slots.begin(), slots.end(), [](const chain_sync::SlotRow& s) {
    const auto miss = set_period(s.last_miss_period);
    const auto proof = set_period(s.last_proof_period);
    return s.status == chain_sync::kSlotMatched && miss && (!proof || *proof < *miss);
  });
}

// Expiry is tested first and outranks the order's own state; the moment of expiry itself already
// counts as expired. Any state not named here is shown as matching.
std::string display_status(const std::string& base, const std::vector<chain_sync::SlotRow>& slots,
                           std::optional<std::uint64_t> expiry, std::uint64_t now) {
  if (expiry && now >= *expiry) {
    return "expired";
  }
  if (base == "stored") {
    return at_risk(slots) ? "at_risk" : "stored";
  }
  if (base == "degraded") {
    return "at_risk";
  }
  if (base == "expired" || base == "cancelled") {
    return base;
  }
  return "matching";
}

// Whether the offers that match by themselves are all too full for a shard;
// without any such offer the order waits for offers, not for room.
bool no_room_for(const std::vector<chain_sync::OfferRow>& offers, std::int64_t shard_bytes) {
  bool matching = false;
  for (const chain_sync::OfferRow& o : offers) {
    if (!o.active || !o.auto_match) {
      continue;
    }
    // One offer with room for a single shard settles the answer, and an exact fit is enough.
    if (chain_sync::free_bytes(o) >= shard_bytes) {
      return false;
    }
    matching = true;
  }
  return matching;
}

// Drops every trailing slash first, so a base ending in "///" still gives one slash before
// "public".
std::string public_url(std::string_view web_url, std::int64_t order_id) {
  while (!web_url.empty() && web_url.back() == '/') {
    web_url.remove_suffix(1);
  }
  return std::string(web_url) + "/public/" + std::to_string(order_id);
}

}  // namespace

// The texts are taken by value because the coroutine still needs them after it has waited for the
// timing. Per-check 7, 4 checks and 3 slots lock 84.
Task<U128> order_locked(NodePtr node, std::int64_t slots, StepChecks step_checks, std::string price,
                        std::string per_check, std::int64_t shard_bytes, std::int64_t duration) {
  const auto timing = co_await views::timing(node);
  const std::uint64_t period = timing ? timing->period_len : 1;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  if (step_checks) {
    // A stored step below 1 is raised to 1, and a negative count of checks becomes 0, which locks
    // nothing.
    step = std::max<std::uint64_t>(non_negative(step_checks->first), 1);
    checks = non_negative(step_checks->second);
  } else {
    const std::uint64_t d = non_negative(duration);
    step = core::check_step(d, period);
    checks = core::check_count(d, step);
  }
  U128 payment = amount_text(per_check);
  // Zero stands both for a text of "0" and for one that does not read, so either leads to the
  // price. If that computation has no result, the lock is 0.
  if (payment == 0) {
    payment = core::per_period_payment(amount_text(price), non_negative(shard_bytes), core::mul_saturating(step, period))
                  .value_or(0);
  }
  co_return core::u128_mul_saturating(core::u128_mul_saturating(payment, checks), non_negative(slots));
}

// An event whose data or amount cannot be read adds 0 and does not fail the sum.
Task<Result<U128>> order_paid(NodePtr node, std::uint64_t order_id) {
  std::string name = "PaymentReleased";
  VELNAR_CO_TRY_ASSIGN(auto payments,
                       co_await node->chain_sync->order_events(std::move(name), order_id, kPaymentRows));
  U128 paid = 0;
  for (const chain_sync::EventRow& e : payments) {
    paid = add_saturating(paid, amount(data(e), "amount"));
  }
  co_return paid;
}

Task<Result<json>> renter_files(NodePtr node, std::optional<std::string> search) {
  // 1-2. Timing (neutral on failure), time and wallet.
  const app::ChainTiming timing = co_await timing_or_neutral(node);
  const auto at = static_cast<std::uint64_t>(now(*node));
  std::optional<std::string> party = me(*node);

  // 3. The wallet's events, once.
  std::optional<std::string> any_name;
  // No name filter is given, because the refunds come from three kinds of event and
  // refunds_by_order picks them out.
  VELNAR_CO_TRY_ASSIGN(auto events, co_await node->chain_sync->events(std::move(any_name), std::move(party), 0,
                                                                      kEventRows));
  const auto refunds = refunds_by_order(events);

  json out = json::array();
  const std::shared_ptr<orders::OrdersService> orders = node->orders();
  // Without the orders service the answer is an empty array, not an error.
  if (!orders) {
    co_return out;
  }
  // 4-5. Pending uploads (filtered by the service), then the files.
  std::optional<std::string> pending_search = search;
  // The service gets a copy, as the search text is needed again below to filter the files.
  VELNAR_CO_TRY_ASSIGN(auto pending, co_await orders->list_pending_uploads(std::move(pending_search)));
  for (const orders::PendingUploadOut& p : pending) {
    out.push_back(p);
  }
  VELNAR_CO_TRY_ASSIGN(auto files, co_await orders->list_files());
  // Read once before the loop, so all files are judged against the same offers.
  VELNAR_CO_TRY_ASSIGN(const auto offers, co_await node->chain_sync->active_offers());

  // 6. Each kept file's slots and order, in list order.
  const std::string needle = search ? orders::unicode_lower(*search) : std::string();
  for (const orders::FileOut& f : files) {
    if (!needle.empty() && orders::unicode_lower(f.name).find(needle) == std::string::npos) {
      continue;
    }
    // A negative id becomes 0 for the index reads, while the output and the refund lookup keep the
    // original id.
    const std::uint64_t id = non_negative(f.order_id);
    VELNAR_CO_TRY_ASSIGN(auto slots, co_await node->chain_sync->slots(id));
    VELNAR_CO_TRY_ASSIGN(auto order, co_await node->chain_sync->order(id));

    // An order missing from this read gets step 1 and no checks, and its lock stays 0.
    const std::uint64_t step = order ? std::max<std::uint64_t>(non_negative(order->step), 1) : 1;
    const std::uint64_t checks = order ? non_negative(order->checks) : 0;
    U128 locked = 0;
    if (order) {
      StepChecks given = std::make_pair(order->step, order->checks);
      auto lock = order_locked(node, f.total_slots, given, order->price, order->per_check, order->shard_bytes,
                               order->duration);
      locked = co_await std::move(lock);
    }
    const std::optional<std::uint64_t> expiry = expires_at(slots, step, checks, timing);
    const auto found = refunds.find(f.order_id);
    const U128 refunded = found == refunds.end() ? 0 : found->second;
    VELNAR_CO_TRY_ASSIGN(const U128 paid, co_await order_paid(node, id));

    json o = json::object();
    o["order_id"] = std::to_string(f.order_id);
    o["name"] = f.name;
    o["size_bytes"] = f.size_bytes;
    o["created_at"] = f.created_at;
    o["expires_at"] = expiry ? json(*expiry) : json(nullptr);
    o["price"] = f.price;
    o["duration"] = f.duration;
    o["step"] = step;
    o["checks"] = checks;
    o["k"] = f.k;
    o["total_slots"] = f.total_slots;
    o["matched_slots"] = f.matched_slots;
    o["open_slots"] = f.open_slots;
    // The 128-bit amounts go out as decimal text, since the library's JSON integers hold only 64
    // bits.
    o["paid"] = core::u128_to_decimal(paid);
    o["refunded"] = core::u128_to_decimal(refunded);
    o["locked"] = core::u128_to_decimal(locked);
    // Only a status of matching is refined below; an expired, cancelled or at-risk order keeps its
    // own.
    std::string status = display_status(f.state, slots, expiry, at);
    // Open slots that no offer has room for wait for capacity, not for a match.
    if (status == "matching" && f.open_slots > 0 && order && no_room_for(offers, order->shard_bytes)) {
      status = "waiting_capacity";
    }
    o["status"] = std::move(status);
    o["is_public"] = f.is_public;
    o["public_url"] = f.is_public ? json(public_url(node->config.web_url, f.order_id)) : json(nullptr);
    out.push_back(std::move(o));
  }
  co_return out;
}

// The lock is worked out for one slot and then multiplied: 7 per check over 4 checks is 28, so 2
// open slots return "56".
Task<Result<std::string>> cancel_refund(NodePtr node, std::uint64_t order_id, std::uint64_t open) {
  VELNAR_CO_TRY_ASSIGN(auto order, co_await node->chain_sync->order(order_id));
  if (!order) {
    co_return AppError::not_found("Order not found.");
  }
  StepChecks given = std::make_pair(order->step, order->checks);
  auto lock = order_locked(node, 1, given, order->price, order->per_check, order->shard_bytes, order->duration);
  const U128 per_slot = co_await std::move(lock);
  co_return core::u128_to_decimal(core::u128_mul_saturating(per_slot, open));
}

}  // namespace velnar::node::api::views
