/*
 * Lists the contracts this node hosts as JSON, joining each stored contract with what the chain
 * index knows of its slot. host_contract_list reads the timing, the clock, the contracts and the
 * chain record once, then passes each contract with its SlotHistory to contract_json. That
 * function works out the dates, misses and remaining collateral, and status picks the single word
 * shown from them.
 */
#include "node/api/views/host_contracts.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "core/schedule.hpp"
#include "node/api/views/common.hpp"
#include "node/api/views/host_misses.hpp"
#include "node/api/views/timing.hpp"
#include "node/app/node.hpp"
#include "node/features/proofs/service.hpp"

namespace velnar::node::api::views {
namespace {

// Terminated leaves the switch and counts as 2 misses, the number status takes as the end of a
// contract.
std::uint32_t miss_count(proofs::ContractHealth health) {
  switch (health) {
    case proofs::ContractHealth::Active:
      return 0;
    case proofs::ContractHealth::MissedOnce:
      return 1;
    case proofs::ContractHealth::Terminated:
      break;
  }
  return 2;
}

// The order of the tests decides. A withdrawal counts only once the contract has expired and then
// wins over misses; termination wins over plain expiry. A released shard with no misses is taken
// as withdrawn after expiry, where one still held would be "ended".
std::string status(const proofs::HostedContract& c, std::uint32_t misses, bool expired, bool withdrawn) {
  const bool released = c.state == "released";
  if ((withdrawn || c.status == "withdrawn") && expired) {
    return "withdrawn";
  }
  if (released && misses == 2) {
    return "terminated";
  }
  if (released && misses == 0 && expired) {
    return "withdrawn";
  }
  if (!released && misses == 2) {
    return "terminated";
  }
  if (c.status == "terminated") {
    return "terminated";
  }
  if (expired) {
    return "ended";
  }
  return misses == 1 ? "missed_once" : "active";
}

}  // namespace

nlohmann::json contract_json(const proofs::HostedContract& c, std::uint64_t genesis, std::uint64_t period_len,
                             std::uint64_t now, const SlotHistory& history) {
  const std::uint64_t first = c.first_period.value_or(0);
  // A step of 0 is read as 1, so the checks still span time.
  const std::uint64_t interval = std::max<std::uint64_t>(c.step, 1);
  const std::uint64_t end = core::add_saturating(first, core::mul_saturating(interval, c.checks));
  // Saturating, so that a far end never wraps into the past and shows a live
  // contract as ended.
  const std::uint64_t started_at = core::add_saturating(genesis, core::mul_saturating(first, period_len));
  // With genesis 1000, periods of 60, first period 10, step 2 and 5 checks, the end period is 20,
  // so the contract starts at 1600 and expires at 2200.
  const std::uint64_t expires_at = core::add_saturating(genesis, core::mul_saturating(end, period_len));
  // A released shard has no chain view: its slashes and withdrawal are the index's.
  const std::uint32_t misses = std::max(miss_count(c.health), history.misses);
  const std::string state = status(c, misses, now >= expires_at, history.withdrawn);
  std::string remaining = c.collateral;
  // Withdrawal or a second miss leaves nothing. Otherwise the slashed sum is taken off only when
  // the contract has no status of its own; with one, the collateral is shown as stored.
  if (history.withdrawn || misses >= 2) {
    remaining = "0";
  } else if (!c.status) {
    const U128 start = amount_text(c.collateral);
    // The comparison guards the unsigned subtraction: 100 less 30 gives 70, while 100 less 120
    // gives 0 instead of wrapping to a huge amount.
    remaining = core::u128_to_decimal(start > history.slashed ? start - history.slashed : 0);
  }
  nlohmann::json o = nlohmann::json::object();
  o["checks"] = c.checks;
  o["collateral"] = c.collateral;
  o["collateral_remaining"] = remaining;
  o["duration"] = c.duration;
  o["earned"] = c.earned;
  o["expires_at"] = expires_at;
  o["first_period"] = first;
  o["miss_count"] = misses;
  o["order_id"] = std::to_string(c.order_id);
  o["owner"] = c.owner;
  o["price"] = c.price;
  o["shard_bytes"] = c.size;
  o["slot"] = c.slot;
  o["speed_points"] = c.speed_points;
  o["speed_rank"] = nullptr;
  o["speed_reward"] = "0";
  o["started_at"] = started_at;
  o["status"] = state;
  o["step"] = c.step;
  // Follows the status word, so a contract that is terminated or already withdrawn does not offer
  // a withdrawal.
  o["withdrawable"] = state == "ended";
  return o;
}

Task<Result<std::vector<nlohmann::json>>> host_contract_list(std::shared_ptr<app::Node> node) {
  const std::optional<app::Host> host = co_await node->host();
  // A node without a host or proof service has no contracts, which is an empty list and not an
  // error.
  if (!host || host->services->proofs() == nullptr) {
    co_return std::vector<nlohmann::json>{};
  }
  const proofs::ProofService service = *host->services->proofs();
  const app::ChainTiming timing = co_await views::timing_or_neutral(node);
  // Read once, so the contracts in one answer are judged against the same moment.
  const std::uint64_t now = node->clock->now();
  VELNAR_CO_TRY_ASSIGN(const std::vector<proofs::HostedContract> contracts, co_await service.list_contracts());
  // A failed read here fails the whole list, so contracts are not shown with their slashes left
  // out.
  VELNAR_CO_TRY_ASSIGN(const HostChainRecord record, co_await host_chain_record(node));
  std::vector<nlohmann::json> out;
  out.reserve(contracts.size());
  for (const proofs::HostedContract& c : contracts) {
    const SlotHistory history{record.misses(c.order_id, c.slot), record.slashed(c.order_id, c.slot),
                              record.was_withdrawn(c.order_id, c.slot)};
    out.push_back(contract_json(c, timing.genesis, timing.period_len, now, history));
  }
  co_return out;
}

}  // namespace velnar::node::api::views
