/*
 * Checks replacement of invalid UTF-8 and tails counted in characters, with the expected bytes
 * spelled out.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnar::core {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // ED accepts a second byte up to 9F, so in ED A0 80 each byte fails by itself and gives three
  // replacements. Split literals stop a hex escape from absorbing the following letter.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                  // a cut three-byte sequence is one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xED\xA0\x80", r + r + r},      // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},              // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(Utf8, TailCountsCharacters) {
  EXPECT_EQ(utf8_tail("abc", 2), "bc");
  EXPECT_EQ(utf8_tail("abc", 5), "abc");
  EXPECT_EQ(utf8_tail("", 3), "");
  // The two bytes of the middle character count once, so the tail has three bytes.
  EXPECT_EQ(utf8_tail("x\xC3\xA9y", 2), "\xC3\xA9y");
  EXPECT_EQ(utf8_tail("\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_tail("abc", 0), "");
}

}  // namespace
}  // namespace velnar::core
