/*
 * Turns the raw text and signed integers of a stored row into typed records, and typed values back
 * into the text the table holds. A list goes through convert, which hands each row to into_model,
 * which in turn calls the parsers for the root, the state, the amounts and the integers. Root and
 * state are strict and can fail the row, while numbers out of range are replaced by a fixed value
 * so that the row still reads. The two UTF-8 functions share one scanner, utf8_step, and differ in
 * what they do with its negative results.
 */
#include "node/features/storage/model.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velnar::node::storage {
namespace {

constexpr std::string_view kMalformedHex = "Malformed hex value in the database.";
constexpr std::string_view kMalformed32 = "A 32-byte value in the database is malformed.";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (positive),
// or minus the length of its maximal ill-formed prefix (at least one byte).
int utf8_step(std::string_view s) {
  // The caller must pass at least one byte, since s[0] is read unchecked; both loops below stop at
  // an empty view.
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) {
    return 1;
  }
  int need = 0;
  // These bounds apply to the second byte alone, where overlong forms, surrogates and values above
  // U+10FFFF are shut out. For ED A0 80 the upper bound is 0x9F, so A0 fails at i = 1 and the
  // result is -1.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) {
      // The i bytes accepted so far form the ill-formed prefix. E2 82 at the end of the text gives
      // -2, so both bytes are skipped as one unit.
      return -i;
    }
    const auto b = static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
    if (b < lo || b > hi) {
      return -i;
    }
    // Bytes after the second have the plain continuation range, whatever the lead byte was.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Negative stored integers read as 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

std::string_view state_text(ShardState state) {
  switch (state) {
    case ShardState::Received:
      return "received";
    case ShardState::Matching:
      return "matching";
    case ShardState::Matched:
      return "matched";
    case ShardState::Released:
      return "released";
    case ShardState::Rejected:
      return "rejected";
  }
  // Reached only by a value that is none of the enumerators.
  return "rejected";
}

Result<ShardState> parse_state(std::string_view text) {
  // Compares against state_text itself, so reading and writing share one set of spellings. A new
  // state must be added to this list too, or its stored text would be refused.
  for (ShardState s : {ShardState::Received, ShardState::Matching, ShardState::Matched, ShardState::Released,
                       ShardState::Rejected}) {
    if (text == state_text(s)) {
      return s;
    }
  }
  return AppError::storage("Unknown shard state: " + std::string(text) + ".");
}

bool is_live(ShardState state) {
  return state == ShardState::Received || state == ShardState::Matching || state == ShardState::Matched;
}

Result<std::int64_t> to_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    return AppError::invalid(std::string(kNumberTooLarge));
  }
  return static_cast<std::int64_t>(value);
}

Result<core::Hash> parse_hex32(std::string_view text) {
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  // An even length is what keeps text[i + 1] in range below. It also decides the error: 63 digits
  // are malformed hex, while 62 valid digits decode to 31 bytes and fail the length check.
  if (text.size() % 2 != 0) {
    return AppError::storage(std::string(kMalformedHex));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return AppError::storage(std::string(kMalformedHex));
    }
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32) {
    return AppError::storage(std::string(kMalformed32));
  }
  core::Hash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string hex32(const core::Hash& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(66);
  for (std::uint8_t b : value) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

core::U128 read_amount(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return core::u128_from_decimal(text).value_or(0);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = utf8_step(bytes);
    if (n < 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_step(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

Result<StoredShard> into_model(ShardRow row) {
  StoredShard s;
  VELNAR_TRY_ASSIGN(s.root, parse_hex32(row.root));
  VELNAR_TRY_ASSIGN(s.state, parse_state(row.state));
  s.order_id = non_negative(row.order_id);
  // A slot that does not fit becomes UINT32_MAX instead of 0, so it can't be mistaken for the real
  // slot 0.
  s.slot = row.slot >= 0 && row.slot <= static_cast<std::int64_t>(UINT32_MAX) ? static_cast<std::uint32_t>(row.slot)
                                                                                 : UINT32_MAX;
  s.owner = std::move(row.owner);
  s.leaf_count = non_negative(row.leaf_count);
  s.size = non_negative(row.size);
  s.path = std::move(row.path);
  s.created_at = non_negative(row.created_at);
  s.price = read_amount(row.price);
  s.duration = non_negative(row.duration);
  s.step = non_negative(row.step);
  s.checks = non_negative(row.checks);
  s.per_check = read_amount(row.per_check);
  s.collateral = read_amount(row.collateral);
  // An absent period stays absent; a negative one becomes 0 and so counts as present.
  if (row.first_period) {
    s.first_period = non_negative(*row.first_period);
  }
  s.match_tx = std::move(row.match_tx);
  s.error = std::move(row.error);
  s.updated_at = non_negative(row.updated_at);
  return s;
}

Result<std::vector<StoredShard>> convert(std::vector<ShardRow> rows) {
  std::vector<StoredShard> out;
  out.reserve(rows.size());
  for (ShardRow& row : rows) {
    VELNAR_TRY_ASSIGN(StoredShard s, into_model(std::move(row)));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velnar::node::storage
