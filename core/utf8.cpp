/*
 * Repairs arbitrary bytes into valid UTF-8 and cuts a text to its last characters. The repair
 * scans forward, copying valid sequences and substituting bad ones; the cut scans backward and
 * returns a view into the caller's text, which must outlive it.
 */
#include "core/utf8.hpp"

namespace velnar::core {

// The UTF-8 text with every invalid sequence replaced by U+FFFD, one per
// maximal invalid subpart (the usual "lossy" reading).
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the second byte, narrowed for four lead bytes: E0 and F0 exclude overlong forms,
    // ED excludes surrogates, and F4 excludes values above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char lower = k == 0 ? lo : 0x80;
      const unsigned char upper = k == 0 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(in.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    // On failure j is at the offending byte, which is then read as a new start: E2 82 78 gives one
    // replacement and then "x".
    i = j;
  }
  return out;
}

std::string_view utf8_tail(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  std::size_t taken = 0;
  while (pos > 0 && taken < count) {
    --pos;
    // A continuation byte belongs to the character that starts before it.
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      ++taken;
    }
  }
  return text.substr(pos);
}

}  // namespace velnar::core
