// The small values every view shares: the wallet's address and the clock's
// time as the node holds them, an event row's data as JSON, amounts read from
// that data, set periods and the next check of a schedule. Pure functions or
// plain reads of the node's services; safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/schedule.hpp"
#include "core/u128.hpp"

namespace velnar::node::app {
class Node;
}
namespace velnar::node::chain_sync {
struct EventRow;
}

namespace velnar::node::api::views {

using core::U128;
// Views take the node by a shared handle, by value: it outlives their awaits.
using NodePtr = std::shared_ptr<app::Node>;

// The wallet's address in use as "0x" and 40 lower-case hex digits; empty without one.
std::string me(const app::Node& node);
// The node clock's Unix seconds, saturated at 2^63 - 1.
std::int64_t now(const app::Node& node);
// The row's data text as JSON; null when it is not JSON.
nlohmann::json data(const chain_sync::EventRow& row);
// Member `key` of an object as an amount: a string of decimal digits with an
// optional leading "+", within 128 bits; 0 for anything else.
U128 amount(const nlohmann::json& value, std::string_view key);
// A period that is present and within 1 ..= 2^63 - 2; none otherwise.
std::optional<std::uint64_t> set_period(std::optional<std::int64_t> period);
// The first check of `schedule` strictly after `at`; none when it has none left.
std::optional<std::uint64_t> next_check(const core::Schedule& schedule, std::uint64_t at);

// An amount text as the index stores it ("+" optional, digits, 128 bits); 0 otherwise.
U128 amount_text(std::string_view text);
// A signed id or count as unsigned, negatives as 0.
constexpr std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
// a + b, saturating at 2^128 - 1.
constexpr U128 add_saturating(U128 a, U128 b) {
  U128 sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? core::kU128Max : sum;
}

}  // namespace velnar::node::api::views
