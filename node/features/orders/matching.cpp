// The matching loop: order passes that pick hosts for free slots, send them
// their shards with bounded puts and follow the attempts on the chain index.
#include "node/features/orders/matching.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/pricing.hpp"
#include "core/schedule.hpp"
#include "node/features/market_data/service.hpp"

namespace velnar::node::orders {
namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// An offer's price; text that is not a decimal amount is the largest price, so
// no order accepts it.
core::U128 asked_price(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text).value_or(core::kU128Max);
}

std::uint32_t tolerance_of(std::int64_t bps) {
  return bps < 0 || bps > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(bps);
}

}  // namespace

std::chrono::milliseconds put_limit(const MatchOptions& options, std::uint64_t shard_bytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::uint64_t mib = shard_bytes / kMiB + (shard_bytes % kMiB != 0 ? 1 : 0);
  using Rep = std::chrono::milliseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep base = std::max<Rep>(options.put_base.count(), 0);
  const Rep per = std::max<Rep>(options.put_per_mib.count(), 0);
  Rep extra = 0;
  if (per != 0 && mib > static_cast<std::uint64_t>(kMax / per)) {
    extra = kMax;
  } else {
    extra = per * static_cast<Rep>(mib);
  }
  return std::chrono::milliseconds(extra > kMax - base ? kMax : base + extra);
}

std::int64_t match_window(std::int64_t step, std::uint64_t period_seconds) {
  const std::uint64_t s = step < 1 ? 1 : static_cast<std::uint64_t>(step);
  return static_cast<std::int64_t>(core::match_deadline(s, period_seconds));
}

std::vector<Pick> plan_assignments(std::span<const chain_sync::OfferRow> offers,
                                   std::span<const std::uint32_t> free_slots, const std::set<std::string>& excluded,
                                   core::U128 price, std::uint64_t shard_bytes, std::uint64_t duration) {
  std::vector<Pick> picks;
  auto slot = free_slots.begin();
  for (const auto& offer : market_data::eligible_offers(offers, shard_bytes, duration)) {
    if (slot == free_slots.end()) {
      break;
    }
    std::string provider = ascii_lower(offer.provider);
    if (excluded.contains(provider) ||
        !core::price_acceptable(price, asked_price(offer.price), tolerance_of(offer.tolerance_bps))) {
      continue;
    }
    picks.push_back(Pick{std::move(provider), offer.endpoint, *slot});
    ++slot;
  }
  return picks;
}

}  // namespace velnar::node::orders
