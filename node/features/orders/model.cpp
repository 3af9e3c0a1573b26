/*
 * Writes the quoting records as JSON objects and converts between amounts and text. The records
 * already hold their 128-bit amounts as decimal strings, so these pass into JSON without losing
 * digits. The two display functions split an amount with integer division and share the padding
 * and power helpers, so no floating-point rounding enters.
 */
#include "node/features/orders/model.hpp"

#include <nlohmann/json.hpp>

namespace velnar::node::orders {
namespace {

// Adds zeros on the left up to the given width and never cuts a longer text. Without them a
// fraction of 5 in six digits would read as .5 instead of .000005.
std::string padded(U128 value, std::size_t digits) {
  std::string text = core::u128_to_decimal(value);
  return text.size() >= digits ? text : std::string(digits - text.size(), '0') + text;
}

// Exact up to an exponent of 38; 10^39 no longer fits in 128 bits and would wrap.
U128 pow10(unsigned e) {
  U128 v = 1;
  for (unsigned i = 0; i < e; ++i) {
    v *= 10;
  }
  return v;
}

}  // namespace

// nlohmann::json keeps object keys in byte order, as every answer does.
void to_json(nlohmann::json& out, const QuoteOut& q) {
  out = nlohmann::json{{"k", q.k},
                       {"n", q.n},
                       {"shard_bytes", q.shard_bytes},
                       {"duration", q.duration},
                       {"step", q.step},
                       {"checks", q.checks},
                       {"price", q.price},
                       {"per_check", q.per_check},
                       {"slot_price", q.slot_price},
                       {"total_cost", q.total_cost},
                       {"fitting_offers", q.fitting_offers},
                       {"market_available", q.market_available},
                       {"largest_free_bytes", q.largest_free_bytes}};
}

void to_json(nlohmann::json& out, const UploadPlanOut& p) {
  out = nlohmann::json{{"path", p.path},
                       {"name", p.name},
                       {"kind", p.kind},
                       {"size_bytes", p.size_bytes},
                       {"file_count", p.file_count},
                       {"encrypted_bytes", p.encrypted_bytes},
                       {"k", p.k},
                       {"n", p.n},
                       {"shard_bytes", p.shard_bytes},
                       {"estimated", p.estimated}};
}

void to_json(nlohmann::json& out, const PlaceOrderOut& p) {
  out = nlohmann::json{{"order_id", p.order_id},     {"tx_hash", p.tx_hash},   {"price", p.price},
                       {"k", p.k},                   {"n", p.n},               {"shard_bytes", p.shard_bytes},
                       {"duration", p.duration},     {"step", p.step},         {"checks", p.checks},
                       {"per_check", p.per_check},   {"total_cost", p.total_cost}};
}

U128 price_of_text(std::string_view text) {
  // The emptiness test comes first because front() on an empty view is undefined. One sign at most
  // is removed, and only from this local view.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text).value_or(core::kU128Max);
}

std::string eth_text(U128 wei) {
  const U128 unit = pow10(18);
  return core::u128_to_decimal(wei / unit) + "." + padded((wei % unit) / pow10(12), 6) + " ETH";
}

// Dividing the remainder by 10^4 leaves two digits: 1239999 gives "1.23 ZODI", and 1050000 gives
// "1.05 ZODI" thanks to the padding.
std::string zodi_text(U128 amount) {
  const U128 unit = pow10(6);
  return core::u128_to_decimal(amount / unit) + "." + padded((amount % unit) / pow10(4), 2) + " ZODI";
}

}  // namespace velnar::node::orders
