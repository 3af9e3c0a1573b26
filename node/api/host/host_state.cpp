/*
 * Builds the hosting page's JSON in layers: it starts from an object of empty values and fills it
 * in from the hosting services and the chain index. Without a storage or proofs service the walk
 * stops early and returns the bare object, with at most the stopped alert added. Past that point
 * the reads run one after another, and a failed one ends the call with its error, except for the
 * offer, which falls back to null.
 */
#include "node/api/host/host_state.hpp"

#include <nlohmann/json.hpp>

#include "node/api/host/dispatch.hpp"
#include "node/api/host/disks.hpp"
#include "node/api/host/offer_view.hpp"
#include "node/api/views/common.hpp"
#include "node/api/views/host_misses.hpp"
#include "node/api/views/proof_alerts.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/storage/model.hpp"
#include "node/features/storage/service.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::api::host {
namespace {

// The newest rows the earnings read.
constexpr std::int64_t kEventRows = 10000;

}  // namespace

nlohmann::json bare_host_state(bool enabled, std::vector<std::string> blockers) {
  nlohmann::json out = nlohmann::json::object();
  out["enabled"] = enabled;
  out["blockers"] = std::move(blockers);
  out["storage"] = nullptr;
  out["offer"] = nullptr;
  // Amounts are text here as in the full object, so the member keeps one type and 128-bit totals
  // fit.
  out["collateral_locked"] = "0";
  out["earned_total"] = "0";
  out["speed_reward_total"] = "0";
  out["alerts"] = nlohmann::json::array();
  out["last_proof"] = nullptr;
  return out;
}

