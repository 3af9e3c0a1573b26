/*
 * Checks the hex identifiers from the outside: parsing, both text forms, the error text, equality
 * and hashing.
 */
#include "signal/ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace velnar::signal {
namespace {

constexpr std::string_view kCallHex = "0123456789abcdef0a1b2c3d4e5f6789";

TEST(IdsTest, CallIdRoundTrip) {
  auto id = CallId::parse(kCallHex);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->hex(), kCallHex);
  EXPECT_EQ(id->debug(), "CallId(" + std::string(kCallHex) + ")");
  EXPECT_EQ(id->bytes()[0], 0x01);
  EXPECT_EQ(id->bytes()[15], 0x89);
  EXPECT_EQ(SessionId::parse(kCallHex)->debug(), "SessionId(" + std::string(kCallHex) + ")");
}

TEST(IdsTest, BadTextsFailWithTheExpectedLength) {
  // The sample holds letters, so the upper-case copy really differs from it.
  std::string upper(kCallHex);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // The last two cases keep the length at 32, with a 0x prefix or a space inside, so only the
  // character check can refuse them. The 31- and 33-character cases hold good digits and fail on
  // length alone.
  const std::string cases[] = {
      upper,
      std::string(kCallHex.substr(0, 31)),
      std::string(kCallHex) + "0",
      "",
      "0x" + std::string(kCallHex.substr(0, 30)),
      std::string(kCallHex.substr(0, 15)) + " " + std::string(kCallHex.substr(16)),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto call = CallId::parse(text);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().text(), "expected 32 lowercase hex characters");
    auto session = SessionId::parse(text);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), HexIdError{32});
  }
}

TEST(IdsTest, NonceWantsSixtyFourCharacters) {
  const std::string zeros(64, '0');
  auto nonce = Nonce::parse(zeros);
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->hex(), zeros);
  // A default-constructed id is all zero bytes, so it shows the same text as the parsed zeros.
  EXPECT_EQ(Nonce().hex(), zeros);
  EXPECT_EQ(nonce->debug(), "Nonce(" + zeros + ")");

  auto short_nonce = Nonce::parse(kCallHex);
  ASSERT_FALSE(short_nonce.has_value());
  EXPECT_EQ(short_nonce.error().text(), "expected 64 lowercase hex characters");
}

TEST(IdsTest, EqualBytesAreEqualAndHashAlike) {
  auto a = SessionId::parse(kCallHex);
  auto b = SessionId::parse(std::string(kCallHex));
  auto c = SessionId::parse("f123456789abcdef0a1b2c3d4e5f6789");
  // A fatal check, because the dereferences below need all three to hold a value.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  std::unordered_set<SessionId> set{*a, *b, *c};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<SessionId>{}(*a), std::hash<SessionId>{}(*b));
  // Ids that differ only in their last byte still land apart.
  auto d = SessionId::parse("0123456789abcdef0a1b2c3d4e5f6788");
  // Both ids share their first 8-byte word, so the hash enters its second step in the same state.
  // Different second words then give different results with a 64-bit size_t, so this check does
  // not depend on luck.
  EXPECT_NE(std::hash<SessionId>{}(*a), std::hash<SessionId>{}(*d));
}

}  // namespace
}  // namespace velnar::signal
