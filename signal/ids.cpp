/*
 * Converts fixed-size byte strings to lower-case hex text and back. When reading, nibble serves
 * first as the validity check and then as the decoder, so the output bytes are touched only once
 * the whole text has passed.
 */
#include "signal/ids.hpp"

namespace velnar::signal {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::string HexIdError::text() const { return "expected " + std::to_string(expected) + " lowercase hex characters"; }

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace internal {

bool from_hex(std::string_view text, std::uint8_t* out, std::size_t size) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (nibble(c) < 0) {
      return false;
    }
  }
  if (text.size() != 2 * size) {
    return false;
  }
  // No -1 can reach this step, as the loop above refused such characters. "a7" gives 10 << 4 | 7 =
  // 167.
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
  }
  return true;
}

}  // namespace internal

}  // namespace velnar::signal
