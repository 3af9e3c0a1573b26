// The pure part of the matching loop: which host gets which free slot of an
// order, how long a host has to match its slot, and the bounds of one shard
// send. No state; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/u128.hpp"
#include "node/features/chain_sync/model.hpp"

namespace velnar::node::orders {

// The six states of a shard_assignments row.
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kMatched = "matched";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kRetry = "retry";

// How long a host that failed or refused for a passing reason is left out of
// an order's slots.
inline constexpr std::int64_t kRetryAfterSeconds = 60;

inline constexpr std::string_view kSendFailedLog = "không gửi được mảnh";
inline constexpr std::string_view kRefusedLog = "provider từ chối mảnh";
inline constexpr std::string_view kSweepFailedLog = "vòng khớp lệnh lỗi";

// One planned attempt: a host (address lower-cased) and its peer address for a slot.
struct Pick {
  std::string provider;
  std::string endpoint;
  std::uint32_t slot = 0;
  friend bool operator==(const Pick&, const Pick&) = default;
};

// The limits of the shard sends: each put may take `put_base` plus
// `put_per_mib` for every started MiB of the shard before it counts as a
// transport failure and its connection is dropped.
struct MatchOptions {
  std::chrono::milliseconds put_base{std::chrono::seconds(15)};
  std::chrono::milliseconds put_per_mib{std::chrono::seconds(1)};
};

// The time one put of `shard_bytes` may take; saturates instead of overflowing.
std::chrono::milliseconds put_limit(const MatchOptions& options, std::uint64_t shard_bytes);

// Seconds a host has to match a slot of an order with this step (base
// periods, below 1 counted as 1) and period length: step * period / 144,
// clamped to 180 .. 1800.
std::int64_t match_window(std::int64_t step, std::uint64_t period_seconds);

// Pairs the free slots, in order, with the eligible offers (market order:
// cheapest, then oldest posted), leaving out excluded hosts (lower-case
// addresses) and offers whose price `price` does not accept (an unreadable
// offer price is never accepted). At most one pick per offer.
std::vector<Pick> plan_assignments(std::span<const chain_sync::OfferRow> offers,
                                   std::span<const std::uint32_t> free_slots, const std::set<std::string>& excluded,
                                   core::U128 price, std::uint64_t shard_bytes, std::uint64_t duration);

}  // namespace velnar::node::orders
