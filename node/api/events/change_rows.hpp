// Change rows: how the event pump names, compares and sends the items of a
// list (key, comparison value, payload). Pure functions; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velnar::node::orders {
struct OrderProgressOut;
}

namespace velnar::node::api::events {

struct ChangeRow {
  std::string key;
  nlohmann::json compare;
  nlohmann::json payload;
};

// One row for a whole view under a fixed key ("status", "wallet").
ChangeRow whole_view_row(std::string key, nlohmann::json view);

// Per order: key the order id, compared on {"progress": the record's JSON,
// "public": its public flag}, so an order that only became public is sent
// again; the payload is the record's JSON, which does not carry the flag.
std::vector<ChangeRow> order_progress_rows(const std::vector<orders::OrderProgressOut>& records);

// Per alert: key its id, compared and sent as its object.
std::vector<ChangeRow> proof_alert_rows(std::vector<std::pair<std::string, nlohmann::json>> alerts);

// Per hosted contract: key the compact JSON of its "order_id" and of its
// "slot" joined by ':' (null for a missing member), compared and sent as is.
std::vector<ChangeRow> host_contract_rows(const nlohmann::json& contracts);

}  // namespace velnar::node::api::events
