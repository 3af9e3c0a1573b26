/*
 * Answers the market and account pages by reading the chain index, the market data service and a
 * few chain calls, then shaping the results as JSON. The wallet views first take the wallet's
 * address, then read its orders or events and sort them by the role the wallet plays in each,
 * because one read returns events where it is owner as well as those where it is provider. Order
 * amounts in both kpis and wallet_activity come from order_locked, the latter through
 * placed_amount. Index errors end a view, while some failed chain calls only change a value in the
 * answer.
 */
#include "node/api/views/market.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/pricing.hpp"
#include "node/api/views/renter_files.hpp"
#include "node/api/views/timing.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/market_data/service.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"

namespace velnar::node::api::views {

using nlohmann::json;

namespace {

// Limits each of the two event reads in kpis separately, so its totals cover at most this many
// rows per read.
constexpr std::int64_t kEventRows = 10'000;
constexpr std::int64_t kActivityRows = 200;
constexpr std::uint64_t kRetrievalFallback = 180;

// Reads an integer member without throwing. Absent, fractional and textual values give nullopt,
// which lets callers tell a missing value from a real 0.
std::optional<std::int64_t> int64_member(const json& d, const char* key) {
  if (!d.is_object()) {
    return std::nullopt;
  }
  const auto it = d.find(key);
  if (it == d.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // An unsigned value above 2^63 - 1 has no int64 form; 2^63 itself gives nullopt instead of
    // turning negative.
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::nullopt
               : std::optional<std::int64_t>(static_cast<std::int64_t>(v));
  }
  return it->get<std::int64_t>();
}

// Missing and negative values both become 0, so use int64_member where the difference matters.
std::int64_t non_negative_member(const json& d, const char* key) {
  const auto v = int64_member(d, key);
  return v && *v >= 0 ? *v : 0;
}

std::string text_member(const json& d, const char* key) {
  if (!d.is_object()) {
    return {};
  }
  const auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decimal text, because a JSON number here holds at most 64 bits as an integer and would lose
// digits of a larger amount.
json money(U128 v) { return core::u128_to_decimal(v); }

}  // namespace

bool is_testnet(std::uint64_t chain_id) { return chain_id == 421614 || chain_id == 412346; }

Task<Result<json>> order_book(NodePtr node) {
  VELNAR_CO_TRY_ASSIGN(std::string doc, co_await node->market->order_book_json());
  // parse throws on malformed text, so this relies on the service returning a valid document.
  co_return json::parse(doc);
}

// Adds up the wallet's figures in a fixed order: orders first, then the owner's events, then the
// host's payments and slots. The order matters for spent, since refunds are taken off a sum that
// must already hold every lock.
Task<Result<json>> kpis(NodePtr node) {
  const std::string wallet = me(*node);
  VELNAR_CO_TRY_ASSIGN(auto price, co_await node->market->market_price_with_source());
  auto block = co_await node->chain.block_number();

  // The wallet's orders: their slots and what they lock.
  std::uint64_t renter_contracts = 0;
  std::uint64_t active_files = 0;
  U128 spent = 0;
  std::string owner = wallet;
  VELNAR_CO_TRY_ASSIGN(auto orders, co_await node->chain_sync->orders_by_owner(std::move(owner)));
  for (const chain_sync::OrderRow& o : orders) {
    VELNAR_CO_TRY_ASSIGN(auto slots, co_await node->chain_sync->slots(non_negative(o.order_id)));
    bool live = false;
    for (const chain_sync::SlotRow& s : slots) {
      // Contracts count matched slots, while a file counts once if at least one slot is open or
      // matched. An order with one open and one matched slot adds 1 to each.
      renter_contracts += s.status == chain_sync::kSlotMatched ? 1 : 0;
      live = live || s.status == chain_sync::kSlotOpen || s.status == chain_sync::kSlotMatched;
    }
    active_files += live ? 1 : 0;
    // Spent is what the wallet committed: each order's whole lock, less the
    // refunds of cancels below.
    StepChecks given = std::make_pair(o.step, o.checks);
    // Runs for dead orders too: an order whose slots are all cancelled is no active file, but its
    // lock still enters spent until the refund is taken off. With 7 per check, 4 checks and 2
    // slots the lock is 56.
    auto lock = order_locked(node, o.n, given, o.price, o.per_check, o.shard_bytes, o.duration);
    spent = add_saturating(spent, co_await std::move(lock));
  }

  // Compensations received and refunds of cancels.
  U128 compensated = 0;
  {
    std::optional<std::string> any_name;
    std::optional<std::string> party = wallet;
    VELNAR_CO_TRY_ASSIGN(auto events, co_await node->chain_sync->events(std::move(any_name), std::move(party), 0,
                                                                        kEventRows));
    for (const chain_sync::EventRow& e : events) {
      // Events where the wallet is only the provider also come back from this read. A slash of the
      // wallet as host must not count as compensation.
      if (!e.owner || *e.owner != wallet) {
        continue;
      }
      if (e.name == "Slashed") {
        const json d = data(e);
        compensated = add_saturating(compensated, amount(d, "amount_to_owner"));
        compensated = add_saturating(compensated, amount(d, "refund_to_owner"));
      } else if (e.name == "OrderCancelled") {
        const U128 refund = amount(data(e), "refund");
        // The amounts are unsigned, so a plain subtraction would wrap. With 56 locked and refunds
        // of 50 and 10, spent goes to 6 and then to 0.
        spent = refund > spent ? 0 : spent - refund;
      }
    }
  }

  // Payments the wallet earned as a host. The read also returns the
  // payments of its own orders to their hosts (the wallet as owner), which
  // are not earnings.
  U128 earned = 0;
  U128 speed = 0;
  {
    std::optional<std::string> name = std::string("PaymentReleased");
    std::optional<std::string> party = wallet;
    VELNAR_CO_TRY_ASSIGN(auto payments, co_await node->chain_sync->events(std::move(name), std::move(party), 0,
                                                                          kEventRows));
    for (const chain_sync::EventRow& e : payments) {
      // The empty check keeps a node without a wallet from matching a row whose provider is empty
      // text.
      if (!e.provider || chain_sync::lower_ascii(*e.provider) != wallet || wallet.empty()) {
        continue;
      }
      const json d = data(e);
      const U128 paid = amount(d, "amount");
      earned = add_saturating(earned, paid);
      // Speed is a part of earned, not an addition to it: a payment of kind 1 enters both sums. A
      // missing kind compares unequal to 1 and counts as earned only.
      if (int64_member(d, "kind") == 1) {
        speed = add_saturating(speed, paid);
      }
    }
  }

  std::string provider = chain_sync::lower_ascii(wallet);
  VELNAR_CO_TRY_ASSIGN(auto hosted, co_await node->chain_sync->slots_of_provider(std::move(provider)));
  std::uint64_t provider_contracts = 0;
  for (const chain_sync::SlotRow& s : hosted) {
    provider_contracts += s.status == chain_sync::kSlotMatched ? 1 : 0;
  }

  json out = json::object();
  out["online"] = block.has_value();
  out["peers"] = node->net->peers_recent();
  // Null means no price is known, which a "0" would not show.
  out["market_price"] = price.price ? money(*price.price) : json(nullptr);
  out["market_price_source"] = std::string(price.source);
  out["active_contracts_renter"] = renter_contracts;
  out["active_files"] = active_files;
  out["active_contracts_provider"] = provider_contracts;
  out["total_spent"] = money(spent);
  out["total_compensated"] = money(compensated);
  out["total_earned"] = money(earned);
  out["total_speed_reward"] = money(speed);
  co_return out;
}

Task<Result<json>> network_params(NodePtr node) {
  VELNAR_CO_TRY_ASSIGN(const app::ChainTiming timing, co_await views::timing(node));
  chain::market::StepTiming query;
  // The retrieval values are taken from the timing of step 1. Other steps are not asked for.
  query.step = 1;
  auto step = co_await node->chain.market_view(query);
  const auto& chain = node->config.chain;
  json out = json::object();
  out["period_len"] = timing.period_len;
  out["window_len"] = timing.window_len;
  // Both values hang on the same call, so they are either both the chain's or both the fallback.
  out["retrieval_deadline"] = step ? step->retrieval_deadline : kRetrievalFallback;
  out["retrieval_cooldown"] = step ? step->retrieval_cooldown : kRetrievalFallback;
  out["retrieval_refund"] = "50000";
  out["zodi_address"] = wallet::address_text(chain.zodi);
  out["market_address"] = wallet::address_text(chain.market);
  out["testnet"] = is_testnet(chain.chain_id);
  // The market contract's own terms for hosts, which it has no getter for.
  out["first_miss_slash_bps"] = core::kFirstMissSlashBps;
  // In basis points, what is left of a payment after the reward pool's share; 9000 would be 90
  // percent.
  out["host_share_bps"] = core::kBasisPoints - core::kRewardPoolBps;
  co_return out;
}

// Merges two sources for the order's terms. The event wins where it has a value, the indexed order
// fills in duration, step and checks, and the per-check payment comes from the order alone.
Task<Result<U128>> placed_amount(NodePtr node, chain_sync::EventRow row, json data) {
  std::optional<chain_sync::OrderRow> order;
  if (row.order_id) {
    // An event without an order id, or one whose order is not indexed, leaves order empty, and the
    // terms below then rest on the event and zeros.
    VELNAR_CO_TRY_ASSIGN(order, co_await node->chain_sync->order(non_negative(*row.order_id)));
  }
  const std::optional<std::int64_t> duration = int64_member(data, "duration");
  const std::int64_t d = duration ? *duration : order ? order->duration : 0;
  std::string price = data.is_object() && data.contains("price") && data["price"].is_string()
                          ? data["price"].get<std::string>()
                          : std::string("0");
  const std::int64_t shard_bytes = non_negative_member(data, "shard_bytes");
  // No fallback to the order here: an event without n counts zero slots and so locks 0.
  const std::int64_t n = non_negative_member(data, "n");
  StepChecks given;
  const auto step = int64_member(data, "step");
  const auto checks = int64_member(data, "checks");
  // Step and checks are taken as a pair. If the event has just one of them, it is ignored and the
  // order's pair is used, so values from two sources never mix.
  if (step && checks) {
    given = std::make_pair(*step, *checks);
  } else if (order) {
    given = std::make_pair(order->step, order->checks);
  }
  std::string per_check = order ? order->per_check : std::string("0");
  auto lock = order_locked(node, n, given, std::move(price), std::move(per_check), shard_bytes, d);
  co_return co_await std::move(lock);
}

// Turns each event into at most one row, so the answer can hold fewer rows than were read.
Task<Result<json>> wallet_activity(NodePtr node) {
  const std::string wallet = me(*node);
  const std::string market = wallet::address_text(node->config.chain.market);
  const std::string zero = wallet::address_text(core::Address{});
  std::optional<std::string> any_name;
  std::optional<std::string> party = wallet;
  VELNAR_CO_TRY_ASSIGN(auto events, co_await node->chain_sync->events(std::move(any_name), std::move(party), 0,
                                                                      kActivityRows));
  json out = json::array();
  for (const chain_sync::EventRow& e : events) {
    const json d = data(e);
    std::string kind;
    U128 value = 0;
    json counterparty = nullptr;
    if (e.name == "Slashed") {
      // A slash that hit the wallet as host paid someone else, so it gives no row.
      if (!e.owner || *e.owner != wallet) {
        continue;
      }
      kind = "compensation";
      value = add_saturating(amount(d, "amount_to_owner"), amount(d, "refund_to_owner"));
    } else if (e.name == "Transfer") {
      const std::string from = text_member(d, "from");
      const std::string to = text_member(d, "to");
      // Movements to and from the market show up through its own events, such as SlotMatched and
      // PaymentReleased; a row here would list them twice.
      if (from == market || to == market) {
        continue;
      }
      // A transfer from the wallet to itself counts as received.
      const bool received = to == wallet;
      kind = received ? "received" : "sent";
      value = amount(d, "value");
      const std::string& other = received ? from : to;
      const bool is_text = d.is_object() && d.contains(received ? "from" : "to") && d[received ? "from" : "to"].is_string();
      // The zero address is no real party, as in a mint, so the counterparty stays null, as it
      // does when the address is missing.
      if (is_text && other != zero) {
        counterparty = other;
      }
    } else if (e.name == "SlotMatched") {
      kind = "collateral_locked";
      value = amount(d, "collateral");
    } else if (e.name == "OrderPlaced") {
      kind = "order_locked";
      auto placed = placed_amount(node, e, d);
      VELNAR_CO_TRY_ASSIGN(value, co_await std::move(placed));
    } else if (e.name == "OrderCancelled") {
      kind = "refund";
      value = amount(d, "refund");
    } else if (e.name == "PaymentReleased") {
      kind = "payment";
      value = amount(d, "amount");
    } else if (e.name == "CollateralWithdrawn") {
      kind = "collateral_returned";
      value = amount(d, "collateral");
    } else {
      // Other event names move no tokens shown here and are skipped.
      continue;
    }
    json row = json::object();
    row["tx_hash"] = e.tx_hash;
    row["kind"] = kind;
    row["token"] = "ZODI";
    row["amount"] = money(value);
    row["counterparty"] = std::move(counterparty);
    row["at"] = e.ts;
    out.push_back(std::move(row));
  }
  co_return out;
}

}  // namespace velnar::node::api::views
