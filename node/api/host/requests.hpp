// The request records of the hosting commands, each a type `R` of its own
// (the reader names every one "struct R"), the reader `req`, and the number
// readers of their texts. Every field is required. Plain values and pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "core/u128.hpp"
#include "node/api/commands/req.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::host {

namespace set_storage_location_req {
struct R {
  std::string path;
  std::uint64_t allocated_bytes = 0;
};
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>);
}  // namespace set_storage_location_req

// set_hosting_enabled and set_auto_match.
namespace enabled_req {
struct R {
  bool enabled = false;
};
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>);
}  // namespace enabled_req

// The terms an offer is previewed or posted with, in declaration order.
struct OfferTerms {
  std::string price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
};

namespace preview_offer_req {
struct R : OfferTerms {};
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>);
}  // namespace preview_offer_req

namespace post_offer_req {
struct R : OfferTerms {
  bool auto_match = false;
};
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>);
}  // namespace post_offer_req

namespace withdraw_collateral_req {
struct R {
  std::string order_id;
  std::uint32_t slot = 0;
};
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>);
}  // namespace withdraw_collateral_req

// Reads record T from a command's argument; Invalid "Invalid request: {}.".
template <typename T>
Result<T> req(const commands::Argument& args) {
  return commands::read_request<T>(args, [](const core::JsonValue& v) { return core::read_json<T>(v); });
}

// An amount: Unicode white space around it dropped, one optional "+", then
// decimal digits within 2^128 - 1; otherwise Invalid "Invalid {field}.".
Result<core::U128> u128s(std::string_view text, std::string_view field);

// An order id exactly as written: one optional "+", then decimal digits
// within 2^64 - 1, nothing trimmed; otherwise Invalid "Invalid order_id.".
Result<std::uint64_t> order_id_text(std::string_view text);

}  // namespace velnar::node::api::host
