// The renter's request records: StartUploadDto (start_upload), PlaceOrderDto
// (place_order_file) and its PriceChoice, read from a parsed JSON value with
// the JSON reader's messages, and their validations with the user's
// sentences. Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "node/features/orders/model.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::orders {

inline constexpr std::uint32_t kMaxK = 64;
inline constexpr std::uint64_t kMaxDuration = 115200;  // 400 days of base periods

inline constexpr std::string_view kNoSourceMessage = "File or folder not found.";
inline constexpr std::string_view kNoFileMessage = "File not found.";
inline constexpr std::string_view kBadKMessage = "k must be between 1 and 64.";
inline constexpr std::string_view kBadPriceMessage = "Invalid price.";
inline constexpr std::string_view kZeroPriceMessage = "The price must be greater than 0.";
inline constexpr std::string_view kBadDurationMessage =
    "The duration must be between 1 and 115200 base periods (400 days).";
inline constexpr std::string_view kBadSlippageMessage = "Slippage must be 1%, 3%, 5% or 10%.";

// A start_upload request after validation.
struct StartUpload {
  std::filesystem::path path;
  U128 price = 0;
  std::uint64_t duration = 0;
  std::uint32_t k = 0;
};

// A place_order_file request after validation.
struct PlaceOrder {
  std::filesystem::path path;
  Pricing pricing;
  std::uint64_t duration = 0;
  std::optional<std::uint32_t> k;
};

struct StartUploadDto {
  std::string path;
  std::uint32_t k = 0;
  std::string price;
  std::uint64_t duration = 0;

  // In this order: the path names a file or folder (links followed), k in
  // 1..64, the price text, the duration in 1..115200; each failure the
  // Invalid error of its sentence.
  Result<StartUpload> validate() &&;
};

struct PriceChoice {
  enum class Kind : std::uint8_t { Manual, Market };
  Kind kind = Kind::Manual;
  std::string price;               // Manual
  std::uint32_t slippage_bps = 0;  // Market
};

struct PlaceOrderDto {
  std::string path;
  std::uint64_t duration = 0;
  PriceChoice price;
  std::optional<std::uint32_t> k;

  // In this order: the path names a regular file (links followed), the
  // duration, k when given, then the price text or the slippage.
  Result<PlaceOrder> validate() &&;
};

// Readers: an object by key (unknown keys ignored, a repeated key refused,
// values read in the keys' byte order before any missing field is named) or
// an array of the fields in declaration order.
core::JsonResult<StartUploadDto> json_read(const core::JsonValue& value, core::JsonTag<StartUploadDto>);
core::JsonResult<PlaceOrderDto> json_read(const core::JsonValue& value, core::JsonTag<PlaceOrderDto>);
// An object tagged by "kind" ("manual" with "price", "market" with
// "slippage_bps"), or an array of the kind and the variant's field.
core::JsonResult<PriceChoice> json_read(const core::JsonValue& value, core::JsonTag<PriceChoice>);

// A price text: white space around it, one optional "+", then decimal
// digits within 128 bits, not 0. Invalid kBadPriceMessage or kZeroPriceMessage.
Result<U128> parse_price(std::string_view text);

}  // namespace velnar::node::orders
