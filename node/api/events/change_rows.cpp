/*
 * Builds the rows that the pump's Seen filter works on: the comparison value decides whether an
 * item counts as changed, the payload is what gets sent. Each is stored separately, so a row can
 * react to something its payload does not show.
 */
#include "node/api/events/change_rows.hpp"

#include "node/features/orders/service.hpp"

namespace velnar::node::api::events {

ChangeRow whole_view_row(std::string key, nlohmann::json view) {
  // Copied first, because `view` itself is moved into the payload.
  nlohmann::json compare = view;
  return ChangeRow{std::move(key), std::move(compare), std::move(view)};
}

std::vector<ChangeRow> order_progress_rows(const std::vector<orders::OrderProgressOut>& records) {
  std::vector<ChangeRow> rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    nlohmann::json payload = record;
    nlohmann::json compare = {{"progress", payload}, {"public", record.is_public}};
    rows.push_back(ChangeRow{record.order_id, std::move(compare), std::move(payload)});
  }
  return rows;
}

std::vector<ChangeRow> proof_alert_rows(std::vector<std::pair<std::string, nlohmann::json>> alerts) {
  std::vector<ChangeRow> rows;
  rows.reserve(alerts.size());
  for (auto& [id, alert] : alerts) {
    nlohmann::json compare = alert;
    rows.push_back(ChangeRow{std::move(id), std::move(compare), std::move(alert)});
  }
  return rows;
}

std::vector<ChangeRow> host_contract_rows(const nlohmann::json& contracts) {
  std::vector<ChangeRow> rows;
  // Anything but an array, null included, gives no rows and no error.
  if (!contracts.is_array()) {
    return rows;
  }
  rows.reserve(contracts.size());
  for (const auto& item : contracts) {
    auto member = [&item](const char* name) {
      if (!item.is_object()) {
        return std::string("null");
      }
      auto it = item.find(name);
      return it == item.end() ? std::string("null") : it->dump();
    };
    // dump keeps the JSON type in the key: with slot 2, order_id 7 gives 7:2 and the string "7"
    // gives "7":2. Items that are not objects share the key null:null.
    rows.push_back(ChangeRow{member("order_id") + ":" + member("slot"), item, item});
  }
  return rows;
}

}  // namespace velnar::node::api::events
