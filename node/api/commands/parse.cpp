/*
 * Reads decimal numbers out of request texts and finds white space in UTF-8. A number passes
 * through digits_of, which trims the text and takes one sign, then decimal, which checks digits
 * and range; the public parsers supply the limit and turn a refusal into an error naming the
 * field. Trimming and the space search rest on first_char and last_char, which decode one
 * character at an end of the text and return none for bytes they can't read.
 */
#include "node/api/commands/parse.hpp"

#include <limits>
#include <optional>
#include <string>

namespace velnar::node::api::commands {

namespace {

// The White_Space code points of Unicode.
bool is_unicode_space(char32_t c) {
  // The range stops at U+200A, so the zero width space U+200B is not white space and makes a
  // number invalid.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts `text` and its length in bytes; none when the
// text does not start with a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> first_char(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    return std::pair<char32_t, std::size_t>{b0, 1};
  }
  // The lead byte gives the length and the top bits; each later byte adds six. E3 80 80 becomes 3,
  // then 0xC0, then 0x3000, the ideographic space.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < len) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{c, len};
}

// The code point that ends `text` and its length in bytes.
std::optional<std::pair<char32_t, std::size_t>> last_char(std::string_view text) {
  std::size_t start = text.size();
  // Walks back over at most four bytes, the longest sequence, to a byte that is not a
  // continuation.
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      auto got = first_char(text.substr(start));
      // The sequence must reach exactly to the end: in "a" followed by 0x80 the found character
      // covers one byte of two, so the result is none.
      if (got && got->second == text.size() - start) {
        return got;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The digits after trimming and one optional sign; none when empty.
std::string_view digits_of(std::string_view text, bool allow_minus, bool& negative) {
  text = trim_unicode_space(text);
  negative = false;
  // One sign only: "++12" leaves "+12", which decimal refuses. Without allow_minus a "-" stays in
  // the text and is refused the same way.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else if (allow_minus && text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  return text;
}

// The value of ASCII digits within `max`; none when empty, not digits or above.
std::optional<core::U128> decimal(std::string_view digits, core::U128 max) {
  if (digits.empty()) {
    return std::nullopt;
  }
  core::U128 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto d = static_cast<core::U128>(c - '0');
    // Tests before multiplying, so value never passes max. For the u64 limit, 1844674407370955161
    // followed by 5 is accepted; followed by 6 it exceeds (max - 6) / 10 = 1844674407370955160.
    if (value > (max - d) / 10) {
      return std::nullopt;
    }
    value = value * 10 + d;
  }
  return value;
}

AppError invalid_field(std::string_view field) { return AppError::invalid("Invalid " + std::string(field) + "."); }

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result. White space between
// other characters is kept.
std::string_view trim_unicode_space(std::string_view text) {
  while (true) {
    auto c = first_char(text);
    if (!c || !is_unicode_space(c->first)) {
      break;
    }
    text.remove_prefix(c->second);
  }
  while (true) {
    auto c = last_char(text);
    if (!c || !is_unicode_space(c->first)) {
      break;
    }
    text.remove_suffix(c->second);
  }
  return text;
}

bool contains_space_or_control(std::string_view text) {
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    if (b < 0x20 || b == 0x7F) {
      return true;
    }
    auto c = first_char(text);
    if (!c) {
      text.remove_prefix(1);  // not UTF-8: neither a control nor a space
      continue;
    }
    if (is_unicode_space(c->first)) {
      return true;
    }
    text.remove_prefix(c->second);
  }
  return false;
}

Result<std::uint64_t> parse_u64(std::string_view text, std::string_view field) {
  bool negative = false;
  auto value = decimal(digits_of(text, false, negative), std::numeric_limits<std::uint64_t>::max());
  if (!value) {
    return invalid_field(field);
  }
  return static_cast<std::uint64_t>(*value);
}

Result<core::U128> parse_u128(std::string_view text, std::string_view field) {
  bool negative = false;
  auto value = decimal(digits_of(text, false, negative), core::kU128Max);
  if (!value) {
    return invalid_field(field);
  }
  return *value;
}

Result<std::int64_t> upload_id(std::string_view text) {
  bool negative = false;
  const std::string_view digits = digits_of(text, true, negative);
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without a sign are not.
  const core::U128 limit = negative ? core::U128{1} << 63 : (core::U128{1} << 63) - 1;
  auto value = decimal(digits, limit);
  if (!value) {
    return invalid_field("upload_id");
  }
  if (negative) {
    // -2^63 has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<std::int64_t>(~static_cast<std::uint64_t>(*value) + 1);
  }
  return static_cast<std::int64_t>(*value);
}

}  // namespace velnar::node::api::commands
