#include "core/pricing.hpp"

#include <algorithm>

namespace velnar::core {

std::optional<U128> per_period_payment(U128 price, std::uint64_t shard_bytes, std::uint64_t seconds) {
  U128 value = 0;
  if (__builtin_mul_overflow(price, U128{shard_bytes}, &value) ||
      __builtin_mul_overflow(value, U128{seconds}, &value)) {
    return std::nullopt;
  }
  // Ceiling without value + divisor - 1, which could overflow near the top.
  U128 payment = value / kPaymentDivisor + (value % kPaymentDivisor != 0 ? 1 : 0);
  return std::max(payment, U128{1});
}

bool price_acceptable(U128 price, U128 ask, std::uint32_t tolerance_bps) {
  const std::uint32_t tolerance = std::min(tolerance_bps, kBasisPoints);
  const U128 offered = u128_mul_saturating(price, kBasisPoints);
  const U128 required = u128_mul_saturating(ask, kBasisPoints - tolerance);
  return offered >= required;
}

U128 host_payment(U128 amount) {
  // Split so that no product leaves 128 bits: the chain computes it in 256.
  const U128 pool = amount / kBasisPoints * kRewardPoolBps + amount % kBasisPoints * kRewardPoolBps / kBasisPoints;
  return amount - pool;
}

}  // namespace velnar::core
