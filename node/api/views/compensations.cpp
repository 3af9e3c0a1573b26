/*
 * Builds the wallet's compensation history by walking its indexed events once and turning the
 * relevant ones into JSON items. compensations reads the file list and the events, drops events
 * whose owner is another address, and picks kind, reason and amount from the event name and data.
 * compensation_item then lays out each item, so the items share one set of keys. Output order is
 * the order in which the events were read.
 */
#include "node/api/views/compensations.hpp"

#include <nlohmann/json.hpp>

#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/orders/service.hpp"

namespace velnar::node::api::views {

using nlohmann::json;

namespace {

constexpr std::int64_t kEventRows = 10'000;

// A non-negative JSON integer equal to `want`; floats and strings never are.
bool integer_is(const json& data, const char* key, std::uint64_t want) {
  if (!data.is_object()) {
    return false;
  }
  const auto it = data.find(key);
  if (it == data.end()) {
    return false;
  }
  // Parsed non-negative integers land here; the signed branch below serves values stored as
  // signed. Its sign check comes before the cast, which would turn -1 into 2^64 - 1.
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>() == want;
  }
  return it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(it->get<std::int64_t>()) == want;
}

// Gives null for a missing member, so the item still carries the key.
json member_or_null(const json& data, const char* key) {
  if (!data.is_object()) {
    return nullptr;
  }
  const auto it = data.find(key);
  return it == data.end() ? json(nullptr) : *it;
}

}  // namespace

json compensation_item(const chain_sync::EventRow& row, const json& data, const std::vector<orders::FileOut>& files,
                       const std::string& kind, const std::string& reason, U128 amount) {
  // An event without an order is shown as order "0".
  const std::int64_t order_id = row.order_id.value_or(0);
  std::string file_name;
  for (const orders::FileOut& f : files) {
    if (f.order_id == order_id) {
      file_name = f.name;
      break;
    }
  }
  json o = json::object();
  o["amount"] = core::u128_to_decimal(amount);
  o["at"] = row.ts;
  o["file_name"] = std::move(file_name);
  // One slash can give two items from the same row, so the kind is part of the id to keep them
  // distinct.
  o["id"] = row.tx_hash + "-" + std::to_string(row.id) + "-" + kind;
  o["kind"] = kind;
  o["order_id"] = std::to_string(order_id);
  o["period"] = member_or_null(data, "period");
  o["provider"] = row.provider ? json(*row.provider) : json(nullptr);
  o["reason"] = reason;
  o["slot"] = member_or_null(data, "slot");
  o["tx_hash"] = row.tx_hash;
  return o;
}

Task<Result<json>> compensations(NodePtr node) {
  const std::string wallet = me(*node);
  std::vector<orders::FileOut> files;
  // The orders service may be absent; the history is then built without file names.
  if (const std::shared_ptr<orders::OrdersService> orders = node->orders()) {
    auto listed = co_await orders->list_files();
    if (listed) {
      files = std::move(*listed);
    }
  }
  std::optional<std::string> any_name;
  std::optional<std::string> party = wallet;
  VELNAR_CO_TRY_ASSIGN(auto events, co_await node->chain_sync->events(std::move(any_name), std::move(party), 0,
                                                                      kEventRows));
  json out = json::array();
  for (const chain_sync::EventRow& e : events) {
    // Only the wallet's own orders: a host's node also sees the events of
    // contracts it holds, whose refunds went to their owners.
    const bool owned = e.owner && *e.owner == wallet;
    if (!owned) {
      continue;
    }
    const json d = data(e);
    if (e.name == "Slashed") {
      // Anything but the integer 1 as cause, including a missing or mistyped one, reads as a
      // missed proof.
      const std::string reason = integer_is(d, "cause", 1) ? "missed_retrieval" : "missed_proof";
      // Likewise, a miss number other than 2 is treated as a first miss.
      const bool second = integer_is(d, "miss_number", 2);
      // Pushed even when the amount is 0, so a slash leaves at least one item.
      out.push_back(compensation_item(e, d, files, second ? "second_miss" : "first_miss", reason,
                                      amount(d, "amount_to_owner")));
      const U128 refund = amount(d, "refund_to_owner");
      // A second item follows only for a nonzero refund: 40 to the owner with a refund of 2 gives
      // first_miss 40, then period_refund 2.
      if (refund != 0) {
        out.push_back(compensation_item(e, d, files, second ? "unpaid_refund" : "period_refund", reason, refund));
      }
    } else if (e.name == "OrderCancelled") {
      out.push_back(compensation_item(e, d, files, "cancel_refund", "cancelled", amount(d, "refund")));
    } else if (e.name == "RetrievalOpened") {
      out.push_back(compensation_item(e, d, files, "retrieval_refund", "retrieval_opened", amount(d, "refund")));
    }
  }
  co_return out;
}

}  // namespace velnar::node::api::views
