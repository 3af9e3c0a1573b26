#include "node/api/views/proof_alerts.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/pricing.hpp"
#include "node/api/views/host_misses.hpp"
#include "node/api/views/timing.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/proofs/service.hpp"

namespace velnar::node::api::views {
namespace {

// A miss stays an alert for this many checks of its schedule, as a failure does.
constexpr std::uint64_t kMissedChecks = 10;

std::string short_owner(const std::string& owner) {
  return owner.size() > 6 ? "0x…" + owner.substr(owner.size() - 4) : owner;
}

std::string miss_message(const HostSlash& s) {
  const std::string who = "The proof for owner " + short_owner(s.owner) + " was not submitted in its window";
  if (s.miss_number >= 2) {
    return who + " again. The rest of that contract’s collateral went to the owner and the contract ended.";
  }
  return who + ". " + std::to_string(core::kFirstMissSlashBps / 100) +
         "% of that contract’s collateral went to the owner. One more miss within the next " +
         std::to_string(kMissedChecks) + " checks ends the contract.";
}

// The checks the market counted as missed, within ten checks of now, as alerts.
Task<Result<std::vector<proofs::Alert>>> chain_misses(NodePtr node, HostChainRecord record) {
  const Result<app::ChainTiming> timing = co_await views::timing(node);
  const std::uint64_t at = non_negative(now(*node));
  std::optional<std::uint64_t> current;
  if (timing && at >= timing->genesis) {
    current = (at - timing->genesis) / std::max<std::uint64_t>(timing->period_len, 1);
  }
  std::map<std::uint64_t, std::uint64_t> steps;
  std::vector<proofs::Alert> out;
  // Oldest first, so that a second miss follows the first.
  for (auto it = record.slashes.rbegin(); it != record.slashes.rend(); ++it) {
    const HostSlash& s = *it;
    if (s.retrieval) {
      continue;
    }
    if (!steps.contains(s.order_id)) {
      VELNAR_CO_TRY_ASSIGN(const std::optional<chain_sync::OrderRow> order,
                           co_await node->chain_sync->order(s.order_id));
      steps[s.order_id] = order ? non_negative(order->step) : 0;
    }
    const std::uint64_t step = steps[s.order_id];
    const std::uint64_t age = current && *current > s.period ? *current - s.period : 0;
    if (s.miss_number < 2 && current && age >= core::mul_saturating(kMissedChecks, std::max<std::uint64_t>(step, 1))) {
      continue;
    }
    proofs::Alert a;
    a.kind = s.miss_number >= 2 ? proofs::AlertKind::Slashed : proofs::AlertKind::ProofMissed;
    if (s.miss_number >= 2) {
      a.order_id = s.order_id;
    } else {
      a.period = s.period;
    }
    a.step = step;
    a.owner = s.owner;
    a.message = miss_message(s);
    a.at = s.at;
    out.push_back(std::move(a));
  }
  co_return out;
}

// The entries with the chain's misses merged in: a miss takes the place of the
// entry with its identifier (a failed proof or a terminated contract) and of
// the late risk of its check, which the market already settled.
std::vector<AlertEntry> merged(std::vector<AlertEntry> entries, const std::vector<proofs::Alert>& misses) {
  for (const proofs::Alert& m : misses) {
    AlertEntry entry = alert_entry(m);
    std::erase_if(entries, [&](const AlertEntry& e) {
      const nlohmann::json& o = e.second;
      return e.first == entry.first ||
             (o.at("kind") == "proof_late_risk" && m.period && o.at("owner") == entry.second.at("owner") &&
              o.at("period") == *m.period && o.at("step") == entry.second.at("step"));
    });
    // Failed proofs and misses first, then terminated contracts, then late risks.
    const auto before = std::find_if(entries.begin(), entries.end(), [&](const AlertEntry& e) {
      return m.kind == proofs::AlertKind::ProofMissed ? e.second.at("kind") != "proof_missed"
                                                      : e.second.at("kind") == "proof_late_risk";
    });
    entries.insert(before, std::move(entry));
  }
  return entries;
}

// The entries with each identifier once, where it first comes: the slots of
// one order terminated together give one alert.
std::vector<AlertEntry> once_each(std::vector<AlertEntry> entries) {
  std::set<std::string> seen;
  std::erase_if(entries, [&seen](const AlertEntry& e) { return !seen.insert(e.first).second; });
  return entries;
}

}  // namespace

AlertEntry alert_entry(const proofs::Alert& alert) {
  const std::string owner = alert.owner.value_or("");
  const std::uint64_t period = alert.period.value_or(0);
  const std::uint64_t step = alert.step.value_or(0);
  const std::string_view kind = proofs::alert_kind_text(alert.kind);
  std::string id(kind);
  if (alert.kind == proofs::AlertKind::Slashed) {
    id += ":" + std::to_string(alert.order_id.value_or(0)) + ":" + owner;
  } else {
    id += ":" + owner + ":" + std::to_string(period) + ":" + std::to_string(step);
  }
  nlohmann::json o = nlohmann::json::object();
  o["id"] = id;
  o["kind"] = kind;
  o["severity"] = alert.kind == proofs::AlertKind::ProofLateRisk ? "warning" : "critical";
  o["period"] = period;
  o["step"] = step;
  o["owner"] = alert.owner ? nlohmann::json(*alert.owner) : nlohmann::json(nullptr);
  o["order_id"] = alert.order_id ? nlohmann::json(std::to_string(*alert.order_id)) : nlohmann::json(nullptr);
  o["message"] = alert.message;
  o["at"] = alert.at;
  o["deadline"] = alert.deadline ? nlohmann::json(*alert.deadline) : nlohmann::json(nullptr);
  return {std::move(id), std::move(o)};
}

namespace {

// The alerts over `given`, or over the record read here when none is given
// (only once hosting is known to run).
Task<Result<std::vector<AlertEntry>>> alerts_over(NodePtr node, std::optional<HostChainRecord> given) {
  const std::optional<app::Host> host = co_await node->host();
  if (!host || host->services->proofs() == nullptr) {
    co_return std::vector<AlertEntry>{};
  }
  // A handle of our own: the bundle may be replaced while we wait.
  const proofs::ProofService service = *host->services->proofs();
  VELNAR_CO_TRY_ASSIGN(const std::vector<proofs::Alert> alerts, co_await service.alerts());
  std::vector<AlertEntry> out;
  out.reserve(alerts.size());
  for (const proofs::Alert& a : alerts) {
    out.push_back(alert_entry(a));
  }
  if (!given) {
    VELNAR_CO_TRY_ASSIGN(HostChainRecord record, co_await host_chain_record(node));
    given = std::move(record);
  }
  VELNAR_CO_TRY_ASSIGN(const std::vector<proofs::Alert> misses, co_await chain_misses(node, std::move(*given)));
  co_return once_each(merged(std::move(out), misses));
}

}  // namespace

Task<Result<std::vector<AlertEntry>>> proof_alerts(std::shared_ptr<app::Node> node) {
  co_return co_await alerts_over(std::move(node), std::nullopt);
}

Task<Result<std::vector<AlertEntry>>> proof_alerts(std::shared_ptr<app::Node> node, HostChainRecord record) {
  co_return co_await alerts_over(std::move(node), std::move(record));
}

}  // namespace velnar::node::api::views
