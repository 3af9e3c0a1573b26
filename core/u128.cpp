/*
 * Converts 128-bit unsigned values to and from decimal text, one digit at a time.
 */
#include "core/u128.hpp"

#include <algorithm>

namespace velnar::core {

std::string u128_to_decimal(U128 value) {
  if (value == 0) {
    return "0";
  }
  std::string digits;
  // Digits come out lowest first, so 120 yields "021" before the reversal.
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<U128> u128_from_decimal(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  U128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Both steps can overflow: for 2^128 the multiplication still fits and adding the final 6 does
    // not.
    if (__builtin_mul_overflow(value, U128{10}, &value) ||
        __builtin_add_overflow(value, static_cast<U128>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace velnar::core
