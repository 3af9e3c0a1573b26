// Stored shards as the node sees them (StoredShard, ShardState, NewShard), the
// raw row of `stored_shards` (ShardRow) and the conversions between rows and
// records. Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/u128.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::storage {

// The life of a stored shard. Received, Matching and Matched are live: the shard
// occupies space and blocks a second slot of its order on this host.
enum class ShardState : std::uint8_t { Received, Matching, Matched, Released, Rejected };

// "received", "matching", "matched", "released", "rejected".
std::string_view state_text(ShardState state);
// The state of an exact stored text; Storage "Unknown shard state: {}." otherwise.
Result<ShardState> parse_state(std::string_view text);
bool is_live(ShardState state);

// One stored shard. The order terms (price .. collateral) are copied at admission.
struct StoredShard {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;  // "0x" and 40 lower-case hex digits
  core::Hash root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;
  std::string path;
  ShardState state = ShardState::Matching;
  std::uint64_t created_at = 0;
  core::U128 price = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  core::U128 per_check = 0;
  core::U128 collateral = 0;
  std::optional<std::uint64_t> first_period;
  std::optional<std::string> match_tx;
  std::optional<std::string> error;
  std::uint64_t updated_at = 0;

  friend bool operator==(const StoredShard&, const StoredShard&) = default;
};

// What the intake records; state and time are given to the write separately.
struct NewShard {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;
  core::Hash root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  core::U128 price = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  core::U128 per_check = 0;
  core::U128 collateral = 0;
};

// One row of `stored_shards` exactly as read.
struct ShardRow {
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::string owner;
  std::string root;
  std::int64_t leaf_count = 0;
  std::int64_t size = 0;
  std::string path;
  std::string state;
  std::int64_t created_at = 0;
  std::string price;
  std::int64_t duration = 0;
  std::int64_t step = 0;
  std::int64_t checks = 0;
  std::string per_check;
  std::string collateral;
  std::optional<std::int64_t> first_period;
  std::optional<std::string> match_tx;
  std::optional<std::string> error;
  std::int64_t updated_at = 0;
};

// "The number is too large."
inline constexpr std::string_view kNumberTooLarge = "The number is too large.";

// The value as a signed 64-bit column value; Invalid kNumberTooLarge above 2^63 - 1.
Result<std::int64_t> to_i64(std::uint64_t value);

// 32 bytes from stored hex: every leading "0x" is dropped, digits of either case.
// Storage "Malformed hex value in the database." for bad hex, Storage "A 32-byte
// value in the database is malformed." for another length.
Result<core::Hash> parse_hex32(std::string_view text);
// "0x" and 64 lower-case hex digits.
std::string hex32(const core::Hash& value);

// A stored amount: decimal digits with an optional leading "+"; anything else,
// and a value above 2^128 - 1, reads as 0.
core::U128 read_amount(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The record of a row: root first, then state, either failing the conversion;
// amounts, slots and negative integers are read leniently.
Result<StoredShard> into_model(ShardRow row);
// Every row in order; the first row that fails fails the whole list.
Result<std::vector<StoredShard>> convert(std::vector<ShardRow> rows);

}  // namespace velnar::node::storage
