/*
 * Turns the JSON arguments of the hosting commands into typed records, and their number texts into
 * integers. Each json_read hands read_record one list of fields, whose order also decides which
 * element of an array argument fills which field. Price and order_id stay plain text in the
 * records; u128s and order_id_text parse them as a separate step.
 */
#include "node/api/host/requests.hpp"

#include <limits>

#include "core/json_record.hpp"
#include "node/api/commands/parse.hpp"

namespace velnar::node::api::host {
namespace {

using core::field;
using core::JsonResult;
using core::JsonTag;
using core::JsonValue;
using core::read_record;

// Every hosting record is named R; every field is required.
constexpr core::RecordRules kR{.name = "struct R"};

// The offer terms lead both offer records, in this order.
template <typename T, typename... More>
JsonResult<T> read_terms(const JsonValue& v, const More&... more) {
  // Fields passed in `more` follow the four terms, so an array for post_offer_req carries
  // auto_match as its fifth element.
  return read_record<T>(v, kR, field("price", &T::price), field("capacity_bytes", &T::capacity_bytes),
                        field("max_duration", &T::max_duration), field("tolerance_bps", &T::tolerance_bps), more...);
}

}  // namespace

namespace set_storage_location_req {
JsonResult<R> json_read(const JsonValue& v, JsonTag<R>) {
  return read_record<R>(v, kR, field("path", &R::path), field("allocated_bytes", &R::allocated_bytes));
}
}  // namespace set_storage_location_req

namespace enabled_req {
JsonResult<R> json_read(const JsonValue& v, JsonTag<R>) { return read_record<R>(v, kR, field("enabled", &R::enabled)); }
}  // namespace enabled_req

namespace preview_offer_req {
JsonResult<R> json_read(const JsonValue& v, JsonTag<R>) { return read_terms<R>(v); }
}  // namespace preview_offer_req

namespace post_offer_req {
JsonResult<R> json_read(const JsonValue& v, JsonTag<R>) {
  return read_terms<R>(v, field("auto_match", &R::auto_match));
}
}  // namespace post_offer_req

namespace withdraw_collateral_req {
JsonResult<R> json_read(const JsonValue& v, JsonTag<R>) {
  return read_record<R>(v, kR, field("order_id", &R::order_id), field("slot", &R::slot));
}
}  // namespace withdraw_collateral_req

Result<core::U128> u128s(std::string_view text, std::string_view field) { return commands::parse_u128(text, field); }

Result<std::uint64_t> order_id_text(std::string_view text) {
  const AppError refused = AppError::invalid("Invalid order_id.");
  // Drops one sign at most: in "++5" the second "+" reaches the digit loop and is refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return refused;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return refused;
    }
    // Both steps must be checked: for "18446744073709551616" the product 18446744073709551610
    // still fits in 64 bits, and only adding the last 6 overflows.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return refused;
    }
  }
  return value;
}

}  // namespace velnar::node::api::host
