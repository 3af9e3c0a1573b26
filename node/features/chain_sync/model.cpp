/*
 * Strict parsing of the stored cursor text, and lowering of ASCII letters that leaves other bytes
 * alone.
 */
#include "node/features/chain_sync/model.hpp"

namespace velnar::node::chain_sync {

std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // A lone "+" is empty by now.
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // 18446744073709551615 still parses; ending in 6 instead, it overflows in the addition and
    // gives none.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace velnar::node::chain_sync
