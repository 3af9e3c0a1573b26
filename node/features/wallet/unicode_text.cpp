/*
 * Counts, trims, splits, lower-cases and normalises UTF-8 text through ICU. The counting and
 * white-space functions share one walker that decodes a character at a time and reports its byte
 * range, so they work directly on the caller's bytes. The two mapping functions go through UTF-16
 * ICU strings instead, and wipe those strings before they return a result.
 */
#include "node/features/wallet/unicode_text.hpp"

#include <cstdint>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "node/features/wallet/secret_bytes.hpp"

namespace velnar::node::wallet {
namespace {

// Calls fn(begin, end, code_point) for each character; bad sequences give a negative code point.
template <typename F>
void for_each_char(std::string_view s, F fn) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past at least one byte even for a bad sequence, so the loop always ends.
    U8_NEXT(bytes, i, length, c);
    fn(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c);
  }
}

// A bad sequence arrives as a negative code point, so it counts as text and is never trimmed or
// split on.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c) != 0; }

// The UnicodeString copies the text into its own buffer: wipe it too, since
// these helpers see passwords and phrases.
void wipe_unicode(icu::UnicodeString& u) {
  if (u.length() > 0) {
    UChar* buffer = u.getBuffer(u.length());
    if (buffer != nullptr) {
      // The capacity can exceed the length, so the whole buffer is wiped; releaseBuffer(0) must
      // then follow getBuffer and leaves the string empty.
      wipe_memory(buffer, static_cast<std::size_t>(u.getCapacity()) * sizeof(UChar));
      u.releaseBuffer(0);
    }
  }
}

}  // namespace

std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for_each_char(utf8, [&](std::size_t, std::size_t, UChar32) { ++n; });
  return n;
}

std::string_view trim_space(std::string_view utf8) {
  // The text's size marks "no character kept yet", since a real start offset is smaller. For " ab
  // " first becomes 1 and last 3, which gives substr(1, 2).
  std::size_t first = utf8.size();
  std::size_t last = 0;
  for_each_char(utf8, [&](std::size_t b, std::size_t e, UChar32 c) {
    if (!is_space(c)) {
      if (first == utf8.size()) {
        first = b;
      }
      last = e;
    }
  });
  if (first == utf8.size()) {
    return utf8.substr(0, 0);
  }
  return utf8.substr(first, last - first);
}

std::vector<std::string> split_space(std::string_view utf8) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in_word = false;
  for_each_char(utf8, [&](std::size_t b, std::size_t e, UChar32 c) {
    if (is_space(c)) {
      if (in_word) {
        out.emplace_back(utf8.substr(start, b - start));
        in_word = false;
      }
    } else if (!in_word) {
      start = b;
      in_word = true;
    }
    (void)e;
  });
  // A word that runs to the end of the text has no white space after it to store it in the loop.
  if (in_word) {
    out.emplace_back(utf8.substr(start));
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  // The root locale keeps language rules out: under Turkish rules, "I" would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  wipe_unicode(u);
  return out;
}

std::string nfkd(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    throw std::runtime_error("ICU NFKD normaliser is unavailable");
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  icu::UnicodeString d = n->normalize(u, status);
  // Wiped before the status check, so the throw below does not leave this copy behind.
  wipe_unicode(u);
  if (U_FAILURE(status)) {
    throw std::runtime_error("ICU NFKD normalisation failed");
  }
  std::string out;
  d.toUTF8String(out);
  wipe_unicode(d);
  return out;
}

}  // namespace velnar::node::wallet
