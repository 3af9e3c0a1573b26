// The chain index's records: the rows its reads return, the record of an
// order the node has just placed, and the value conventions of its columns
// (saturated 64-bit integers, decimal amounts, lower-case hex texts). Plain
// values and pure helpers; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"

namespace velnar::node::chain_sync {

// The key-value entry holding the last fully indexed block, decimal text.
inline constexpr std::string_view kCursorKey = "chain_sync.block";
// Blocks covered by one index step at most.
inline constexpr std::uint64_t kWindowBlocks = 5000;
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Slot status codes as the market reports them.
inline constexpr std::uint8_t kSlotOpen = 0;
inline constexpr std::uint8_t kSlotMatched = 1;
inline constexpr std::uint8_t kSlotTerminated = 2;
inline constexpr std::uint8_t kSlotCancelled = 3;
inline constexpr std::uint8_t kSlotWithdrawn = 4;

// An unsigned value as the signed column stores it: at most 2^63 - 1.
constexpr std::int64_t saturate_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v);
}

// a + b, or 2^64 - 1 when the sum does not fit.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A stored block cursor: decimal digits with one optional leading "+", no
// other character, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_cursor(std::string_view text);

// The text with ASCII upper-case letters lowered (addresses as the index
// stores them).
std::string lower_ascii(std::string_view text);

using chain::OfferView;
using chain::OrderView;
using chain::SlotView;

struct OfferRow {
  std::string provider;
  std::string price;
  std::int64_t capacity_bytes = 0;
  std::int64_t max_duration = 0;
  std::int64_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  std::int64_t posted_at = 0;
  // Shard bytes of the host's matched slots, as the index knows them.
  std::int64_t used_bytes = 0;
  friend bool operator==(const OfferRow&, const OfferRow&) = default;
};

// What the offer can still take: its capacity less the bytes its host holds,
// at least 0.
inline std::int64_t free_bytes(const OfferRow& o) {
  const std::int64_t used = o.used_bytes < 0 ? 0 : o.used_bytes;
  return o.capacity_bytes <= used ? 0 : o.capacity_bytes - used;
}

struct OrderRow {
  std::int64_t order_id = 0;
  std::string owner;
  std::string price;
  std::int64_t duration = 0;
  std::int64_t step = 0;
  std::int64_t checks = 0;
  std::string per_check;
  std::int64_t shard_bytes = 0;
  std::int64_t k = 0;
  std::int64_t n = 0;
  std::optional<std::vector<std::uint8_t>> manifest;
  std::optional<std::string> file_key;
  std::int64_t placed_at = 0;
  friend bool operator==(const OrderRow&, const OrderRow&) = default;
};

struct SlotRow {
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::string root;
  std::int64_t leaf_count = 0;
  std::optional<std::string> provider;
  std::int64_t status = 0;
  std::string collateral;
  std::optional<std::int64_t> first_period;
  std::optional<std::int64_t> last_proof_period;
  std::optional<std::int64_t> last_miss_period;
  std::optional<std::int64_t> matched_at;
  friend bool operator==(const SlotRow&, const SlotRow&) = default;
};

struct EventRow {
  std::int64_t id = 0;
  std::int64_t block = 0;
  std::string tx_hash;
  std::string name;
  std::optional<std::int64_t> order_id;
  std::optional<std::string> owner;
  std::optional<std::string> provider;
  std::string data;
  std::int64_t ts = 0;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};

// An order the node has just placed, as its order recording hands it over.
// The slot count is the number of roots.
struct NewOrder {
  std::uint64_t order_id = 0;
  std::string owner;  // any letter case
  core::U128 price = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  core::U128 per_check = 0;
  std::uint64_t shard_bytes = 0;
  std::uint32_t k = 0;
  std::vector<core::Bytes32> roots;
  std::vector<std::uint64_t> leaf_counts;
  std::vector<std::uint8_t> manifest;
};

}  // namespace velnar::node::chain_sync
