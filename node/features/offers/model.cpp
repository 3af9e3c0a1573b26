/*
 * Works out what a slot costs and earns under given terms, and builds the texts that carry or
 * identify an offer. The preview settles the check schedule first, then the payment for one check,
 * and derives collateral and both revenue figures from that payment. Amounts stay 128-bit integers
 * until they leave as decimal text. The business keys are built from their inputs alone, so
 * repeating the same inputs gives the same key.
 */
#include "node/features/offers/model.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json_reader.hpp"
#include "core/pricing.hpp"
#include "core/schedule.hpp"

namespace velnar::node::offers {

namespace {

constexpr std::string_view kTooLarge = "The number is too large.";

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// Clamps at the largest U128 instead of wrapping round to a small sum.
core::U128 add_saturating(core::U128 a, core::U128 b) {
  core::U128 sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? core::kU128Max : sum;
}

}  // namespace

// The initializer is positional, so its order must follow OfferView's fields; swapping the two
// adjacent bools would still compile.
OfferView offer_view(const ChainOffer& offer) {
  return OfferView{core::u128_to_decimal(offer.price), offer.endpoint, offer.capacity_bytes, offer.max_duration,
                   offer.tolerance_bps, offer.auto_match, offer.active};
}

Result<OfferPreview> preview(core::U128 price, std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k,
                             std::uint64_t period_seconds) {
  const std::uint64_t step = core::check_step(duration, period_seconds);
  const std::uint64_t checks = core::check_count(duration, step);
  std::uint64_t seconds = 0;
  // A step too long to count in seconds is clamped, leaving per_period_payment to decide whether
  // the amount still fits.
  if (__builtin_mul_overflow(step, period_seconds, &seconds)) {
    seconds = std::numeric_limits<std::uint64_t>::max();
  }
  const std::optional<core::U128> payment = core::per_period_payment(price, shard_bytes, seconds);
  if (!payment) {
    return AppError::invalid(std::string(kTooLarge));
  }
  const core::U128 per_check = *payment;
  // For a price of 10^17, 64 shard bytes and one-period steps of 60 seconds, the payment is 148.15
  // rounded up to 149; two checks then need a collateral of 298.
  core::U128 collateral = 0;
  if (__builtin_mul_overflow(per_check, core::U128{checks}, &collateral)) {
    return AppError::invalid(std::string(kTooLarge));
  }
  // What the market pays the host of each proven check; the rest feeds the speed reward.
  const core::U128 base = core::host_payment(per_check);
  // A k of 0 is priced as 1, which keeps the divisor below from being zero in that case.
  std::uint32_t n = 0;
  if (__builtin_mul_overflow(std::uint32_t{3}, std::max<std::uint32_t>(k, 1), &n)) {
    return AppError::invalid(std::string(kTooLarge));
  }
  const core::U128 per_third = (n + 2) / 3;
  // The bonus is the remainder shared among a third of the n slots. For k = 2, n is 6 and
  // per_third is 2, so a remainder of 10 gives 60 / 2 = 30. The unsigned subtraction relies on
  // base not exceeding per_check.
  const core::U128 bonus = core::u128_mul_saturating(per_check - base, n) / per_third;
  const core::U128 best = add_saturating(base, bonus);
  // Revenue clamps at the largest U128, whereas an overflowing collateral has already been refused
  // above.
  return OfferPreview{core::u128_to_decimal(per_check), core::u128_to_decimal(collateral),
                      core::u128_to_decimal(core::u128_mul_saturating(base, checks)),
                      core::u128_to_decimal(core::u128_mul_saturating(best, checks))};
}

AppError unavailable(std::string_view sentence) {
  return AppError::rule(ErrorCode::ProviderUnavailable, std::string(sentence));
}

Result<std::string> endpoint_text(std::string_view address_json) {
  // The strict reader decides what is JSON (and names the fault); nlohmann's
  // objects keep their keys sorted, and dump() writes no white space.
  auto parsed = core::parse_json(address_json);
  if (!parsed) {
    return AppError::invalid("Invalid iroh address: " + parsed.error().display() + ".");
  }
  // The false turns exceptions off, so a failed parse comes back as a discarded value, which must
  // be tested before use.
  nlohmann::json value = nlohmann::json::parse(address_json, nullptr, false);
  if (value.is_discarded()) {
    return AppError::invalid("Invalid iroh address: " + std::string(address_json) + ".");
  }
  nlohmann::json wrapped = nlohmann::json::object();
  wrapped["iroh"] = std::move(value);
  return wrapped.dump();
}

std::string debug_text(const OfferInput& input) {
  return "OfferInput { price: " + core::u128_to_decimal(input.price) +
         ", capacity_bytes: " + std::to_string(input.capacity_bytes) +
         ", max_duration: " + std::to_string(input.max_duration) +
         ", tolerance_bps: " + std::to_string(input.tolerance_bps) +
         ", auto_match: " + (input.auto_match ? "true" : "false") + " }";
}

// The endpoint is appended because debug_text leaves it out. Any change to that text's wording or
// spacing changes the key, and so does a new value of seconds.
std::string post_offer_key(std::uint64_t seconds, const OfferInput& input, std::string_view endpoint) {
  const std::string text = debug_text(input) + std::string(endpoint);
  const core::Hash digest =
      core::keccak256(core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return "post_offer:" + std::to_string(seconds) + ":" + hex_of(digest.data(), 4);
}

// Carries no time, so a repeated match of the same slot falls under the same key.
std::string match_slot_key(std::uint64_t order_id, std::uint32_t slot) {
  return "match_slot:" + std::to_string(order_id) + ":" + std::to_string(slot);
}

std::string address_text(const core::Address& address) { return "0x" + hex_of(address.data(), address.size()); }

}  // namespace velnar::node::offers
