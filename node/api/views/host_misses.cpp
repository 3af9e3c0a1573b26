/*
 * Builds this wallet's record as a host from indexed events and answers per-slot questions by
 * scanning it. host_chain_record calls own_events once per event name, and own_events drops the
 * rows the record can't use before the JSON fields are copied into plain structs. A failed read of
 * either name ends the whole build, so a caller gets no half-filled record.
 */
#include "node/api/views/host_misses.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "node/api/views/common.hpp"
#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"

namespace velnar::node::api::views {
namespace {

constexpr std::int64_t kEventRows = 10000;

// An absent, negative, fractional or textual value reads as 0, so 0 can't be told from a missing
// field.
std::uint64_t member(const nlohmann::json& d, const char* key) {
  const auto it = d.is_object() ? d.find(key) : d.end();
  return it != d.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The provider's events of that name, newest first.
Task<Result<std::vector<chain_sync::EventRow>>> own_events(NodePtr node, std::string name, std::string me) {
  std::optional<std::string> n = std::move(name);
  // A copy, since the filter below still compares against me.
  std::optional<std::string> party = me;
  VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::EventRow> rows,
                       co_await node->chain_sync->events(std::move(n), std::move(party), 0, kEventRows));
  // The party may be the owner: only the provider's rows are the host's.
  std::erase_if(rows, [&me](const chain_sync::EventRow& e) {
    // Only the provider is lowercased, so me must already be in lower case. Dropping absent and
    // negative order ids lets host_chain_record dereference them and cast them to unsigned.
    return !e.provider || chain_sync::lower_ascii(*e.provider) != me || !e.order_id || *e.order_id < 0;
  });
  co_return rows;
}

}  // namespace

std::uint32_t HostChainRecord::misses(std::uint64_t order_id, std::uint32_t slot) const {
  std::uint32_t out = 0;
  for (const HostSlash& s : slashes) {
    if (s.order_id == order_id && s.slot == slot) {
      // The highest number counts, not the number of rows: a lone row numbered 2 gives 2.
      out = std::max(out, s.miss_number);
    }
  }
  return std::min<std::uint32_t>(out, 2);
}

core::U128 HostChainRecord::slashed(std::uint64_t order_id, std::uint32_t slot) const {
  core::U128 out = 0;
  for (const HostSlash& s : slashes) {
    if (s.order_id == order_id && s.slot == slot) {
      out = add_saturating(out, s.to_owner);
    }
  }
  return out;
}

bool HostChainRecord::was_withdrawn(std::uint64_t order_id, std::uint32_t slot) const {
  return std::find(withdrawn.begin(), withdrawn.end(), std::pair{order_id, slot}) != withdrawn.end();
}

Task<Result<HostChainRecord>> host_chain_record(NodePtr node) {
  HostChainRecord out;
  const std::string me = views::me(*node);
  if (me.empty()) {
    co_return out;
  }
  VELNAR_CO_TRY_ASSIGN(const std::vector<chain_sync::EventRow> slashes, co_await own_events(node, "Slashed", me));
  for (const chain_sync::EventRow& e : slashes) {
    const nlohmann::json d = data(e);
    HostSlash s;
    s.order_id = static_cast<std::uint64_t>(*e.order_id);
    s.slot = static_cast<std::uint32_t>(member(d, "slot"));
    s.owner = e.owner.value_or("");
    s.period = member(d, "period");
    // Capped before narrowing, as 2^32 cast first would become 0.
    s.miss_number = static_cast<std::uint32_t>(std::min<std::uint64_t>(member(d, "miss_number"), 2));
    s.retrieval = member(d, "cause") == 1;
    s.to_owner = amount(d, "amount_to_owner");
    s.at = non_negative(e.ts);
    out.slashes.push_back(std::move(s));
  }
  VELNAR_CO_TRY_ASSIGN(const std::vector<chain_sync::EventRow> withdrawals,
                       co_await own_events(node, "CollateralWithdrawn", me));
  for (const chain_sync::EventRow& e : withdrawals) {
    out.withdrawn.emplace_back(static_cast<std::uint64_t>(*e.order_id),
                               static_cast<std::uint32_t>(member(data(e), "slot")));
  }
  co_return out;
}

}  // namespace velnar::node::api::views
