// MarketDataService: the market as prices, read from the chain index: the
// market price with its source, the offers eligible for a shard in the
// market's order of preference, the fill price of an order, the order book
// and the price history with their JSON documents. Holds no mutable state:
// any number of tasks may call one shared service at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/u128.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}  // namespace velnar::node::chain_sync

namespace velnar::node::market_data {

using core::U128;
using chain_sync::OfferRow;

inline constexpr std::string_view kSourceMatched24h = "matched_24h";
inline constexpr std::string_view kSourceLowestOffer = "lowest_offer";
inline constexpr std::string_view kSourceNone = "none";

// An amount as the index stores it: one optional leading "+", then ASCII
// digits only, at most 2^128 - 1; anything else is 0. Never fails.
U128 p(std::string_view text);

// The offers that can take a shard of `shard_bytes` for `duration` base
// periods (active, auto-matching, free capacity and longest duration at least
// those; negative values count as 0), cheapest first by p(price), then
// oldest posted_at first, else input order.
std::vector<OfferRow> eligible_offers(std::span<const OfferRow> offers, std::uint64_t shard_bytes,
                                      std::uint64_t duration);

// The price of the count-th cheapest eligible offer (the cheapest for count
// 0, the dearest when fewer qualify), raised by `bps` basis points and
// rounded up; none when no offer qualifies. Saturates at 2^128 - 1.
std::optional<U128> market_fill_price(std::span<const OfferRow> offers, std::uint64_t shard_bytes,
                                      std::uint64_t duration, std::uint32_t count, std::uint32_t bps);

// The market price and where it comes from: (price, "matched_24h"),
// (price, "lowest_offer") or (none, "none").
struct MarketPrice {
  std::optional<U128> price;
  std::string_view source = kSourceNone;
  friend bool operator==(const MarketPrice&, const MarketPrice&) = default;
};

// One auto-matching offer of the book.
struct Ask {
  std::string provider;
  std::string price;
  std::int64_t capacity_bytes = 0;
  std::int64_t max_duration = 0;
  std::int64_t tolerance_bps = 0;
  std::int64_t posted_at = 0;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// One order with open slots.
struct Bid {
  std::string owner;
  std::string price;
  std::int64_t order_id = 0;
  std::int64_t shard_bytes = 0;
  std::int64_t duration = 0;
  std::uint64_t open_slots = 0;
  friend bool operator==(const Bid&, const Bid&) = default;
};

struct OrderBook {
  std::vector<Ask> asks;  // cheapest first, then oldest
  std::vector<Bid> bids;  // dearest first, then highest order id
  std::optional<std::string> market_price;
  std::string market_price_source;
  friend bool operator==(const OrderBook&, const OrderBook&) = default;
};

// One matched slot at its order's price.
struct PricePoint {
  std::int64_t at = 0;
  std::string price;
  friend bool operator==(const PricePoint&, const PricePoint&) = default;
};

class MarketDataService {
 public:
  MarketDataService(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> sync,
                    std::shared_ptr<const clock::Clock> clock);

  // The clock in Unix seconds, saturated at 2^63 - 1.
  std::int64_t now() const;

  // The byte-weighted average price of the slots matched in the last 24
  // hours (truncated), or else the lowest auto-matching offer. A failed read
  // is returned as it came.
  Task<Result<MarketPrice>> market_price_with_source() const;

  // Asks, bids and the market price; any failed read ends it with its error.
  Task<Result<OrderBook>> order_book() const;
  // One point per SlotMatched event whose order is indexed, oldest first.
  Task<Result<std::vector<PricePoint>>> price_history() const;

  // The answer of get_order_book: the book with the bytes matched in the
  // last 24 hours, each bid's total slots and placing time, and the time it
  // was built; compact JSON with every object's keys in byte order.
  Task<Result<std::string>> order_book_json() const;
  // The answer of get_price_history: [{"at":..,"price":".."},...].
  Task<Result<std::string>> price_history_json() const;

 private:
  Task<Result<std::string>> document_of(OrderBook book) const;

  const db::Pool pool_;
  const std::shared_ptr<const chain_sync::ChainSyncService> sync_;
  const std::shared_ptr<const clock::Clock> clock_;
};

// The price-history document of `points`.
std::string price_history_document(const std::vector<PricePoint>& points);

std::shared_ptr<MarketDataService> build(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> sync,
                                         std::shared_ptr<const clock::Clock> clock);

}  // namespace velnar::node::market_data
