// Quoting and planning of orders: the slot terms of a price, the quote of an
// order against the indexed market, the upload plan of a source, the network
// fee of placing, and the default k. They hold no state; the chain port and
// the index are read afresh by each call, which may run concurrently.
// References passed in must outlive the returned task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/features/chain_sync/model.hpp"
#include "node/features/orders/model.hpp"
#include "node/features/orders/ports/orders_chain.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}  // namespace velnar::node::chain_sync

namespace velnar::node::orders {

inline constexpr std::string_view kZeroKOrDurationMessage = "k and the duration must be greater than 0.";
inline constexpr std::string_view kNoMarketPriceMessage = "There are no fitting offers yet to get a market price.";
// A byte count as the window writes it: 1000-based units, three significant
// digits from 1 KB up ("401 B", "10.0 MB", "4.00 MB").
std::string size_text(std::uint64_t bytes);
// A shard larger than what every auto-matching offer can still take.
std::string too_large_message(std::uint64_t shard_bytes, std::uint64_t largest_free);
inline constexpr std::string_view kPriceTooLargeMessage = "The price is too large.";
inline constexpr std::string_view kDurationTooLongMessage = "The duration is too long.";
inline constexpr std::string_view kTotalTooLargeMessage = "The total cost is too large.";
inline constexpr std::uint32_t kMaxDefaultK = 8;

// The step, checks and per-check payment of a slot at `price` for
// `duration` base periods. The chain's error as it came; Invalid "The price
// is too large." when the payment does not fit 128 bits.
Task<Result<Terms>> terms(const OrdersChain& chain, U128 price, std::uint64_t shard_bytes, std::uint64_t duration);

// The quote of an order of k data shards over offers_for_renter: price,
// terms, costs, and how many eligible offers exist and would accept the price. Errors: Invalid for a
// zero k or duration and for costs beyond 128 bits; NOT_READY for a market
// price without eligible offers (too_large_message when offers exist but none
// has room for a shard); the index's and the chain's errors as they came.
Task<Result<QuoteOut>> quote(const OrdersChain& chain, const chain_sync::ChainSyncService& index, Pricing pricing,
                             std::uint64_t shard_bytes, std::uint64_t duration, std::uint32_t k);

// The plan of uploading `path` with k data shards, measured on the blocking
// pool. The inspection's error as it came; a Codec error when the layout
// refuses k; a Storage error when the blocking work itself failed.
Task<Result<UploadPlanOut>> plan(std::string path, std::uint32_t k);

// The fee in wei, as decimal text, of the approval and the placement of an
// order shaped like `quote`; the chain's error as it came.
Task<Result<std::string>> estimate_place_fee(const OrdersChain& chain, const QuoteOut& quote);

// The active offers an order of this wallet can be matched with: the
// wallet's own offer is left out, as matching leaves it out (all of them
// while the wallet's address is unknown). The index's error as it came.
Task<Result<std::vector<chain_sync::OfferRow>>> offers_for_renter(const OrdersChain& chain,
                                                                  const chain_sync::ChainSyncService& index);

// A third of the auto-matching offers_for_renter, within 1..8.
Task<Result<std::uint32_t>> default_k(const OrdersChain& chain, const chain_sync::ChainSyncService& index);

// price_of_text of the offer's price: unreadable is 2^128 - 1.
U128 price_of(const chain_sync::OfferRow& offer);

}  // namespace velnar::node::orders
