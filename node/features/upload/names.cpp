/*
 * Turns names into valid UTF-8 and estimates tar entry sizes with saturating sums, so a huge
 * length gives the largest 64-bit value instead of wrapping to a small one.
 */
#include "node/features/upload/names.hpp"

#include <limits>

namespace velnar::node::upload {
namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

// Rounds up to whole blocks: 1 gives 512, 512 stays, 513 gives 1024. A saturated sum is returned
// as it is, since rounding it down would lose the mark.
std::uint64_t round512(std::uint64_t v) {
  const std::uint64_t up = add_sat(v, 511);
  return up == std::numeric_limits<std::uint64_t>::max() ? up : up / 512 * 512;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t sequence_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // Only the second byte gets a narrowed range: after e0 and f0 it shuts out overlong forms, after
  // ed the surrogates and after f4 values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b < 0x80) {
    return 1;
  } else if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    lo = b == 0xe0 ? 0xa0 : 0x80;
    hi = b == 0xed ? 0x9f : 0xbf;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    lo = b == 0xf0 ? 0x90 : 0x80;
    hi = b == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    const auto c = static_cast<unsigned char>(s[i + j]);
    if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xbf)) {
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_len(bytes, i);
    if (len == 0) {
      // Just one byte is skipped, so a valid character right after a bad byte survives; a cut-off
      // e2 82 becomes two replacement characters.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::uint64_t tar_file_estimate(std::uint64_t name_len, std::uint64_t length) {
  // A 101-byte name adds 512 for its padded text and 1024 for two headers, 1536 before any data.
  const std::uint64_t header = name_len < 101 ? 512 : add_sat(round512(add_sat(name_len, 1)), 1024);
  return add_sat(header, round512(length));
}

std::uint64_t tar_folder_estimate(std::uint64_t name_len) {
  return name_len < 100 ? 512 : add_sat(round512(add_sat(name_len, 2)), 1024);
}

}  // namespace velnar::node::upload
