#include "core/pricing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velnar::core {
namespace {

constexpr std::uint64_t kU64Max = ~0ULL;

std::string show(std::optional<U128> v) { return v ? u128_to_decimal(*v) : "none"; }

TEST(PerPeriodPayment, Table) {
  struct Case {
    U128 price;
    std::uint64_t bytes;
    std::uint64_t seconds;
    std::optional<U128> want;
  };
  const U128 tera = 1'000'000'000'000ULL;
  const std::vector<Case> cases = {
      {tera, tera, 2'592'000, tera},
      {1, 1, 1, 1},                         // rounded up
      {0, 12345, 678, 1},                   // a zero product still pays 1
      {5, 0, 678, 1},
      {5, 678, 0, 1},
      {kPaymentDivisor, 1, 1, 1},           // exactly one unit
      {kPaymentDivisor + 1, 1, 1, 2},       // a hair above rounds up
      {kPaymentDivisor * 3, 1, 1, 3},
      {kU128Max / 2 + 1, 2, 1, std::nullopt},  // price * bytes overflows
      {kU128Max, 1, 2, std::nullopt},
      {kU128Max / 4 + 1, 2, 2, std::nullopt},  // second product overflows
      {kU128Max, 1, 1, kU128Max / kPaymentDivisor + 1},  // no overflow in the rounding
      {U128{kU64Max}, kU64Max, 1, (U128{kU64Max} * kU64Max) / kPaymentDivisor + 1},
      {1, kU64Max, kU64Max, (U128{kU64Max} * kU64Max) / kPaymentDivisor + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u128_to_decimal(c.price) + " x " + std::to_string(c.bytes) + " x " + std::to_string(c.seconds));
    EXPECT_EQ(show(per_period_payment(c.price, c.bytes, c.seconds)), show(c.want));
  }
}

TEST(PriceAcceptable, Table) {
  const U128 kLargeAsk = 2 * (kU128Max / 20'000);  // ask * 10000 just fits
  struct Case {
    U128 price;
    U128 ask;
    std::uint32_t tolerance;
    bool want;
  };
  const std::vector<Case> cases = {
      {9'000, 10'000, 1'000, true},
      {8'999, 10'000, 1'000, false},
      {10'000, 10'000, 0, true},
      {9'999, 10'000, 0, false},
      {0, 1, 10'000, true},
      {0, 1, 20'000, true},  // above 10000 acts as 10000
      {0, kU128Max, 0xFFFFFFFF, true},
      {0, 0, 0, true},
      {0, 1, 9'999, false},
      // Both products saturate: met.
      {kU128Max, kU128Max, 0, true},
      {kU128Max / 10'000 + 1, kU128Max, 0, true},
      // Ask saturates, price does not: refused.
      {kU128Max / 10'000, kU128Max, 0, false},
      // Near the top without saturating: the tolerance halves the ask.
      {kLargeAsk / 2, kLargeAsk, 5'000, true},
      {kLargeAsk / 2 - 1, kLargeAsk, 5'000, false},
      {kLargeAsk, kLargeAsk, 0, true},
      {kLargeAsk - 1, kLargeAsk, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u128_to_decimal(c.price) + " vs " + u128_to_decimal(c.ask) + " @" + std::to_string(c.tolerance));
    EXPECT_EQ(price_acceptable(c.price, c.ask, c.tolerance), c.want);
  }
}

TEST(HostPayment, KeepsTheRewardPoolsTenthRoundedDownAsTheMarketDoes) {
  struct Case {
    U128 amount;
    U128 want;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1, 1},
      {9, 9},
      {10, 9},
      {19, 18},
      {10'000, 9'000},
      {12'345, 11'111},
      // No product leaves 128 bits: the pool is floor(max / 10) exactly.
      {kU128Max, kU128Max - kU128Max / 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u128_to_decimal(c.amount));
    EXPECT_EQ(host_payment(c.amount), c.want);
  }
}

}  // namespace
}  // namespace velnar::core
