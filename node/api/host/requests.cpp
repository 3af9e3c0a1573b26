#include "node/api/host/requests.hpp"

#include <limits>

#include "node/api/commands/parse.hpp"

namespace velnar::node::api::host {
namespace {

constexpr std::string_view kR = "struct R";

}  // namespace

namespace set_storage_location_req {
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>) {
  commands::RecordReader r(v, kR, 2);
  R out;
  out.path = r.required<std::string>("path");
  out.allocated_bytes = r.required<std::uint64_t>("allocated_bytes");
  return r.result(std::move(out));
}
}  // namespace set_storage_location_req

namespace enabled_req {
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>) {
  commands::RecordReader r(v, kR, 1);
  R out;
  out.enabled = r.required<bool>("enabled");
  return r.result(std::move(out));
}
}  // namespace enabled_req

namespace preview_offer_req {
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>) {
  commands::RecordReader r(v, kR, 4);
  R out;
  out.price = r.required<std::string>("price");
  out.capacity_bytes = r.required<std::uint64_t>("capacity_bytes");
  out.max_duration = r.required<std::uint64_t>("max_duration");
  out.tolerance_bps = r.required<std::uint32_t>("tolerance_bps");
  return r.result(std::move(out));
}
}  // namespace preview_offer_req

namespace post_offer_req {
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>) {
  commands::RecordReader r(v, kR, 5);
  R out;
  out.price = r.required<std::string>("price");
  out.capacity_bytes = r.required<std::uint64_t>("capacity_bytes");
  out.max_duration = r.required<std::uint64_t>("max_duration");
  out.tolerance_bps = r.required<std::uint32_t>("tolerance_bps");
  out.auto_match = r.required<bool>("auto_match");
  return r.result(std::move(out));
}
}  // namespace post_offer_req

namespace withdraw_collateral_req {
core::JsonResult<R> json_read(const core::JsonValue& v, core::JsonTag<R>) {
  commands::RecordReader r(v, kR, 2);
  R out;
  out.order_id = r.required<std::string>("order_id");
  out.slot = r.required<std::uint32_t>("slot");
  return r.result(std::move(out));
}
}  // namespace withdraw_collateral_req

Result<core::U128> u128s(std::string_view text, std::string_view field) { return commands::parse_u128(text, field); }

Result<std::uint64_t> order_id_text(std::string_view text) {
  const AppError refused = AppError::invalid("Invalid order_id.");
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
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return refused;
    }
  }
  return value;
}

}  // namespace velnar::node::api::host