Task<Result<nlohmann::json>> host_state(std::shared_ptr<app::Node> node) {
  using nlohmann::json;
  VELNAR_CO_TRY_ASSIGN(const std::vector<std::string> blockers, co_await node->hosting_blockers());
  std::string key(app::kHostingEnabledKey);
  VELNAR_CO_TRY_ASSIGN(const std::optional<std::string> enabled, co_await db::kv_get(node->db, std::move(key)));
  // A missing key, or a stored value other than exactly "1", reads as off.
  const bool switched_on = enabled && *enabled == "1";
  // The blockers are copied in, since the test for the stopped alert still needs the list.
  json out = bare_host_state(switched_on, blockers);
  json alert_objects = json::array();
  const bool active = co_await node->hosting_active();
  if (switched_on && !active && blockers.empty()) {
    // The switch must not read as running hosting when nothing runs.
    alert_objects.push_back(json{{"at", views::now(*node)},
                                 {"deadline", nullptr},
                                 {"id", kHostingStoppedKind},
                                 {"kind", kHostingStoppedKind},
                                 {"message", kHostingStoppedMessage},
                                 {"order_id", nullptr},
                                 {"owner", nullptr},
                                 {"period", nullptr},
                                 {"severity", "critical"},
                                 {"step", nullptr}});
  }
  // Stored before the services are looked up, so the early return below still carries the stopped
  // alert. The list keeps growing and is written again at the end.
  out["alerts"] = alert_objects;
  const std::optional<app::Host> bundle = co_await node->host();
  if (!bundle || !bundle->services->storage() || bundle->services->proofs() == nullptr) {
    co_return out;
  }
  const std::shared_ptr<storage::StorageService> storage = bundle->services->storage();
  const proofs::ProofService proofs = *bundle->services->proofs();

  VELNAR_CO_TRY_ASSIGN(const storage::StorageCapacity capacity, co_await storage->capacity());

  VELNAR_CO_TRY_ASSIGN(const std::vector<proofs::HostedContract> contracts, co_await proofs.list_contracts());
  views::U128 locked = 0;
  // Contracts in other states add nothing to the locked sum.
  for (const proofs::HostedContract& c : contracts) {
    if (c.state == "matched") {
      locked = views::add_saturating(locked, views::amount_text(c.collateral));
    }
  }

  // Earnings: payments released to this wallet as the provider; the node's
  // own rent payments (where it is the owner) are not earnings.
  const std::string me = views::me(*node);
  std::optional<std::string> name = std::string("PaymentReleased");
  std::optional<std::string> party = me;
  // The totals cover at most kEventRows payments, not an unbounded history.
  VELNAR_CO_TRY_ASSIGN(const std::vector<chain_sync::EventRow> events,
                       co_await node->chain_sync->events(std::move(name), std::move(party), 0, kEventRows));
  views::U128 earned = 0;
  views::U128 speed = 0;
  for (const chain_sync::EventRow& e : events) {
    // Without a wallet nothing counts as earned. Only the provider side is lowered, so the match
    // relies on `me` already being lower case.
    if (me.empty() || !e.provider || chain_sync::lower_ascii(*e.provider) != me) {
      continue;
    }
    const json d = views::data(e);
    const views::U128 paid = views::amount(d, "amount");
    earned = views::add_saturating(earned, paid);
    const auto kind = d.is_object() ? d.find("kind") : d.end();
    // Speed rewards are a share of the earnings, not an extra on top: payments of 5 with kind 0
    // and 7 with kind 1 give 12 earned and 7 speed. The unsigned test comes before get, so a kind
    // that is text or negative is passed over.
    if (kind != d.end() && kind->is_number_unsigned() && kind->get<std::uint64_t>() == 1) {
      speed = views::add_saturating(speed, paid);
    }
  }

  // Read once and used twice: for the proof alerts and for the slashes further down.
  VELNAR_CO_TRY_ASSIGN(const views::HostChainRecord record, co_await views::host_chain_record(node));
  VELNAR_CO_TRY_ASSIGN(const std::vector<views::AlertEntry> alerts, co_await views::proof_alerts(node, record));
  for (const views::AlertEntry& a : alerts) {
    alert_objects.push_back(a.second);
  }

  VELNAR_CO_TRY_ASSIGN(const std::vector<proofs::ProofRecord> newest, co_await proofs.list_proofs(1));
  json last_proof = nullptr;
  if (!newest.empty()) {
    const proofs::ProofRecord& r = newest.front();
    last_proof = json{{"at", r.updated_at},
                      {"missed", false},
                      {"ok", r.state == proofs::ProofState::Submitted || r.state == proofs::ProofState::Accepted},
                      {"period", r.period},
                      {"step", r.step}};
  }
  // A check the market slashed for, later than the last proof, is the news.
  for (const views::HostSlash& s : record.slashes) {
    if (s.retrieval) {
      continue;
    }
    // The null test must come first, because at() throws on a null value. A tie goes to the slash:
    // with the last proof in period 8, a slash in period 8 replaces it and one in period 7 does
    // not.
    if (last_proof.is_null() || s.period >= last_proof.at("period").get<std::uint64_t>()) {
      // A failed read here ends the whole call, while an order that is not found only leaves the
      // step at 0.
      VELNAR_CO_TRY_ASSIGN(const std::optional<chain_sync::OrderRow> order, co_await node->chain_sync->order(s.order_id));
      const std::uint64_t step = order ? views::non_negative(order->step) : 0;
      last_proof = json{{"at", s.at}, {"missed", true}, {"ok", false}, {"period", s.period}, {"step", step}};
    }
    // Only the first slash that is not for retrieval is weighed, so the result depends on the
    // order of record.slashes.
    break;
  }

  const std::filesystem::path& folder = storage->root();
  // Reserved bytes count as used here: 30 used and 10 reserved show as 40. The path is forced into
  // valid UTF-8 because the JSON library by default throws when it serializes invalid bytes.
  json storage_object = json{{"allocated_bytes", capacity.total},
                             {"disk_free_bytes", disk_free(folder)},
                             {"path", storage::utf8_lossy(folder.string())},
                             {"used_bytes", core::add_saturating(capacity.used, capacity.reserved)}};

  // The one part that needs the chain: without it the rest still answers.
  Result<json> read_offer = co_await my_offer(node);
  json offer = nullptr;
  // A successful read can also hold null, when there is no active offer; only a failed one is
  // logged.
  if (read_offer) {
    offer = std::move(*read_offer);
  } else {
    log::warn(kHostTarget, "không đọc được chào giá cho trang cho thuê", {{"error", read_offer.error()}});
  }

  out["storage"] = std::move(storage_object);
  out["offer"] = std::move(offer);
  out["collateral_locked"] = core::u128_to_decimal(locked);
  out["earned_total"] = core::u128_to_decimal(earned);
  out["speed_reward_total"] = core::u128_to_decimal(speed);
  out["alerts"] = std::move(alert_objects);
  out["last_proof"] = std::move(last_proof);
  co_return out;
}

}  // namespace velnar::node::api::host
