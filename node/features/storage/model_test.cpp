/*
 * Checks the row conversions with plain values and no database. Most tests walk a table of named
 * cases, with SCOPED_TRACE naming the case that failed. The row tests start from sound_row, spoil
 * chosen fields and look at which of them fail the row and which are replaced. Error sentences are
 * compared in full, so rewording one in the code breaks a test here.
 */
#include "node/features/storage/model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::storage {
namespace {

// 64 digits, thus 32 bytes, with no prefix; the cases add or cut what they need.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

core::Hash expected_root() {
  core::Hash h{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Repeats the sixteen byte values of kHex twice: i = 5 gives 0x55, and i = 17 gives 0x11
    // again.
    h[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  }
  return h;
}

std::string upper(std::string s) {
  for (char& c : s) {
    // The cast to unsigned char comes first because std::toupper is undefined for negative char
    // values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

TEST(StoredShardModel, RootsReadWithEveryPrefixAndCaseOrFailWithTheirSentence) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: reads as expected_root()
  };
  // The upper-case entry raises the digits but keeps the prefix as "0x", since the parser strips
  // the lower-case form alone. Cutting to 62 digits and adding "zz" keeps the length right, so the
  // digits themselves are what fails.
  const Case cases[] = {
      {"with 0x", "0x" + kHex, nullptr},
      {"without 0x", kHex, nullptr},
      {"upper case", "0x" + upper(kHex), nullptr},
      {"0x twice", "0x0x" + kHex, nullptr},
      {"62 digits", "0x" + kHex.substr(0, 62), "A 32-byte value in the database is malformed."},
      {"63 digits", "0x" + kHex.substr(0, 63), "Malformed hex value in the database."},
      {"66 digits", "0x" + kHex + "00", "A 32-byte value in the database is malformed."},
      {"not hex", "0x" + kHex.substr(0, 62) + "zz", "Malformed hex value in the database."},
      {"empty", "", "A 32-byte value in the database is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_hex32(c.text);
    if (c.error == nullptr) {
      ASSERT_OK(parsed);
      EXPECT_EQ(*parsed, expected_root());
    } else {
      EXPECT_ERR(parsed, AppError::Kind::Storage);
      // EXPECT_ERR lets the test go on after a failure, so the error is read only when there is
      // one.
      if (!parsed) {
        EXPECT_EQ(parsed.error().text(), c.error);
      }
    }
  }
  EXPECT_EQ(hex32(expected_root()), "0x" + kHex);
}

TEST(StoredShardModel, AmountsReadLenientlyAsZero) {
  const core::U128 max = core::kU128Max;
  struct Case {
    const char* text;
    core::U128 value;
  };
  // The two long values sit on either side of the limit: 2^128 - 1 is kept, and one more reads as
  // 0 instead of wrapping or saturating.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-42", 0},
      {"12a", 0},
      {" 12", 0},
      {"340282366920938463463374607431768211455", max},
      {"340282366920938463463374607431768211456", 0},  // 2^128
      {"0007", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(read_amount(c.text) == c.value);
  }
}

// A row in which each field converts cleanly, so a test that spoils one field knows what caused
// the result.
ShardRow sound_row() {
  ShardRow r;
  r.order_id = 7;
  r.slot = 2;
  r.owner = "0x" + std::string(40, 'a');
  r.root = "0x" + kHex;
  r.leaf_count = 4;
  r.size = 100;
  r.path = "/s/7/2.shard";
  r.state = "matched";
  r.created_at = 10;
  r.price = "5";
  r.duration = 30;
  r.step = 3;
  r.checks = 10;
  r.per_check = "7";
  r.collateral = "9";
  r.first_period = 4;
  r.match_tx = "0xab";
  r.updated_at = 11;
  return r;
}

TEST(StoredShardModel, OutOfRangeIntegersReadLenientlyWhileRootAndStateAreStrict) {
  // Six fields are spoiled at once, and the row must still convert. The collateral and the state
  // are left alone to show that their neighbours do not disturb them.
  ShardRow row = sound_row();
  row.slot = -1;
  row.duration = -5;
  row.order_id = -3;
  row.first_period = -1;
  row.price = "";
  row.per_check = "12a";
  auto shard = into_model(row);
  ASSERT_OK(shard);
  EXPECT_EQ(shard->slot, UINT32_MAX);
  EXPECT_EQ(shard->duration, 0u);
  EXPECT_EQ(shard->order_id, 0u);
  EXPECT_EQ(shard->first_period, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(shard->price == 0);
  EXPECT_TRUE(shard->per_check == 0);
  EXPECT_TRUE(shard->collateral == 9);
  EXPECT_EQ(shard->state, ShardState::Matched);

  row = sound_row();
  // 2^32 is the first value above the 32-bit range; a bare cast would turn it into slot 0.
  row.slot = std::int64_t{1} << 32;
  EXPECT_EQ(into_model(row)->slot, UINT32_MAX);

  // The root is converted before the state.
  row = sound_row();
  // Both strict fields are bad, so the error text reveals which is converted first. "xyz" has an
  // odd length and fails before its digits are looked at.
  row.root = "xyz";
  row.state = "lost";
  auto bad = into_model(row);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Malformed hex value in the database.");

  row = sound_row();
  // State texts match by exact case, and the refused text is quoted back in the message.
  row.state = "Matched";
  bad = into_model(row);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "storage: Unknown shard state: Matched.");
}

TEST(StoredShardModel, ConvertFailsTheWholeListAtTheFirstBadRow) {
  ShardRow bad = sound_row();
  // A trailing space is enough to make the state unknown, as stored text is not trimmed. The bad
  // row stands between two sound ones, so a partial list would be noticed.
  bad.state = "matched ";
  auto list = convert({sound_row(), bad, sound_row()});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "Unknown shard state: matched .");
  auto good = convert({sound_row(), sound_row()});
  ASSERT_OK(good);
  EXPECT_EQ(good->size(), 2u);
}

TEST(StoredShardModel, ToI64RefusesAboveTheSignedRange) {
  // INT64_MAX is the last value accepted and 2^63 the first refused.
  EXPECT_EQ(*to_i64(INT64_MAX), INT64_MAX);
  auto big = to_i64(std::uint64_t{1} << 63);
  EXPECT_ERR(big, AppError::Kind::Invalid);
  EXPECT_EQ(big.error().text(), "The number is too large.");
}

TEST(StoredShardModel, InvalidUtf8IsFoundAndReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The replacement count follows the scanner's steps. The cut sequence E2 82 is a valid beginning
  // and yields one mark; C0 can't begin a sequence, so C0 AF yields two; ED A0 80 fails at its
  // second byte, and each of its three bytes yields one.
  const Case cases[] = {
      {"ascii", "/srv/velnar-storage", true, "/srv/velnar-storage"},
      {"two-byte", "/d\xC3\xA9p\xC3\xB4t", true, "/d\xC3\xA9p\xC3\xB4t"},
      {"four-byte", "/\xF0\x9F\x93\x81", true, "/\xF0\x9F\x93\x81"},
      {"lone 0xff", "/x\xFF/y", false, "/x" + r + "/y"},
      {"truncated three-byte", "/\xE2\x82", false, "/" + r},
      {"overlong", "/\xC0\xAF", false, "/" + r + r},
      {"surrogate", "/\xED\xA0\x80", false, "/" + r + r + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(StoredShardModel, StateTextsRoundTrip) {
  // Ties the two directions together: a state whose text did not parse back to itself would make
  // its stored rows unreadable.
  for (ShardState s : {ShardState::Received, ShardState::Matching, ShardState::Matched, ShardState::Released,
                       ShardState::Rejected}) {
    EXPECT_EQ(*parse_state(state_text(s)), s);
  }
  EXPECT_TRUE(is_live(ShardState::Received));
  EXPECT_FALSE(is_live(ShardState::Released));
}

}  // namespace
}  // namespace velnar::node::storage
