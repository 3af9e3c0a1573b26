#include "node/api/views/proof_alerts.hpp"

#include <nlohmann/json.hpp>

#include "node/app/node.hpp"
#include "node/features/proofs/service.hpp"

namespace velnar::node::api::views {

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

Task<Result<std::vector<AlertEntry>>> proof_alerts(std::shared_ptr<app::Node> node) {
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
  co_return out;
}

}  // namespace velnar::node::api::views
