/*
 * Works out what storage costs on the chain from indexed orders, offers and slot-match events, and
 * renders the results as JSON text. The price comes from recent matches or, failing that, from the
 * cheapest offer; the order book adds that price to its sorted asks and bids, and the document
 * step then takes the finished book and reads orders again for the details a bid lacks. Prices
 * travel as decimal text and become 128-bit numbers only for comparing and arithmetic, which
 * saturates instead of wrapping. Results are gathered in locals from several separate reads, so
 * parts of one document may reflect slightly different moments. A failed read ends the call with
 * its error, and no partial result is returned.
 */
#include "node/features/market_data/service.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "node/features/chain_sync/service.hpp"
#include "node/shared/db/row_reader.hpp"

namespace velnar::node::market_data {
namespace {

using chain_sync::EventRow;
using chain_sync::OrderRow;
using chain_sync::SlotRow;
using nlohmann::json;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMatchedEventsCap = 10000;

// The inner join drops events whose order has no row. There is a row per event, so an order with
// three matched slots weighs three times in the average.
constexpr std::string_view kMatchedSlots =
    "SELECT o.price AS \"price!\", o.shard_bytes AS \"bytes!\" FROM chain_events e\n"
    "               JOIN chain_orders o ON o.order_id = e.order_id\n"
    "               WHERE e.name = 'SlotMatched' AND e.ts >= ?";

U128 add_saturating(U128 a, U128 b) {
  U128 sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? core::kU128Max : sum;
}

// A signed sum can overflow only when both operands have the same sign, so the sign of b alone
// tells which limit was passed.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? kI64Max : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// A plain cast would turn -1 into a huge unsigned number, which would then pass the "at least"
// checks on free space and duration.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Order ids go to the reads unsigned; a negative one (never indexed) as 0.
std::uint64_t id_of(std::int64_t id) { return non_negative(id); }

// Stable sort of `items` by (p(price), posted_at) ascending, each price parsed once.
template <typename T>
void sort_by_price_then_posted(std::vector<T>& items) {
  // Sorting goes over (price, index) pairs because the texts can't be compared directly: "10"
  // would come before "9".
  std::vector<std::pair<U128, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keys.emplace_back(p(items[i].price), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) {
      return a.first < b.first;
    }
    return items[a.second].posted_at < items[b.second].posted_at;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) {
    // Each index occurs once in keys, so no item is moved from twice.
    sorted.push_back(std::move(items[k.second]));
  }
  items = std::move(sorted);
}

std::string dump(const json& j) {
  // Indexed texts are passed through; a byte that is not UTF-8 must not end the document.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct MatchedRow {
  std::string price;
  std::int64_t bytes = 0;
};
constexpr db::RowReader kMatchedRow{&MatchedRow::price, &MatchedRow::bytes};

}  // namespace

// Reads a price text, with 0 for whatever can't be read. One leading plus is dropped, so "+25"
// gives 25 but "++25" gives 0. An unreadable price therefore sorts as the cheapest.
U128 p(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // u128_from_decimal refuses the empty text, any non-digit and overflow.
  return core::u128_from_decimal(text).value_or(0);
}

// Copies the offers that can take one shard of this size for this long, cheapest first and, at
// equal prices, earliest posted first. market_fill_price picks by position and depends on this
// order.
std::vector<OfferRow> eligible_offers(std::span<const OfferRow> offers, std::uint64_t shard_bytes,
                                      std::uint64_t duration) {
  std::vector<OfferRow> kept;
  for (const OfferRow& o : offers) {
    if (o.active && o.auto_match && non_negative(chain_sync::free_bytes(o)) >= shard_bytes &&
        non_negative(o.max_duration) >= duration) {
      kept.push_back(o);
    }
  }
  sort_by_price_then_posted(kept);
  return kept;
}

