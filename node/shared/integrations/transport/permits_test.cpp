/*
 * Checks permits against real signatures made with one fixed key. The fixture signs the text that
 * message builds, and each test then bends one thing, such as the time, the owner text, the
 * signature encoding or the signing key, and expects either success or one exact refusal text.
 * Because a permit can be wrong in several ways at once, some tests combine faults to pin which
 * check answers first. The JSON test stands apart and needs no key.
 */
#include "node/shared/integrations/transport/permits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/signature.hpp"

namespace velnar::node::transport {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

// The texts are spelled out again because those in permits.cpp are local to that file, so a
// changed wording there fails these tests.
const std::string kNotFromOwner = "The read permit is not from the data owner.";
const std::string kExpired = "The read permit has expired or is valid for too long.";
const std::string kBadSignature = "Invalid read permit signature.";
const std::string kBadOwner = "Invalid owner address.";
const std::string kNotSigned = "The read permit was not signed by the data owner.";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class PermitTest : public ::testing::Test {
 protected:
  PermitTest()
      : key_(chain::SecretKey::from_hex("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1").value()),
        owner_(chain::to_hex(key_.address())) {}

  chain::Signature sign(std::string_view owner, std::uint64_t expiry) const {
    const std::string text = message(owner, expiry);
    return chain::sign_personal_message(key_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
        .value();
  }
  // r || s || v as hex without a prefix.
  static std::string raw_hex(const chain::Signature& sig, std::uint8_t v) {
    auto bytes = sig.to_bytes65();
    bytes[64] = v;
    return chain::to_hex(bytes).substr(2);
  }
  // Signs exactly the owner and expiry it states, so a refusal of such a permit comes from the
  // time or from the owner passed to verify, not from the signature.
  ReadAuth permit(std::uint64_t expiry) const { return ReadAuth{owner_, expiry, sign(owner_, expiry).to_hex()}; }

  static void expect_refused(const Result<void>& r, const std::string& text) {
    // ASSERT leaves only this helper, which keeps error() from being read on a success; the
    // calling test carries on.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Rule);
    EXPECT_EQ(r.error().code(), ErrorCode::Unauthorized);
    EXPECT_EQ(r.error().text(), text);
  }

  // Must stay declared before owner_, whose initializer derives the address from this key.
  chain::SecretKey key_;
  std::string owner_;
};

TEST_F(PermitTest, MessageIsPrefixLowerOwnerColonExpiry) {
  EXPECT_EQ(message("0xABCDEF", 5), std::string(kReadPermitDomain) + "0xabcdef:5");
  EXPECT_EQ(message("", 0), std::string(kReadPermitDomain) + ":0");
  EXPECT_EQ(message("0xab", 18446744073709551615ULL), std::string(kReadPermitDomain) + "0xab:18446744073709551615");
}

TEST_F(PermitTest, TimeWindowIsOpenAtNowAndClosedAtSevenDays) {
  // With kNow at 1'700'000'000, the accepted expiries run from 1'700'000'001 to 1'700'604'800, and
  // the refusals below sit just outside both ends.
  EXPECT_OK(verify(permit(kNow + 1), owner_, kNow));
  EXPECT_OK(verify(permit(kNow + kMaxPermitLifetime), owner_, kNow));
  expect_refused(verify(permit(kNow), owner_, kNow), kExpired);
  expect_refused(verify(permit(kNow - 1), owner_, kNow), kExpired);
  expect_refused(verify(permit(kNow + kMaxPermitLifetime + 1), owner_, kNow), kExpired);
  // No overflow near the end of the range.
  expect_refused(verify(permit(5), owner_, 18446744073709551615ULL), kExpired);
}

TEST_F(PermitTest, ChecksRunInOrder) {
  const std::uint64_t good = kNow + 60;
  // Both the time and the signature are bad here, and the time has to be the one reported.
  ReadAuth bad_sig_expired{owner_, kNow, "0x1234"};
  expect_refused(verify(bad_sig_expired, owner_, kNow), kExpired);

  // The owner text is compared first, before any decoding.
  ReadAuth other_owner = permit(good);
  expect_refused(verify(other_owner, "0x" + std::string(40, '1'), kNow), kNotFromOwner);
  // This is the same address without "0x". The comparison is on text, 40 characters against 42, so
  // it is refused.
  expect_refused(verify(other_owner, owner_.substr(2), kNow), kNotFromOwner);
  ReadAuth no_prefix{owner_.substr(2), good, "0x00"};
  expect_refused(verify(no_prefix, owner_, kNow), kNotFromOwner);

  // A badly formed expected owner only matters once the signature recovers.
  const std::string bad_owner = "0x" + std::string(38, 'a') + "zz";
  // The owner has the right length but ends in non-hex digits. Signing takes any text, so the
  // signature recovers and verify gets as far as parsing the owner.
  ReadAuth for_bad_owner{bad_owner, good, sign(bad_owner, good).to_hex()};
  expect_refused(verify(for_bad_owner, bad_owner, kNow), kBadOwner);
  ReadAuth bad_owner_bad_sig{bad_owner, good, "0x00"};
  expect_refused(verify(bad_owner_bad_sig, bad_owner, kNow), kBadSignature);
}

TEST_F(PermitTest, OwnerCaseIsIgnoredButTheSignedTextIsLowerCase) {
  const std::uint64_t expiry = kNow + 60;
  // The permit names the owner in upper case; the issuer signed the lower-case text.
  ReadAuth mixed{"0x" + upper(owner_.substr(2)), expiry, sign(owner_, expiry).to_hex()};
  EXPECT_OK(verify(mixed, owner_, kNow));
  // Here the expected owner is the one in upper case, so parsing it has to give the same address
  // as the lower-case form.
  EXPECT_OK(verify(permit(expiry), "0x" + upper(owner_.substr(2)), kNow));
}

TEST_F(PermitTest, SignatureForms) {
  const std::uint64_t expiry = kNow + 60;
  const chain::Signature sig = sign(owner_, expiry);
  const std::uint8_t p = sig.y_parity;
  const std::string hex = raw_hex(sig, 27 + p);

  // s' = n - s with the parity flipped: the high-s twin of the same signature.
  chain::Signature high = sig;
  const std::array<std::uint8_t, 32> n = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                          0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int{n[i]} - int{sig.s[i]} - borrow;
    borrow = d < 0 ? 1 : 0;
    // Only s is replaced; the parity field of high keeps its old value. That does no harm, as
    // raw_hex overwrites the last byte and the table passes the flipped parity itself.
    high.s[i] = static_cast<std::uint8_t>(d + borrow * 256);
  }

  struct Case {
    std::string name;
    std::string sig;
    bool ok;
  };
  // The last byte v carries the parity in several ways: 0 or 1 directly, 27 or 28 with 27 added,
  // and from 35 up by whether v - 35 is even, so 35 and 37 mean 0 while 36 and 38 mean 1. The
  // values 2, 29 and 34 fall between these ranges and are refused. The doubled prefix passes
  // because each leading "0x" is stripped, while "0X" is not treated as a prefix.
  const std::vector<Case> cases = {
      {"0x prefix", "0x" + hex, true},
      {"no prefix", hex, true},
      {"doubled prefix", "0x0x" + hex, true},
      {"upper-case digits", "0x" + upper(hex), true},
      {"v parity", raw_hex(sig, p), true},
      {"v 27/28", raw_hex(sig, 27 + p), true},
      {"v 35 and up", raw_hex(sig, p == 0 ? 35 : 36), true},
      {"v 37 and up", raw_hex(sig, p == 0 ? 37 : 38), true},
      {"high s", raw_hex(high, 27 + (p ^ 1)), true},
      {"upper-case X", "0X" + hex, false},
      {"64 bytes", "0x" + hex.substr(0, 128), false},
      {"66 bytes", "0x" + hex + "00", false},
      {"odd length", "0x" + hex.substr(1), false},
      {"not hex", "0x" + hex.substr(0, 128) + "zz", false},
      {"v 29", raw_hex(sig, 29), false},
      {"v 2", raw_hex(sig, 2), false},
      {"v 34", raw_hex(sig, 34), false},
      {"zero r", std::string(64, '0') + hex.substr(64), false},
      {"s of the order", hex.substr(0, 64) + chain::to_hex(n).substr(2) + hex.substr(128), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner and expiry are good in every case, so the signature text alone decides the outcome.
    ReadAuth auth{owner_, expiry, c.sig};
    auto r = verify(auth, owner_, kNow);
    if (c.ok) {
      EXPECT_OK(r);
    } else {
      expect_refused(r, kBadSignature);
    }
  }
  // The wrong parity recovers some other key.
  expect_refused(verify(ReadAuth{owner_, expiry, raw_hex(sig, 28 - p)}, owner_, kNow), kNotSigned);
}

TEST_F(PermitTest, SignatureOverOtherTextsIsNotTheOwners) {
  const std::uint64_t expiry = kNow + 60;
  // The signature covers an expiry one second later than the permit states. The rebuilt text then
  // differs and another address is recovered, so a holder cannot alter the expiry of a signed
  // permit.
  ReadAuth other_expiry{owner_, expiry, sign(owner_, expiry + 1).to_hex()};
  expect_refused(verify(other_expiry, owner_, kNow), kNotSigned);

  // A second valid key, the number 7, signs the correct text. The signature is well formed, and
  // only the signer is wrong.
  auto other_key = chain::SecretKey::from_hex(std::string(63, '0') + "7").value();
  const std::string text = message(owner_, expiry);
  auto by_other =
      chain::sign_personal_message(other_key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  expect_refused(verify(ReadAuth{owner_, expiry, by_other->to_hex()}, owner_, kNow), kNotSigned);
}

TEST(ReadAuthJson, ReadsAndWrites) {
  const ReadAuth auth{"0xab", 42, "0xcd"};
  EXPECT_EQ(to_json_text(auth), R"({"owner":"0xab","expiry":42,"sig":"0xcd"})");
  EXPECT_EQ(core::read_json_text<ReadAuth>(to_json_text(auth)).value(), auth);
  // Members may come in another order, and the unknown "x" with its nested array is passed over.
  EXPECT_EQ(core::read_json_text<ReadAuth>(R"({"sig":"0xcd","x":[1],"expiry":42,"owner":"0xab"})").value(), auth);

  struct Bad {
    std::string text;
    std::string error;
  };
  // The columns show when each fault is noticed: a missing field only at the closing brace in
  // column 29, a repeated one at the end of its second name in column 35, and a bad value at its
  // last character.
  const std::vector<Bad> bad = {
      {R"({"owner":"0xab","sig":"0xcd"})", "missing field `expiry` at line 1 column 29"},
      {R"({"owner":"0xab","expiry":-1,"sig":"0xcd"})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"owner":"0xab","expiry":1,"expiry":2,"sig":"0xcd"})", "duplicate field `expiry` at line 1 column 35"},
      {R"({"owner":1,"expiry":1,"sig":"0xcd"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = core::read_json_text<ReadAuth>(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), b.error);
  }
}

}  // namespace
}  // namespace velnar::node::transport
