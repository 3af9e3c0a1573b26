// Number readers of the command layer: decimal texts carried in requests
// (order ids, token amounts, prices, upload ids). Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::commands {

// Decimal digits after one optional "+", Unicode white space around them
// ignored, within the u64 range; otherwise Invalid "Invalid {field}.".
Result<std::uint64_t> parse_u64(std::string_view text, std::string_view field);

// The same within 2^128 - 1.
Result<core::U128> parse_u128(std::string_view text, std::string_view field);

// A pending-upload id: the same rules for a signed 64-bit value, "+" or "-"
// allowed; otherwise Invalid "Invalid upload_id.".
Result<std::int64_t> upload_id(std::string_view text);

// The text without Unicode white space at either end (valid UTF-8 assumed;
// an invalid sequence stops the trimming).
std::string_view trim_unicode_space(std::string_view text);

// Whether the text holds an ASCII control character (DEL included) or a
// Unicode white space character anywhere.
bool contains_space_or_control(std::string_view text);

}  // namespace velnar::node::api::commands
