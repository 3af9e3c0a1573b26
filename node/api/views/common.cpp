/*
 * Helpers that turn loosely typed inputs into plain values the views can use without error
 * handling. Bad data becomes a fallback: unparsable event text becomes JSON null, a malformed
 * amount becomes 0, and an unusable period or finished schedule becomes an empty optional. amount
 * checks the JSON shape and leaves the digits to amount_text.
 */
#include "node/api/views/common.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "node/app/node.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/wallet/dto.hpp"
#include "node/features/wallet/service.hpp"

namespace velnar::node::api::views {

using nlohmann::json;

std::string me(const app::Node& node) {
  const std::optional<core::Address> address = node.wallet->current_address();
  return address ? wallet::address_text(*address) : std::string();
}

std::int64_t now(const app::Node& node) { return chain_sync::saturate_i64(node.clock->now()); }

json data(const chain_sync::EventRow& row) {
  // The false argument turns off exceptions; a syntax error then yields a discarded value, which
  // is mapped to null below.
  json parsed = json::parse(row.data, nullptr, false);
  return parsed.is_discarded() ? json(nullptr) : parsed;
}

U128 amount_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text).value_or(0);
}

U128 amount(const json& value, std::string_view key) {
  if (!value.is_object()) {
    return 0;
  }
  const auto it = value.find(key);
  // A JSON number such as 5 counts as 0 here, because amounts are expected as strings.
  if (it == value.end() || !it->is_string()) {
    return 0;
  }
  return amount_text(it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> set_period(std::optional<std::int64_t> period) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max() - 1;
  if (!period || *period < 1 || *period > kLast) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*period);
}

std::optional<std::uint64_t> next_check(const core::Schedule& schedule, std::uint64_t at) {
  if (schedule.count == 0 || schedule.interval == 0) {
    return std::nullopt;
  }
  std::uint64_t candidate = schedule.start;
  if (at >= schedule.start) {
    const std::optional<std::uint64_t> latest = schedule.latest(at);
    candidate = core::add_saturating(latest.value_or(schedule.start), schedule.interval);
  }
  // The end is exclusive. With start 100, interval 10 and count 3 it is 130: at 99 the answer is
  // 100, at 105 with a latest check of 100 it is 110, and at 120 the candidate 130 is refused.
  const std::uint64_t end = core::add_saturating(schedule.start, core::mul_saturating(schedule.count, schedule.interval));
  if (candidate < end) {
    return candidate;
  }
  return std::nullopt;
}

}  // namespace velnar::node::api::views