// The price at which count offers can be had, raised by bps and rounded up. With eligible prices
// 100, 103 and 110, count 2 and bps 50, the second offer gives 103; 103 * 10050 = 1035150, which
// divided by 10000 is 103 with a remainder, so the answer is 104. Empty when no offer is eligible.
std::optional<U128> market_fill_price(std::span<const OfferRow> offers, std::uint64_t shard_bytes,
                                      std::uint64_t duration, std::uint32_t count, std::uint32_t bps) {
  const std::vector<OfferRow> e = eligible_offers(offers, shard_bytes, duration);
  if (e.empty()) {
    return std::nullopt;
  }
  // A count of 0 is treated as 1. Without the test the subtraction would wrap, and the clamp below
  // would then pick the dearest offer.
  std::size_t i = count == 0 ? 0 : count - 1;
  // With fewer eligible offers than count, the dearest one sets the price. An offer counts once,
  // even if it has room for several shards.
  i = std::min(i, e.size() - 1);
  const U128 v = p(e[i].price);
  // Widened before adding, since a 32-bit sum would wrap for a bps near its maximum.
  const std::uint64_t f = 10000 + static_cast<std::uint64_t>(bps);
  const U128 x = core::u128_mul_saturating(v, f);
  // The remainder is tested separately because adding 9999 before the division could overflow when
  // x is saturated.
  return x / 10000 + (x % 10000 != 0 ? 1 : 0);
}

MarketDataService::MarketDataService(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> sync,
                                     std::shared_ptr<const clock::Clock> clock)
    : pool_(std::move(pool)), sync_(std::move(sync)), clock_(std::move(clock)) {}

std::shared_ptr<MarketDataService> build(db::Pool pool, std::shared_ptr<const chain_sync::ChainSyncService> sync,
                                         std::shared_ptr<const clock::Clock> clock) {
  return std::make_shared<MarketDataService>(std::move(pool), std::move(sync), std::move(clock));
}

// Capping at the signed maximum keeps the value non-negative, so subtracting a day from it can't
// overflow.
std::int64_t MarketDataService::now() const {
  const std::uint64_t t = clock_->now();
  return t > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(t);
}

// Tries two sources in turn: the average price of the last day's matches weighted by shard bytes,
// then the lowest auto-match offer. When neither exists the price is empty and the source says so.
// A read error is returned at once and does not lead to the next source.
Task<Result<MarketPrice>> MarketDataService::market_price_with_source() const {
  const std::int64_t since = now() - kDay;
  db::Pool pool = pool_;
  auto rows = co_await pool.run([since](db::Connection& c) -> Result<std::vector<MatchedRow>> {
    return kMatchedRow.all(c.query(kMatchedSlots, {since}));
  });
  if (!rows) {
    co_return rows.error();
  }
  U128 sum = 0;
  U128 total = 0;
  for (const MatchedRow& r : *rows) {
    // A size of zero or less gets no weight and drops out of both sums. Matches of 100 bytes at 10
    // and 300 bytes at 20 give 7000 / 400, which integer division rounds down to 17.
    const U128 w = r.bytes > 0 ? static_cast<U128>(r.bytes) : 0;
    sum = add_saturating(sum, core::u128_mul_saturating(p(r.price), w));
    total = add_saturating(total, w);
  }
  // Also guards the division: matches that all have zero weight count as no matches.
  if (total > 0) {
    co_return MarketPrice{sum / total, kSourceMatched24h};
  }

  auto offers = co_await sync_->active_offers();
  if (!offers) {
    co_return offers.error();
  }
  // Kept optional because 0 is a possible parsed price and can't double as "none found".
  std::optional<U128> lowest;
  for (const OfferRow& o : *offers) {
    // The same filter as for the book's asks. Free space and duration are not checked here, unlike
    // in eligible_offers.
    if (!o.auto_match) {
      continue;
    }
    const U128 v = p(o.price);
    if (!lowest || v < *lowest) {
      lowest = v;
    }
  }
  if (lowest) {
    co_return MarketPrice{lowest, kSourceLowestOffer};
  }
  co_return MarketPrice{std::nullopt, kSourceNone};
}

