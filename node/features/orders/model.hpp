// The orders feature's records of quoting: the validated price choice, the
// slot terms, and the answers of a quote, an upload plan and a direct
// placement with their JSON forms (keys in byte order, amounts as decimal
// text). Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/u128.hpp"

namespace velnar::node::orders {

using core::U128;

// A price choice after validation: a manual price, or the market's fill
// price raised by a slippage of 100, 300, 500 or 1000 basis points.
struct Pricing {
  enum class Kind : std::uint8_t { Manual, Market };
  Kind kind = Kind::Manual;
  U128 price = 0;                  // Manual
  std::uint32_t slippage_bps = 0;  // Market

  static Pricing manual(U128 price) { return Pricing{Kind::Manual, price, 0}; }
  static Pricing market(std::uint32_t bps) { return Pricing{Kind::Market, 0, bps}; }
  friend bool operator==(const Pricing&, const Pricing&) = default;
};

// What every slot of an order is checked and paid by.
struct Terms {
  std::uint64_t step = 0;   // base periods between two checks
  std::uint64_t checks = 0;
  U128 per_check = 0;
  friend bool operator==(const Terms&, const Terms&) = default;
};

struct QuoteOut {
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::string price;       // decimal
  std::string per_check;   // decimal
  std::string slot_price;  // per_check * checks, decimal
  std::string total_cost;  // slot_price * n, decimal
  std::uint64_t fitting_offers = 0;
  bool market_available = false;
  // The most any auto-matching offer can still take, in bytes.
  std::uint64_t largest_free_bytes = 0;
  friend bool operator==(const QuoteOut&, const QuoteOut&) = default;
};

struct UploadPlanOut {
  std::string path;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t encrypted_bytes = 0;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t shard_bytes = 0;
  bool estimated = false;
  friend bool operator==(const UploadPlanOut&, const UploadPlanOut&) = default;
};

struct PlaceOrderOut {
  std::uint64_t order_id = 0;
  std::string tx_hash;
  std::string price;
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  std::string per_check;
  std::string total_cost;
  friend bool operator==(const PlaceOrderOut&, const PlaceOrderOut&) = default;
};

// JSON objects with exactly the records' keys.
void to_json(nlohmann::json& out, const QuoteOut& quote);
void to_json(nlohmann::json& out, const UploadPlanOut& plan);
void to_json(nlohmann::json& out, const PlaceOrderOut& placed);

// The offer price as the quote reads it: optional "+", then digits within
// 128 bits; anything else is 2^128 - 1, so an unreadable price never passes
// a price test.
U128 price_of_text(std::string_view text);

// "{whole}.{6 digits} ETH" of wei, the fraction cut, never rounded up.
std::string eth_text(U128 wei);
// "{whole}.{2 digits} ZODI" of token base units (6 decimals), cut.
std::string zodi_text(U128 amount);

}  // namespace velnar::node::orders
