/*
 * Checks U256 at the edges of its halves and in its text forms, and then the hex helpers that read
 * bytes, addresses and 32-byte words. The tests are independent of each other, and expected values
 * are mostly written out as literals.
 */
#include "node/shared/integrations/chain/u256.hpp"

#include <gtest/gtest.h>

#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain {
namespace {

TEST(U256, NarrowingAndOrdering) {
  const U256 two128(U128{1}, U128{0});
  EXPECT_EQ(U256(core::kU128Max).to_u128(), core::kU128Max);
  EXPECT_EQ(two128.to_u128(), std::nullopt);
  EXPECT_EQ(two128.saturate_u128(), core::kU128Max);
  EXPECT_LT(U256(core::kU128Max), two128);
  // The high half decides first, even though the low halves alone would order these the other way.
  EXPECT_LT(U256(U128{0}, U128{5}), U256(U128{1}, U128{0}));
  // 2^64 - 1 is the largest value that fits; the next line tries the one after it.
  EXPECT_TRUE(U256(U128{~0ull}).fits_u64());
  EXPECT_FALSE(U256(U128{1} << 64).fits_u64());
}

TEST(U256, TextForms) {
  struct Case {
    U256 value;
    const char* decimal;
    const char* quantity;
  };
  // Zero, a value in the low half, the first value that needs the high half, and the maximum.
  const Case cases[] = {
      {U256(), "0", "0x0"},
      {U256(U128{255}), "255", "0xff"},
      {U256(U128{1}, U128{0}), "340282366920938463463374607431768211456", "0x100000000000000000000000000000000"},
      {U256::max(), "115792089237316195423570985008687907853269984665640564039457584007913129639935",
       "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    EXPECT_EQ(c.value.to_decimal(), c.decimal);
    EXPECT_EQ(c.value.to_quantity(), c.quantity);
    EXPECT_EQ(U256::from_quantity(c.quantity), c.value);
    EXPECT_EQ(U256::from_be(c.value.to_be()), c.value);
  }
  EXPECT_EQ(U256::from_quantity("0X00Ff"), U256(U128{255}));
  // These fail on length, on the missing prefix, on a non-hex digit, and on having more than 64
  // digits.
  for (const char* bad : {"", "0x", "ff", "0xg", "0x1" "0000000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(U256::from_quantity(bad), std::nullopt);
  }
}

TEST(Hex, ReadsEitherCaseAndExactWidths) {
  EXPECT_EQ(to_hex(Bytes{0x12, 0xab}), "0x12ab");
  EXPECT_EQ(to_hex({}), "0x");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(from_hex("0X12AB"), (Bytes{0x12, 0xab}));
  EXPECT_EQ(from_hex("12ab"), (Bytes{0x12, 0xab}));
  EXPECT_EQ(from_hex("0x123"), std::nullopt);
  EXPECT_EQ(from_hex("0x12zz"), std::nullopt);
  const std::string addr = "F39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
  ASSERT_TRUE(parse_address(addr).has_value());
  EXPECT_EQ(to_hex(*parse_address("0x" + addr)), "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
  // 39 digits here and 41 on the next line: a wrong width is refused, not padded or cut.
  EXPECT_EQ(parse_address(addr.substr(1)), std::nullopt);
  EXPECT_EQ(parse_address(addr + "0"), std::nullopt);
  EXPECT_EQ(parse_bytes32(std::string(63, 'a')), std::nullopt);
  EXPECT_TRUE(parse_bytes32("0x" + std::string(64, 'A')).has_value());
}

}  // namespace
}  // namespace velnar::node::chain
