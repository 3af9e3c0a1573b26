/*
 * Prices an order against the indexed offers and plans an upload before anything is sent. quote
 * takes the offers from offers_for_renter, settles a price, passes it to terms for the per-check
 * payment, and multiplies that up to the slot and the whole order; estimate_place_fee then works
 * from the finished quote. plan measures a source on the blocking pool and yields the shard size
 * that a quote needs. Costs are 128-bit integers, and a product in quote that does not fit ends in
 * an error instead of wrapping.
 */
#include "node/features/orders/quoting.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include "codec/layout.hpp"
#include "codec/stream.hpp"
#include "core/merkle.hpp"
#include "core/pricing.hpp"
#include "core/schedule.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/market_data/service.hpp"
#include "node/features/upload/service.hpp"
#include "node/shared/runtime/blocking.hpp"

namespace velnar::node::orders {
namespace {

std::optional<U128> mul_checked(U128 a, U128 b) {
  U128 p = 0;
  if (__builtin_mul_overflow(a, b, &p)) {
    return std::nullopt;
  }
  return p;
}

// The double's exact decimal digits rounded half up to `digits` places, as
// the window's toFixed does ("%.*f" would round an exact half to even).
std::string fixed_half_up(double v, int digits) {
  // size_text passes 0 or a value of at least 1, and such a double has at most 52 decimals, so 60
  // places print it exactly. The longest text, 18446 PB with its decimals, is 66 characters.
  std::array<char, 128> buf{};
  std::snprintf(buf.data(), buf.size(), "%.60f", v);
  std::string text(buf.data());
  const std::size_t point = text.find('.');
  std::string kept = text.substr(0, point) + text.substr(point + 1, static_cast<std::size_t>(digits));
  if (text[point + 1 + static_cast<std::size_t>(digits)] >= '5') {
    std::size_t i = kept.size();
    // Carries through trailing nines: 999.999 at 0 digits keeps "999", which becomes "000", and
    // the insert below makes it "1000".
    while (i > 0 && kept[i - 1] == '9') {
      kept[--i] = '0';
    }
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  // Counted after the carry, which may have added a digit in front.
  const std::size_t whole = kept.size() - static_cast<std::size_t>(digits);
  return digits == 0 ? kept : kept.substr(0, whole) + "." + kept.substr(whole);
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"B", "KB", "MB", "GB", "TB", "PB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so 10^18 bytes is "1000 PB" and the index stays inside the table.
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  const int digits = unit == 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return fixed_half_up(value, digits) + " " + kUnits[unit];
}

std::string too_large_message(std::uint64_t shard_bytes, std::uint64_t largest_free) {
  return "This file is larger than every offer's free capacity: each of its shards needs " + size_text(shard_bytes) +
         " and the largest free capacity is " + size_text(largest_free) + ". More providers make smaller shards.";
}

U128 price_of(const chain_sync::OfferRow& offer) { return price_of_text(offer.price); }

Task<Result<Terms>> terms(const OrdersChain& chain, U128 price, std::uint64_t shard_bytes, std::uint64_t duration) {
  VELNAR_CO_TRY_ASSIGN(const std::uint64_t period, co_await chain.period_len());
  Terms out;
  out.step = core::check_step(duration, period);
  out.checks = core::check_count(duration, out.step);
  std::uint64_t seconds = 0;
  // Saturates, since a wrapped product would stand for a short time and give too small a payment.
  if (__builtin_mul_overflow(out.step, period, &seconds)) {
    seconds = std::numeric_limits<std::uint64_t>::max();
  }
  const auto per_check = core::per_period_payment(price, shard_bytes, seconds);
  if (!per_check) {
    co_return AppError::invalid(std::string(kPriceTooLargeMessage));
  }
  out.per_check = *per_check;
  co_return out;
}

namespace {

// Addresses as the index and the wallet write them, compared without case.
bool same_provider(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  // tolower needs a value in the range of unsigned char, hence the casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Task<Result<std::vector<chain_sync::OfferRow>>> offers_for_renter(const OrdersChain& chain,
                                                                  const chain_sync::ChainSyncService& index) {
  VELNAR_CO_TRY_ASSIGN(std::vector<chain_sync::OfferRow> offers, co_await index.active_offers());
  // Kept as a Result and not unwrapped by the macro, because a failure here must not end the call.
  const Result<std::string> me = co_await chain.my_address();
  if (me) {
    std::erase_if(offers, [&me](const chain_sync::OfferRow& o) { return same_provider(o.provider, *me); });
  }
  co_return offers;
}

Task<Result<QuoteOut>> quote(const OrdersChain& chain, const chain_sync::ChainSyncService& index, Pricing pricing,
                             std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k) {
  if (k == 0 || duration == 0) {
    co_return AppError::invalid(std::string(kZeroKOrDurationMessage));
  }
  // Worked out in 64 bits and capped at 2^32 - 1, so a huge k cannot wrap to a small n.
  const auto n = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{k} * 3, std::numeric_limits<std::uint32_t>::max()));
  VELNAR_CO_TRY_ASSIGN(const std::vector<chain_sync::OfferRow> offers, co_await offers_for_renter(chain, index));
  const std::vector<chain_sync::OfferRow> eligible = market_data::eligible_offers(offers, shard_bytes, duration);
  std::uint64_t largest_free = 0;
  bool matching_offers = false;
  // Takes auto-matching offers whatever their longest duration, so largest_free tells whether size
  // alone rules out a shard.
  for (const chain_sync::OfferRow& o : offers) {
    if (o.active && o.auto_match) {
      matching_offers = true;
      largest_free = std::max<std::uint64_t>(largest_free, static_cast<std::uint64_t>(chain_sync::free_bytes(o)));
    }
  }
  U128 price = pricing.price;
  if (pricing.kind == Pricing::Kind::Market) {
    const auto fill = market_data::market_fill_price(offers, shard_bytes, duration, n, pricing.slippage_bps);
    // Size is blamed only when even the largest room is too small; offers refused for another
    // reason, such as duration, lead to the general message.
    if (!fill && matching_offers && shard_bytes > largest_free) {
      co_return AppError::rule(ErrorCode::NotReady, too_large_message(shard_bytes, largest_free));
    }
    if (!fill) {
      co_return AppError::rule(ErrorCode::NotReady, std::string(kNoMarketPriceMessage));
    }
    price = *fill;
  }
  VELNAR_CO_TRY_ASSIGN(const Terms t, co_await terms(chain, price, shard_bytes, duration));
  // One slot first, then all n, so the error names the product that failed. With 100,000 a check,
  // 10 checks and n = 6 the results are 1,000,000 and 6,000,000.
  const auto slot_price = mul_checked(t.per_check, t.checks);
  if (!slot_price) {
    co_return AppError::invalid(std::string(kDurationTooLongMessage));
  }
  const auto total = mul_checked(*slot_price, n);
  if (!total) {
    co_return AppError::invalid(std::string(kTotalTooLargeMessage));
  }
  std::uint64_t fitting = 0;
  for (const chain_sync::OfferRow& offer : eligible) {
    // A tolerance below 0 or beyond 32 bits counts as 0, the strictest reading.
    const std::uint32_t tolerance =
        offer.tolerance_bps >= 0 && offer.tolerance_bps <= std::numeric_limits<std::uint32_t>::max()
            ? static_cast<std::uint32_t>(offer.tolerance_bps)
            : 0;
    if (core::price_acceptable(price, price_of(offer), tolerance)) {
      ++fitting;
    }
  }
  QuoteOut out;
  out.k = k;
  out.n = n;
  out.shard_bytes = shard_bytes;
  out.duration = duration;
  out.step = t.step;
  out.checks = t.checks;
  out.price = core::u128_to_decimal(price);
  out.per_check = core::u128_to_decimal(t.per_check);
  out.slot_price = core::u128_to_decimal(*slot_price);
  out.total_cost = core::u128_to_decimal(*total);
  out.fitting_offers = fitting;
  // Counts eligible offers whatever their price, unlike fitting_offers.
  out.market_available = eligible.size() >= n;
  out.largest_free_bytes = largest_free;
  co_return out;
}

Task<Result<UploadPlanOut>> plan(std::string path, std::uint32_t k) {
  // Captures a copy, as path itself is moved into the answer further down.
  std::function<Result<upload::SourcePlan>()> inspect = [path] { return upload::inspect_source(path); };
  // Lives outside the try block so that a returned error and a thrown one are unwrapped at the
  // same place below.
  std::optional<Result<upload::SourcePlan>> measured;
  try {
    auto done = co_await runtime::blocking(std::move(inspect));
    measured.emplace(std::move(done));
  } catch (const std::exception& e) {
    measured.emplace(AppError::storage(e.what()));
  }
  VELNAR_CO_TRY_ASSIGN(const upload::SourcePlan source, std::move(*measured));
  const std::uint64_t encrypted = codec::ciphertext_len(source.packed);
  auto layout = codec::Layout::create(encrypted, k);
  if (!layout) {
    co_return AppError::codec(layout.error());
  }
  UploadPlanOut out;
  out.path = std::move(path);
  out.name = source.name;
  out.kind = source.is_folder ? "folder" : "file";
  out.size_bytes = source.size;
  out.file_count = source.files;
  out.encrypted_bytes = encrypted;
  out.k = k;
  out.n = layout->n;
  out.shard_bytes = layout->shard_bytes;
  out.estimated = source.is_folder;
  co_return out;
}

Task<Result<std::string>> estimate_place_fee(const OrdersChain& chain, const QuoteOut& quote) {
  // Amounts as the index reads them: unreadable text is 0.
  const auto read = [](const std::string& text) { return market_data::p(text); };
  // A sample with the quote's shape: n roots and n leaf counts. The quote carries no hashes and no
  // manifest, so those are filler of a fixed pattern.
  PlaceOrderCall call;
  call.price = read(quote.price);
  call.duration = quote.duration;
  call.shard_bytes = quote.shard_bytes;
  call.k = quote.k;
  core::Bytes32 root{};
  root.fill(0x01);
  call.roots.assign(quote.n, root);
  call.leaf_counts.assign(quote.n, std::max<std::uint64_t>(1, core::leaf_count(quote.shard_bytes)));
  call.manifest.assign(512, 0x5a);
  const U128 need = read(quote.total_cost);
  VELNAR_CO_TRY_ASSIGN(const U128 fee, co_await chain.place_fee(call, need));
  co_return core::u128_to_decimal(fee);
}

Task<Result<std::uint32_t>> default_k(const OrdersChain& chain, const chain_sync::ChainSyncService& index) {
  VELNAR_CO_TRY_ASSIGN(const std::vector<chain_sync::OfferRow> offers, co_await offers_for_renter(chain, index));
  const auto matching =
      static_cast<std::uint64_t>(std::count_if(offers.begin(), offers.end(), [](const auto& o) { return o.auto_match; }));
  // 11 matching offers give 3; 2 give 0, raised to 1; 30 give 10, cut to 8.
  co_return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(matching / 3, 1, kMaxDefaultK));
}

}  // namespace velnar::node::orders
