/*
 * Checks that a manifest survives the trip to JSON, into its sealed form and back, and that
 * damaged input is refused with the right kind of error. One fixture supplies a sample manifest
 * and a fixed key, and fixed nonces make each sealing repeatable, so results can be compared byte
 * for byte. A helper builds the sealed form by calling the cipher directly; this pins the stored
 * layout independently of the production code and lets the tests seal text that the production
 * code would not write. The refusal tests separate Format errors, found before decryption or while
 * reading the JSON, from Decrypt errors, raised when the tag does not check.
 */
#include "codec/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/aes_gcm.hpp"

namespace velnar::codec {
namespace {

const CodecError kBadManifest = CodecError::format("bản kê");

std::string hex64(char digit) { return "0x" + std::string(64, digit); }

// The fixture is built anew for each test, so a test may change manifest_ without affecting the
// others.
class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() {
    // Accented letters and quotes make the name exercise both UTF-8 passing through unchanged and
    // JSON escaping.
    manifest_.name = "báo cáo \"quý\" 1.pdf";
    manifest_.plaintext_len = 100;
    // Data of 168 bytes with one original shard gives k 1, n 3 and 192-byte shards, as the
    // expected JSON below spells out; hence three roots and three leaf counts.
    manifest_.layout = *Layout::create(168, 1);
    manifest_.roots = {hex64('a'), hex64('b'), hex64('c')};
    manifest_.leaf_counts = {4, 4, 5};
    manifest_.file_key = hex64('7');
    manifest_.created_at = 1700000000;
    for (std::size_t i = 0; i < key_.size(); ++i) {
      key_[i] = static_cast<std::uint8_t>(i * 3);
    }
  }

  // Static because seal_text calls it in a default argument, where no object is available.
  static ManifestNonce nonce(std::uint8_t seed) {
    ManifestNonce n{};
    n.fill(seed);
    return n;
  }

  // Seals arbitrary text the way seal does: "VLNM", nonce, ciphertext and tag,
  // with the 18-byte manifest tag as associated data.
  std::vector<std::uint8_t> seal_text(const std::string& text, const ManifestNonce& n = nonce(9)) const {
    // Written out again rather than shared with the implementation, so a change to the tag there
    // makes these tests fail instead of passing unnoticed.
    static constexpr std::string_view kTag = "velnar/manifest/v1";
    static_assert(kTag.size() == 18);
    // 16 bytes of magic and nonce, the ciphertext at the text's own length, then a 16-byte tag;
    // empty text gives exactly the 32-byte minimum.
    std::vector<std::uint8_t> out(16 + text.size() + 16);
    std::copy_n("VLNM", 4, out.begin());
    std::copy(n.begin(), n.end(), out.begin() + 4);
    AesGcm cipher(key_);
    EXPECT_TRUE(cipher.seal(n, core::ByteView(reinterpret_cast<const std::uint8_t*>(kTag.data()), kTag.size()),
                            core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            std::span(out).subspan(16)));
    return out;
  }

  Manifest manifest_;
  core::Bytes32 key_{};
};

TEST_F(ManifestTest, CompactJsonInFieldOrder) {
  auto json = manifest_.to_json();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"version\":1,\"name\":\"báo cáo \\\"quý\\\" 1.pdf\",\"plaintext_len\":100,"
            "\"layout\":{\"k\":1,\"n\":3,\"shard_bytes\":192,\"data_len\":168},"
            "\"roots\":[\"" +
                hex64('a') + "\",\"" + hex64('b') + "\",\"" + hex64('c') +
                "\"],"
                "\"leaf_counts\":[4,4,5],\"file_key\":\"" +
                hex64('7') + "\",\"created_at\":1700000000}");
  auto back = Manifest::from_json(*json);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, manifest_);
}

