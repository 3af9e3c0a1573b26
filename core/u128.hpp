// Unsigned 128-bit token amounts and their decimal text form, as carried in
// JSON and stored in the database. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnar::core {

__extension__ using U128 = unsigned __int128;

inline constexpr U128 kU128Max = ~U128{0};

// Decimal digits of the value, without sign or leading zeros ("0" for zero).
std::string u128_to_decimal(U128 value);

// The value of a decimal text of ASCII digits only (no sign, no blanks, no
// prefix; leading zeros allowed); none when empty, not digits, or above 2^128 - 1.
std::optional<U128> u128_from_decimal(std::string_view text);

// a * b, or the largest value when the product does not fit.
constexpr U128 u128_mul_saturating(U128 a, U128 b) {
  U128 product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kU128Max : product;
}

}  // namespace velnar::core
