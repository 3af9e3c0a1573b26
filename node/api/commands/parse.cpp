#include "node/api/commands/parse.hpp"

#include <string>

namespace velnar::node::api::commands {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text, std::string_view field) {
  const AppError invalid = AppError::invalid("Invalid " + std::string(field) + ".");
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return tl::unexpected(invalid);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return tl::unexpected(invalid);
    }
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return tl::unexpected(invalid);
    }
  }
  return value;
}

}  // namespace velnar::node::api::commands