// The keys run in reverse, inside the layout too, and the unknown key holds a nested value, which
// the reader must skip whole.
TEST_F(ManifestTest, ReaderAcceptsAnyOrderAndUnknownKeys) {
  const std::string text =
      "{\"created_at\":1700000000,\"extra\":{\"x\":[1,2]},\"file_key\":\"" + hex64('7') +
      "\",\"leaf_counts\":[4,4,5],\"roots\":[\"" + hex64('a') + "\",\"" + hex64('b') + "\",\"" + hex64('c') +
      "\"],\"layout\":{\"data_len\":168,\"shard_bytes\":192,\"n\":3,\"k\":1},\"plaintext_len\":100,"
      "\"name\":\"báo cáo \\\"quý\\\" 1.pdf\",\"version\":1}";
  auto m = Manifest::from_json(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(*m, manifest_);
}

TEST_F(ManifestTest, ReaderRefusals) {
  const std::string good = *manifest_.to_json();
  // Edits the first match in a copy of the good JSON. The check that the match exists keeps a case
  // from silently testing unchanged text.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Each edit leaves the JSON well formed except for the trailing text. In "roots not a list", the
  // two remaining roots move into an unknown list "r", so the type of roots is the sole fault; 256
  // is one past what the 8-bit version can hold.
  const Case cases[] = {
      {"missing version", replace("\"version\":1,", ""), "missing field `version`"},
      {"missing name", replace("\"name\":\"báo cáo \\\"quý\\\" 1.pdf\",", ""), "missing field `name`"},
      {"missing layout", replace("\"layout\":{\"k\":1,\"n\":3,\"shard_bytes\":192,\"data_len\":168},", ""),
       "missing field `layout`"},
      {"missing created_at", replace(",\"created_at\":1700000000", ""), "missing field `created_at`"},
      {"repeated name", replace("\"version\":1,", "\"version\":1,\"name\":\"x\","), "duplicate field `name`"},
      {"repeated key in layout", replace("\"k\":1,", "\"k\":1,\"k\":1,"), "duplicate field `k`"},
      {"version as text", replace("\"version\":1", "\"version\":\"1\""), "invalid type"},
      {"version too large", replace("\"version\":1", "\"version\":256"), "invalid value"},
      {"negative length", replace("\"plaintext_len\":100", "\"plaintext_len\":-1"), "invalid value"},
      {"roots not a list",
       replace("\"roots\":[\"" + hex64('a') + "\",", "\"roots\":\"" + hex64('a') + "\",\"r\":["),
       "invalid type"},
      {"leaf count as text", replace("[4,4,5]", "[4,\"4\",5]"), "invalid type"},
      {"file key as number", replace("\"file_key\":\"" + hex64('7') + "\"", "\"file_key\":7"), "invalid type"},
      {"not an object", "[1,2,3]", "invalid type"},
      {"trailing text", good + "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manifest::from_json(c.text);
    ASSERT_FALSE(m.has_value());
    // The empty expected message of the trailing-text case is found in any string, so that case
    // checks only that reading fails.
    EXPECT_NE(m.error().message.find(c.message), std::string::npos) << m.error().display();
    // Sealed, every one of them opens as Format "bản kê".
    auto opened = manifest::open(key_, seal_text(c.text));
    // Key, nonce and tag are right here, so decryption succeeds and the refusal comes from the
    // JSON reader.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kBadManifest);
  }
}

TEST_F(ManifestTest, SealAndOpen) {
  auto a = manifest::seal(key_, nonce(1), manifest_);
  auto b = manifest::seal(key_, nonce(2), manifest_);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  const std::string json = *manifest_.to_json();
  EXPECT_EQ(a->size(), 4 + 12 + json.size() + 16);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 4), "VLNM");
  EXPECT_TRUE(std::equal(a->begin() + 4, a->begin() + 16, nonce(1).begin()));
  // The sealing is exactly the documented one, tag included.
  EXPECT_EQ(*b, seal_text(json, nonce(2)));
  for (const auto* sealed : {&*a, &*b}) {
    auto m = manifest::open(key_, *sealed);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, manifest_);
  }
  // An unknown key inside the sealed JSON still opens.
  std::string extra = json;
  // Position 1 is just after the opening brace; the inserted text ends in a comma, so the object
  // stays well formed.
  extra.insert(1, "\"note\":\"later field\",");
  auto m = manifest::open(key_, seal_text(extra));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, manifest_);
}

TEST_F(ManifestTest, OpenRefusals) {
  const std::vector<std::uint8_t> good = *manifest::seal(key_, nonce(1), manifest_);
  core::Bytes32 other = key_;
  other[0] ^= 1;
  // Offsets 4 to 15 hold the nonce and the ciphertext starts at 16, so 5 lands in the nonce, 20 in
  // the ciphertext and the last byte in the tag.
  auto flipped = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x80;
    return b;
  };
  std::vector<std::uint8_t> stream_magic = good;
  stream_magic[3] = 'R';
  std::vector<std::uint8_t> zeros32 = {'V', 'L', 'N', 'M'};
  // The added bytes are zero: nonce and tag with no ciphertext between them. Length and magic
  // pass, so the cipher must do the refusing.
  zeros32.resize(32);
  struct Case {
    const char* name;
    core::Bytes32 key;
    std::vector<std::uint8_t> bytes;
    CodecError error;
  };
  // The 31-byte case keeps a good magic, so length alone refuses it. Cutting one byte off the end
  // leaves enough length, but the last 16 bytes are then no longer the real tag, which gives
  // Decrypt.
  const Case cases[] = {
      {"empty", key_, {}, kBadManifest},
      {"31 bytes", key_, std::vector<std::uint8_t>(good.begin(), good.begin() + 31), kBadManifest},
      {"stream magic VLNR", key_, stream_magic, kBadManifest},
      {"other key", other, good, CodecError::decrypt()},
      {"flipped nonce", key_, flipped(5), CodecError::decrypt()},
      {"flipped ciphertext", key_, flipped(20), CodecError::decrypt()},
      {"flipped tag", key_, flipped(good.size() - 1), CodecError::decrypt()},
      {"cut short", key_, std::vector<std::uint8_t>(good.begin(), good.end() - 1), CodecError::decrypt()},
      {"32 bytes, no content", key_, zeros32, CodecError::decrypt()},
      {"empty JSON", key_, seal_text(""), kBadManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest::open(c.key, c.bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST_F(ManifestTest, NameThatIsNotUtf8CannotBeSealed) {
  // The byte 0xff never occurs in UTF-8, so writing the JSON throws; to_json turns that into
  // Format, and seal returns the same error before it reaches the cipher.
  manifest_.name = std::string("bad \xff name");
  EXPECT_EQ(manifest_.to_json().error(), kBadManifest);
  EXPECT_EQ(manifest::seal(key_, nonce(1), manifest_).error(), kBadManifest);
}

}  // namespace
}  // namespace velnar::codec