// Builds asks, then bids, then the price. The price makes its own reads of matches and offers, so
// it can reflect newer data than the asks beside it.
Task<Result<OrderBook>> MarketDataService::order_book() const {
  OrderBook book;
  auto offers = co_await sync_->active_offers();
  if (!offers) {
    co_return offers.error();
  }
  for (const OfferRow& o : *offers) {
    if (o.auto_match) {
      book.asks.push_back({o.provider, o.price, chain_sync::free_bytes(o), o.max_duration, o.tolerance_bps, o.posted_at});
    }
  }
  sort_by_price_then_posted(book.asks);

  auto orders = co_await sync_->all_orders();
  if (!orders) {
    co_return orders.error();
  }
  for (const OrderRow& o : *orders) {
    const std::uint64_t id = id_of(o.order_id);
    // One read per order, open or not, so the cost of a book grows with the number of indexed
    // orders.
    auto slots = co_await sync_->slots(id);
    if (!slots) {
      co_return slots.error();
    }
    const auto open = static_cast<std::uint64_t>(
        std::count_if(slots->begin(), slots->end(), [](const SlotRow& s) { return s.status == 0; }));
    // An order whose slots are all taken, or that has none, makes no bid.
    if (open >= 1) {
      book.bids.push_back({o.owner, o.price, o.order_id, o.shard_bytes, o.duration, open});
    }
  }
  // Dearest first; equal prices keep the read's order (higher id first).
  std::vector<std::pair<U128, std::size_t>> keys;
  keys.reserve(book.bids.size());
  for (std::size_t i = 0; i < book.bids.size(); ++i) {
    keys.emplace_back(p(book.bids[i].price), i);
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Bid> bids;
  bids.reserve(keys.size());
  for (const auto& k : keys) {
    bids.push_back(std::move(book.bids[k.second]));
  }
  book.bids = std::move(bids);

  auto price = co_await market_price_with_source();
  if (!price) {
    co_return price.error();
  }
  if (price->price) {
    book.market_price = core::u128_to_decimal(*price->price);
  }
  book.market_price_source = std::string(price->source);
  co_return book;
}

// One point per matched event with a known order, in the reverse of the order the events are read.
// It asks for events from time 0 with the largest possible limit, so the work grows with the whole
// history.
Task<Result<std::vector<PricePoint>>> MarketDataService::price_history() const {
  std::optional<std::string> name = std::string("SlotMatched");
  std::optional<std::string> party;
  const std::int64_t since = 0;
  const std::int64_t limit = kI64Max;
  auto events = co_await sync_->events(std::move(name), std::move(party), since, limit);
  if (!events) {
    co_return events.error();
  }
  std::reverse(events->begin(), events->end());
  // Each order is read at most once per call.
  std::map<std::int64_t, std::optional<std::string>> prices;
  std::vector<PricePoint> points;
  for (const EventRow& e : *events) {
    if (!e.order_id) {
      continue;
    }
    auto known = prices.find(*e.order_id);
    if (known == prices.end()) {
      auto order = co_await sync_->order(id_of(*e.order_id));
      if (!order) {
        co_return order.error();
      }
      std::optional<std::string> price;
      if (order->has_value()) {
        price = (*order)->price;
      }
      // A missing order is stored too, as an empty price, so its later events neither read it
      // again nor add a point.
      known = prices.emplace(*e.order_id, std::move(price)).first;
    }
    if (known->second) {
      points.push_back({e.ts, *known->second});
    }
  }
  co_return points;
}

Task<Result<std::string>> MarketDataService::order_book_json() const {
  auto book = co_await order_book();
  if (!book) {
    co_return book.error();
  }
  auto doc = co_await document_of(std::move(*book));
  co_return doc;
}

// Adds to the book what it does not hold: the bytes matched in the last day, and each bid's slot
// total and placing time. Both loops share one map of orders, so an order found among the matches
// is not read again for its bid.
Task<Result<std::string>> MarketDataService::document_of(OrderBook book) const {
  const std::uint64_t raw_now = clock_->now();
  // A clock value beyond the signed range becomes 0 here, not the maximum as in now(), so the
  // window then starts at -86400.
  const std::int64_t now_s = raw_now > static_cast<std::uint64_t>(kI64Max) ? 0 : static_cast<std::int64_t>(raw_now);
  const std::int64_t since = now_s - kDay;

  std::optional<std::string> name = std::string("SlotMatched");
  std::optional<std::string> party;
  const std::int64_t limit = kMatchedEventsCap;
  auto matched = co_await sync_->events(std::move(name), std::move(party), since, limit);
  if (!matched) {
    co_return matched.error();
  }
  // Each order is read at most once per document: up to 10,000 matched
  // events name far fewer orders, and the bids name some of them again.
  std::map<std::uint64_t, std::optional<OrderRow>> orders;
  std::int64_t matched_bytes = 0;
  for (const EventRow& e : *matched) {
    // An event without an order names no order to count.
    if (!e.order_id) {
      continue;
    }
    const std::uint64_t id = id_of(*e.order_id);
    auto known = orders.find(id);
    if (known == orders.end()) {
      auto read = co_await sync_->order(id);
      if (!read) {
        co_return read.error();
      }
      known = orders.emplace(id, std::move(*read)).first;
    }
    if (known->second) {
      // Added once per event: three matches of an order with 1000-byte shards count 3000.
      matched_bytes = add_saturating(matched_bytes, known->second->shard_bytes);
    }
  }

  json open_orders = json::array();
  for (const Bid& b : book.bids) {
    const std::uint64_t id = id_of(b.order_id);
    auto known = orders.find(id);
    if (known == orders.end()) {
      auto read = co_await sync_->order(id);
      if (!read) {
        co_return read.error();
      }
      known = orders.emplace(id, std::move(*read)).first;
    }
    // The pointer stays good while the map grows, since std::map never moves its elements.
    const std::optional<OrderRow>* order = &known->second;
    json o = json::object();
    // As text the id keeps all its digits in readers that hold JSON numbers as doubles, which are
    // exact only up to 2^53.
    o["order_id"] = std::to_string(b.order_id);
    o["owner"] = b.owner;
    o["price"] = b.price;
    o["duration"] = b.duration;
    o["shard_bytes"] = b.shard_bytes;
    o["open_slots"] = b.open_slots;
    // If the order is not found, the bid is still listed, with 0 for its slot total and placing
    // time.
    o["total_slots"] = order->has_value() ? (*order)->n : 0;
    o["placed_at"] = order->has_value() ? (*order)->placed_at : 0;
    open_orders.push_back(std::move(o));
  }

  json offers = json::array();
  for (const Ask& a : book.asks) {
    json o = json::object();
    o["provider"] = a.provider;
    o["price"] = a.price;
    o["capacity_bytes"] = a.capacity_bytes;
    o["max_duration"] = a.max_duration;
    o["tolerance_bps"] = a.tolerance_bps;
    // Constant because order_book admits only auto-match offers as asks.
    o["auto_match"] = true;
    o["posted_at"] = a.posted_at;
    offers.push_back(std::move(o));
  }

  // nlohmann's object is a std::map: members come out in byte order of the keys.
  json doc = json::object();
  // The member is present even without a price, as null.
  doc["market_price"] = book.market_price ? json(*book.market_price) : json(nullptr);
  doc["market_price_source"] = book.market_price_source;
  doc["matched_bytes_24h"] = matched_bytes;
  doc["offers"] = std::move(offers);
  doc["open_orders"] = std::move(open_orders);
  doc["updated_at"] = clock_->now();
  co_return dump(doc);
}

std::string price_history_document(const std::vector<PricePoint>& points) {
  json doc = json::array();
  for (const PricePoint& pt : points) {
    // nlohmann turns a braced list of pairs that each start with a string into an object, not an
    // array. No points at all give "[]".
    doc.push_back(json{{"at", pt.at}, {"price", pt.price}});
  }
  return dump(doc);
}

Task<Result<std::string>> MarketDataService::price_history_json() const {
  auto points = co_await price_history();
  if (!points) {
    co_return points.error();
  }
  co_return price_history_document(*points);
}

}  // namespace velnar::node::market_data
