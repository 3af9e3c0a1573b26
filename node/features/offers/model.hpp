// The offer service's plain values: the earnings preview, the endpoint text the
// offer carries, the post's business key and the intake's refusal sentences.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u128.hpp"
#include "node/features/offers/ports/offer_chain.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::offers {

inline constexpr std::string_view kNoActiveOffer = "This provider has no active offer.";
inline constexpr std::string_view kAutoMatchOff = "This provider has auto-match turned off.";
inline constexpr std::string_view kSlotOutOfRange = "The slot index is out of range for this order.";
inline constexpr std::string_view kSlotNotOpen = "This slot is no longer open.";
inline constexpr std::string_view kLengthDiffers = "The shard length differs from the order's shard size.";
inline constexpr std::string_view kOrderDoesNotFit = "The order does not fit this provider's offer.";
inline constexpr std::string_view kSlotPriceOverflows = "The slot price overflows.";
inline constexpr std::string_view kRootMismatch = "The shard does not match its on-chain fingerprint.";
inline constexpr std::string_view kRecordMissing = "The shard record is missing.";
inline constexpr std::string_view kShardLate = "The shard did not arrive in time.";
inline constexpr std::string_view kAlreadyMatching = "This slot is already being matched.";
inline constexpr std::string_view kNotMine =
    "The match transaction succeeded but the slot does not belong to this provider.";
inline constexpr std::string_view kNetworkNotReady = "The node's network is not ready yet.";
inline constexpr std::string_view kNoOffer = "No offer has been posted yet.";
inline constexpr std::string_view kSlotGone = "Slot no longer open.";
inline constexpr std::string_view kFingerprintReason = "Fingerprint mismatch.";

// One slot's earnings under given terms, as decimal texts.
struct OfferPreview {
  std::string per_check;
  std::string collateral;
  std::string revenue_min;
  std::string revenue_max;
  friend bool operator==(const OfferPreview&, const OfferPreview&) = default;
};

// The offer as the host API shows it.
struct OfferView {
  std::string price;
  std::string endpoint;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  friend bool operator==(const OfferView&, const OfferView&) = default;
};

OfferView offer_view(const ChainOffer& offer);

// Earnings of one slot: price per pricing unit, shard bytes, duration in base
// periods, k data shards and the base period length. Invalid "The number is too
// large." when an amount does not fit.
Result<OfferPreview> preview(core::U128 price, std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k,
                             std::uint64_t period_seconds);

// The rule error PROVIDER_UNAVAILABLE with `sentence`.
AppError unavailable(std::string_view sentence);

// {"iroh": address} as compact JSON with every object's keys in byte order;
// Invalid "Invalid iroh address: {}." when `address_json` is not JSON.
Result<std::string> endpoint_text(std::string_view address_json);

// The stable text hashed into a post's business key.
std::string debug_text(const OfferInput& input);
// "post_offer:{seconds}:{first 4 bytes of keccak(debug text + endpoint)}".
std::string post_offer_key(std::uint64_t seconds, const OfferInput& input, std::string_view endpoint);

// "match_slot:{order}:{slot}".
std::string match_slot_key(std::uint64_t order_id, std::uint32_t slot);

// "0x" and 40 lower-case hex digits.
std::string address_text(const core::Address& address);

}  // namespace velnar::node::offers
