/*
 * Converts 256-bit values, held as two 128-bit halves, to and from big-endian words, decimal text
 * and hex quantities. The byte helpers handle one half each, and to_quantity builds on to_be.
 * Parsing reports bad text as none.
 */
#include "node/shared/integrations/chain/u256.hpp"

#include <algorithm>

namespace velnar::node::chain {
namespace {

U128 load_be128(const std::uint8_t* p) {
  U128 v = 0;
  for (int i = 0; i < 16; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

void store_be128(U128 v, std::uint8_t* p) {
  for (int i = 15; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

// Bytes 0 to 15 hold the high half and bytes 16 to 31 the low half.
U256 U256::from_be(const core::Bytes32& word) { return U256(load_be128(word.data()), load_be128(word.data() + 16)); }

core::Bytes32 U256::to_be() const {
  core::Bytes32 word{};
  store_be128(hi, word.data());
  store_be128(lo, word.data() + 16);
  return word;
}

std::string U256::to_decimal() const {
  // Also covers zero, for which the loop below would give no digits.
  if (hi == 0) {
    return core::u128_to_decimal(lo);
  }
  // Long division by 10 over four 64-bit limbs, most significant first.
  std::uint64_t limbs[4] = {static_cast<std::uint64_t>(hi >> 64), static_cast<std::uint64_t>(hi),
                            static_cast<std::uint64_t>(lo >> 64), static_cast<std::uint64_t>(lo)};
  std::string digits;
  while (limbs[0] != 0 || limbs[1] != 0 || limbs[2] != 0 || limbs[3] != 0) {
    U128 rem = 0;
    for (auto& limb : limbs) {
      // rem is below 10, so cur is below 10 * 2^64 and the quotient fits a limb again. For 2^128
      // the remainders of the first pass are 0, 1, 6, 6, and the last one is the final decimal
      // digit.
      const U128 cur = (rem << 64) | limb;
      limb = static_cast<std::uint64_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + static_cast<int>(rem)));
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string U256::to_quantity() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  const core::Bytes32 word = to_be();
  std::string out = "0x";
  bool leading = true;
  for (std::uint8_t byte : word) {
    for (int nibble : {byte >> 4, byte & 15}) {
      // Only zeros before the first non-zero digit are dropped: 256 gives "0x100".
      if (leading && nibble == 0) {
        continue;
      }
      leading = false;
      out.push_back(kDigits[nibble]);
    }
  }
  if (leading) {
    out.push_back('0');
  }
  return out;
}

std::optional<U256> U256::from_quantity(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return std::nullopt;
  }
  std::string_view digits = text.substr(2);
  // Counts leading zeros too; the limit means the shifts below cannot push a digit out of the top.
  if (digits.size() > 64) {
    return std::nullopt;
  }
  U256 value;
  for (char c : digits) {
    const int v = hex_value(c);
    if (v < 0) {
      return std::nullopt;
    }
    // Must come before lo is shifted, because it carries lo's top four bits into hi.
    value.hi = (value.hi << 4) | (value.lo >> 124);
    value.lo = (value.lo << 4) | static_cast<U128>(v);
  }
  return value;
}

}  // namespace velnar::node::chain
