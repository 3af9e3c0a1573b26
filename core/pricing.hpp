// Storage payment arithmetic shared by quotes, offers, admission and proofs:
// what one check pays and whether a price meets an ask. Prices are token
// amounts per 10^12 bytes per 30 days. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/u128.hpp"

namespace velnar::core {

inline constexpr std::uint64_t kBytesPerPricingUnit = 1'000'000'000'000ULL;
inline constexpr std::uint64_t kSecondsPerPricingUnit = 2'592'000ULL;  // 30 days
inline constexpr U128 kPaymentDivisor = U128{kBytesPerPricingUnit} * kSecondsPerPricingUnit;
inline constexpr std::uint32_t kBasisPoints = 10'000;

// The market contract's terms for hosts. A proven check's payment goes to the
// host but for this share (rounded down), which feeds the check's reward pool.
inline constexpr std::uint32_t kRewardPoolBps = 1'000;
// What a missed check takes of the slot's collateral: this share on the first
// miss (rounded down), all that is left on the second.
inline constexpr std::uint32_t kFirstMissSlashBps = 5'000;

// What the host receives at once of a check payment `amount`: amount less
// floor(amount * kRewardPoolBps / 10000), computed exactly.
U128 host_payment(U128 amount);

// ceil(price * bytes * seconds / kPaymentDivisor), and at least 1 (a zero
// product still pays 1); none when either multiplication overflows 128 bits.
std::optional<U128> per_period_payment(U128 price, std::uint64_t shard_bytes, std::uint64_t seconds);

// price * 10000 >= ask * (10000 - min(tolerance_bps, 10000)), both products
// saturating at the largest 128-bit value. A tolerance of 10000 or more accepts any price.
bool price_acceptable(U128 price, U128 ask, std::uint32_t tolerance_bps);

}  // namespace velnar::core
