/*
 * Converts between bytes and hex text. Both parsing routes drop an optional prefix, check the
 * digit count and then share one decoder, which does no length checks of its own.
 */
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain {
namespace {

int hex_value(char c) {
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

std::string_view strip_prefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return text;
}

// Writes digits.size() / 2 bytes to `out`, which must have room for them. An odd last digit would
// be ignored, so callers rule that out first. On false, `out` may be partly written.
bool decode_into(std::string_view digits, std::uint8_t* out) {
  for (std::size_t i = 0; i < digits.size() / 2; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    // The first digit is the high half: "a7" gives (10 << 4) | 7 = 167.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_fixed(std::string_view text) {
  std::string_view digits = strip_prefix(text);
  std::array<std::uint8_t, N> out{};
  // The size test must stay left of ||, or longer text would overrun the N-byte array.
  if (digits.size() != 2 * N || !decode_into(digits, out.data())) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string to_hex(core::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + 2 * bytes.size());
  out += "0x";
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  std::string_view digits = strip_prefix(text);
  if (digits.size() % 2 != 0) {
    return std::nullopt;
  }
  // Empty text and a bare "0x" give an empty vector, not nullopt.
  Bytes out(digits.size() / 2);
  if (!decode_into(digits, out.data())) {
    return std::nullopt;
  }
  return out;
}

std::optional<core::Address> parse_address(std::string_view text) { return parse_fixed<20>(text); }
std::optional<core::Bytes32> parse_bytes32(std::string_view text) { return parse_fixed<32>(text); }

}  // namespace velnar::node::chain
