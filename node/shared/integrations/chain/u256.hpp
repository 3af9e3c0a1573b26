// Unsigned 256-bit integers as the chain carries them (uint256 words, wei
// amounts, fees), with widening from and narrowing to 128-bit amounts.
// Plain values; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/u128.hpp"

namespace velnar::node::chain {

using core::U128;

struct U256 {
  U128 hi = 0;
  U128 lo = 0;

  constexpr U256() = default;
  // Widening is implicit: every 128-bit amount is a 256-bit one.
  constexpr U256(U128 value) : lo(value) {}  // NOLINT(google-explicit-constructor)
  constexpr U256(U128 high, U128 low) : hi(high), lo(low) {}

  static constexpr U256 max() { return U256(core::kU128Max, core::kU128Max); }

  // The value of a big-endian 32-byte word, and back.
  static U256 from_be(const core::Bytes32& word);
  core::Bytes32 to_be() const;

  // The value when it fits 128 bits, none otherwise.
  constexpr std::optional<U128> to_u128() const {
    return hi == 0 ? std::optional<U128>(lo) : std::nullopt;
  }
  // The value, or 2^128 - 1 when it does not fit 128 bits.
  constexpr U128 saturate_u128() const { return hi == 0 ? lo : core::kU128Max; }
  constexpr bool fits_u64() const { return hi == 0 && (lo >> 64) == 0; }

  // Decimal digits without leading zeros ("0" for zero).
  std::string to_decimal() const;
  // "0x" and lower-case hex digits without leading zeros ("0x0" for zero): a
  // JSON-RPC quantity.
  std::string to_quantity() const;
  // A JSON-RPC quantity: "0x" or "0X" and 1 to 64 hex digits of either case
  // (leading zeros accepted); none otherwise.
  static std::optional<U256> from_quantity(std::string_view text);

  friend constexpr bool operator==(const U256&, const U256&) = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    if (a.hi != b.hi) {
      return a.hi < b.hi ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (a.lo != b.lo) {
      return a.lo < b.lo ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }
};

}  // namespace velnar::node::chain
