/*
 * Checks decimal conversion and saturating multiplication of 128-bit amounts, mainly at zero,
 * around 2^64 and at the 2^128 limit. Accepted texts are converted in both directions; refused
 * ones must give no value.
 */
#include "core/u128.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velnar::core {
namespace {

TEST(U128Decimal, RoundTripsAtTheEdges) {
  struct Case {
    U128 value;
    std::string text;
  };
  // The pair around 2^64 would expose a conversion that loses the upper 64 bits.
  const std::vector<Case> cases = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {U128{~0ULL}, "18446744073709551615"},
      {U128{~0ULL} + 1, "18446744073709551616"},
      {kU128Max, "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u128_to_decimal(c.value), c.text);
    const auto parsed = u128_from_decimal(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(*parsed == c.value);
  }
}

TEST(U128Decimal, RefusesWhatIsNotAnAmount) {
  // The two long numbers reach different overflow checks: 2^128 fails when its last digit is
  // added, the longer one when the maximum is multiplied by ten.
  const std::vector<std::string> bad = {
      "",   "-1", "+1", " 1", "1 ", "1.0", "0x10", "1e3", "abc",
      "340282366920938463463374607431768211456",   // 2^128
      "3402823669209384634633746074317682114550",  // ten times too big
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(u128_from_decimal(text).has_value());
  }
  const auto padded = u128_from_decimal("000042");
  ASSERT_TRUE(padded.has_value());
  EXPECT_TRUE(*padded == 42);
}

TEST(U128, SaturatingMultiply) {
  EXPECT_TRUE(u128_mul_saturating(kU128Max, 2) == kU128Max);
  EXPECT_TRUE(u128_mul_saturating(kU128Max, 1) == kU128Max);
  EXPECT_TRUE(u128_mul_saturating(kU128Max, 0) == 0);
  // 2^64 * 2^63 = 2^127 still fits; one more doubling reaches 2^128 and saturates.
  EXPECT_TRUE(u128_mul_saturating(U128{1} << 64, U128{1} << 63) == U128{1} << 127);
  EXPECT_TRUE(u128_mul_saturating(U128{1} << 64, U128{1} << 64) == kU128Max);
}

}  // namespace
}  // namespace velnar::core
