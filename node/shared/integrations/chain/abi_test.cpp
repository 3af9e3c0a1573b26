/*
 * Holds the ABI encoders and decoders against values worked out by hand: selectors, calldata, view
 * answers and event logs. Small helpers spell expected bytes as 32-byte hex words, and AbiWriter
 * builds the well-formed answers that the decoding tests start from. Those answers are then
 * damaged one spot at a time and decoded under strict and lenient rules, with each case stating
 * whether the lenient rules still accept it. A seeded random test adds mixed corruption, and the
 * event tests do the same kind of checks for topics and data.
 */
#include "node/shared/integrations/chain/abi.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "node/shared/integrations/chain/market_abi.hpp"
#include "node/shared/integrations/chain/market_events.hpp"
#include "node/shared/integrations/chain/testing/filled.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::chain {
namespace {

using testing::address_filled;
using testing::filled;

// Hex of 32-byte words written as their significant digits, left-padded.
std::string word(std::string_view digits) { return std::string(64 - digits.size(), '0') + std::string(digits); }

// The result starts with "0x", which is why the expected strings carry that prefix once, before
// the first word.
std::string hex_of(const Bytes& b) { return to_hex(b); }

// Repeats a piece of hex text, mostly one byte: rep("61", 33) is 33 bytes of 0x61, or 66 digits.
std::string rep(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

// Joins the words into one hex string without a prefix and converts it in one go. Entries have to
// be valid hex, since the result of from_hex is unwrapped directly.
Bytes words_bytes(const std::vector<std::string>& words) {
  std::string hex;
  for (const auto& w : words) {
    hex += w;
  }
  return *from_hex(hex);
}

// Pins each selector as a literal, so an edit to a signature string fails here even though
// encoding and decoding would still agree with each other.
TEST(AbiSelectors, EveryCallMatchesTheInterfaceTable) {
  struct Case {
    std::string_view signature;
    std::string_view selector;
    // Encoded from a default-constructed call; lists and byte strings are empty there, but still
    // contribute an offset and a length word.
    Bytes calldata;
  };
  using namespace market;
  const std::vector<Case> cases = {
      {PlaceOrder::kSignature, "0x93250fa7", PlaceOrder{}.encode()},
      {PostOffer::kSignature, "0x358cfd28", PostOffer{}.encode()},
      {WithdrawOffer::kSignature, "0xaa352ca4", WithdrawOffer{}.encode()},
      {MatchSlot::kSignature, "0x76415711", MatchSlot{}.encode()},
      {OpenPeriod::kSignature, "0xc95bc415", OpenPeriod{}.encode()},
      {SubmitProof::kSignature, "0x38356329", SubmitProof{}.encode()},
      {SettleRewards::kSignature, "0xd2d3b10d", SettleRewards{}.encode()},
      {ReportMissedProof::kSignature, "0xf4359dee", ReportMissedProof{}.encode()},
      {WithdrawCollateral::kSignature, "0xd16f9066", WithdrawCollateral{}.encode()},
      {AnswerRetrieval::kSignature, "0xe6816d33", AnswerRetrieval{}.encode()},
      {MarkPublic::kSignature, "0xbd9f3f6e", MarkPublic{}.encode()},
      {CancelUnmatched::kSignature, "0xfb9588f2", CancelUnmatched{}.encode()},
      {OpenRetrieval::kSignature, "0xe26e6802", OpenRetrieval{}.encode()},
      {ReportMissedRetrieval::kSignature, "0x77d3317d", ReportMissedRetrieval{}.encode()},
      {Genesis::kSignature, "0xa7f0b3de", Genesis{}.encode()},
      {PeriodLen::kSignature, "0xd8901d20", PeriodLen{}.encode()},
      {WindowLen::kSignature, "0xabe11093", WindowLen{}.encode()},
      {StepTiming::kSignature, "0x54d3a724", StepTiming{}.encode()},
      {GetOffer::kSignature, "0xeb75c410", GetOffer{}.encode()},
      {GetOrder::kSignature, "0xcdf9d07c", GetOrder{}.encode()},
      {GetSlot::kSignature, "0x0cf7cd7a", GetSlot{}.encode()},
      {Proven::kSignature, "0x5d789632", Proven{}.encode()},
      {PublicKey::kSignature, "0xaa10bb41", PublicKey{}.encode()},
      {PeriodSeed::kSignature, "0xeb7c4170", PeriodSeed{}.encode()},
      {RewardPool::kSignature, "0xaeaff693", RewardPool{}.encode()},
      {DatasetSlots::kSignature, "0xf7808a31", DatasetSlots{}.encode()},
      {GetChallenge::kSignature, "0x9d7db5be", GetChallenge{}.encode()},
      {token::BalanceOf::kSignature, "0x70a08231", token::BalanceOf{}.encode()},
      {token::Allowance::kSignature, "0xdd62ed3e", token::Allowance{}.encode()},
      {token::Approve::kSignature, "0x095ea7b3", token::Approve{}.encode()},
      {token::Mint::kSignature, "0x40c10f19", token::Mint{}.encode()},
      {token::Transfer::kSignature, "0xa9059cbb", token::Transfer{}.encode()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signature));
    // Checks the hash of the signature text by itself; the comparison below then checks that
    // encode() really puts those four bytes first.
    EXPECT_EQ(to_hex(selector_of(c.signature)), c.selector);
    // Needed before first(4), which requires at least four bytes.
    ASSERT_GE(c.calldata.size(), 4u);
    EXPECT_EQ(to_hex(ByteView(c.calldata).first(4)), c.selector);
    // Every head is whole words after the selector.
    EXPECT_EQ((c.calldata.size() - 4) % 32, 0u);
  }
}

// Goes through the variant types, where signature() and encode() have to pick the alternative that
// is held at run time.
TEST(AbiSelectors, MarketCallVariantEncodesAndNamesEachCall) {
  market::MarketCall call = market::SettleRewards{7, 9};
  EXPECT_EQ(market::signature(call), "settleRewards(uint64,uint64)");
  EXPECT_EQ(hex_of(market::encode(call)), "0xd2d3b10d" + word("7") + word("9"));
  token::TokenCall approve = token::Approve{address_filled(0x11), U256::max()};
  EXPECT_EQ(token::signature(approve), "approve(address,uint256)");
  // The 20 address bytes sit at the right end of their word behind 12 zero bytes, while
  // U256::max() fills its word completely.
  EXPECT_EQ(hex_of(token::encode(approve)),
            "0x095ea7b3" + word("1111111111111111111111111111111111111111") + std::string(64, 'f'));
}

// Compares complete calldata with words computed by hand, covering static arguments, empty lists,
// padded byte strings and several tails in one call.
TEST(AbiEncoding, HandComputedCalls) {
  using namespace market;
  struct Case {
    const char* name;
    Bytes calldata;
    std::string expected;
  };
  // One byte more than a word: the length word is 0x21, followed by 33 bytes of 0x61 and 31 zero
  // bytes. With six head words the offset is 6 * 32 = 0xc0.
  const std::string endpoint33(33, 'a');
  // Offsets count from the first head word, not from the selector. In the filled placeOrder, seven
  // head words give 0xe0 for the roots; a length and one root add 0x40, so the counts are at
  // 0x120; a length and one count add another 0x40, so the manifest is at 0x160. In matchSlot, six
  // head words give 0xc0, and a length with two roots adds 0x60, which makes 0x120. word("")
  // stands for a zero word, the length of an empty list.
  const std::vector<Case> cases = {
      {"withdrawOffer is its selector alone", WithdrawOffer{}.encode(), "0xaa352ca4"},
      {"openPeriod(5)", OpenPeriod{5}.encode(), "0xc95bc415" + word("5")},
      {"placeOrder with empty lists: seven head words, three zero lengths",
       PlaceOrder{U256(U128{1}), 2, 3, 4, {}, {}, {}}.encode(),
       "0x93250fa7" + word("1") + word("2") + word("3") + word("4") + word("e0") + word("100") + word("120") +
           word("") + word("") + word("")},
      {"placeOrder with roots, counts and a manifest",
       PlaceOrder{U256(U128{10}), 20, 64, 1, {filled(0xaa)}, {5}, {0xde, 0xad}}.encode(),
       "0x93250fa7" + word("a") + word("14") + word("40") + word("1") + word("e0") + word("120") + word("160") +
           word("1") + std::string(64, 'a') + word("1") + word("5") + word("2") + "dead" + std::string(60, '0')},
      {"postOffer pads a 33-byte endpoint to 64 bytes",
       PostOffer{U256(U128{100}), 1000, 50, 250, true, endpoint33}.encode(),
       "0x358cfd28" + word("64") + word("3e8") + word("32") + word("fa") + word("1") + word("c0") + word("21") +
           rep("61", 33) + rep("00", 31)},
      {"matchSlot: first array's tail at 192",
       MatchSlot{3, 1, U256(U128{1}, U128{0}), 99, {filled(0x01), filled(0x02)}, {filled(0x03)}}.encode(),
       "0x76415711" + word("3") + word("1") + word("100000000000000000000000000000000") + word("63") + word("c0") +
           word("120") + word("2") + rep("01", 32) + rep("02", 32) + word("1") + rep("03", 32)},
      {"answerRetrieval: data's tail at 96",
       AnswerRetrieval{7, {1, 2, 3}, {filled(0xee)}}.encode(),
       "0xe6816d33" + word("7") + word("60") + word("a0") + word("3") + "010203" + std::string(58, '0') + word("1") +
           std::string(64, 'e')},
      {"submitProof: two byte tails",
       SubmitProof{address_filled(0x22), 4, 2, {0xff}, 9, {0x01, 0x02}}.encode(),
       "0x38356329" + word("2222222222222222222222222222222222222222") + word("4") + word("2") + word("c0") +
           word("9") + word("100") + word("1") + "ff" + std::string(62, '0') + word("2") + "0102" +
           std::string(60, '0')},
      {"reportMissedProof: two addresses, two words",
       ReportMissedProof{address_filled(0x01), address_filled(0x02), 10, 11}.encode(),
       "0xf4359dee" + word("0101010101010101010101010101010101010101") +
           word("0202020202020202020202020202020202020202") + word("a") + word("b")},
      {"openRetrieval", OpenRetrieval{1, 2, 3, 4}.encode(),
       "0xe26e6802" + word("1") + word("2") + word("3") + word("4")},
      {"markPublic", MarkPublic{8, filled(0x5a)}.encode(), "0xbd9f3f6e" + word("8") + rep("5a", 32)},
      {"balanceOf", token::BalanceOf{address_filled(0xab)}.encode(),
       "0x70a08231" + word("abababababababababababababababababababab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of(c.calldata), c.expected);
  }
}


// ---- writer generality ----

TEST(AbiWriter, NestedTuplesAndSignedIntegers) {
  // (uint64, (uint64, uint64)) has a static inner tuple: in place, three words.
  AbiWriter inner_static;
  // Two static members, so the outer tuple takes both words into its own head and writes no
  // offset.
  inner_static.uint(std::uint64_t{2}).uint(std::uint64_t{3});
  EXPECT_EQ(hex_of(AbiWriter().uint(std::uint64_t{1}).tuple(inner_static).encode()),
            "0x" + word("1") + word("2") + word("3"));
  // (uint64, (bytes)) has a dynamic inner tuple: an offset, then its encoding.
  AbiWriter inner_dynamic;
  // A byte string makes the tuple dynamic, which changes how the outer writer has to place it.
  inner_dynamic.bytes(Bytes{0xab});
  // The outer offset is 0x40, past two head words. The 0x20 after it belongs to the inner tuple
  // and counts from the start of that tuple, not from the start of the whole encoding.
  EXPECT_EQ(hex_of(AbiWriter().uint(std::uint64_t{1}).tuple(inner_dynamic).encode()),
            "0x" + word("1") + word("40") + word("20") + word("1") + "ab" + rep("00", 31));
  // Negative numbers are sign-extended over the whole word, so -1 becomes 32 bytes of 0xff rather
  // than eight.
  EXPECT_EQ(hex_of(AbiWriter().int64(-1).int64(5).encode()), "0x" + rep("ff", 32) + word("5"));

  // Uses inner_dynamic a second time, so tuple() must leave its argument intact. The -7 after the
  // tuple gives the outer head a word that follows the offset.
  const Bytes nested = AbiWriter().uint(std::uint64_t{1}).tuple(inner_dynamic).int64(-7).encode();
  // The 3 is the number of head words: the uint64, the tuple's offset and the int64.
  AbiReader r(nested, 3);
  EXPECT_EQ(r.uint64(), 1u);
  {
    // The inner reader gets its own head size, one word, and resolves offsets against the start of
    // the tuple.
    AbiReader t = r.tuple(1);
    EXPECT_EQ(t.bytes(), Bytes{0xab});
  }
  // Reading the tuple used up just one outer head word, so the next read lands on the int64 and
  // not somewhere in the tail.
  EXPECT_EQ(r.int64(), -7);
  // finish() is where the reader reports whether the reads as a whole succeeded.
  EXPECT_TRUE(r.finish().has_value());
}

// ---- view decoders ----

Bytes offer_answer(std::string_view endpoint) {
  // Builds a getOffer answer: words 0 to 5 are static, word 6 is the offset of the endpoint, word
  // 7 its length, and the text follows. The hostile cases below address words by these positions.
  return AbiWriter()
      .uint(U256(U128{1}, U128{2}))
      .uint(std::uint64_t{1} << 40)
      .uint(std::uint64_t{30})
      .uint(std::uint64_t{500})
      .boolean(true)
      .boolean(false)
      .string(endpoint)
      .encode();
}

// Builds well-formed answers by hand and checks that values land in the right members, including
// several neighbours of equal type.
TEST(AbiViews, DecodeWhatTheContractAnswers) {
  auto offer = market::GetOffer::decode(offer_answer("quic://host:1"));
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  // The two halves differ, so exchanging the high and the low 128 bits would show.
  EXPECT_EQ(offer->price, U256(U128{1}, U128{2}));
  EXPECT_EQ(offer->capacity_bytes, std::uint64_t{1} << 40);
  EXPECT_EQ(offer->max_duration, 30u);
  EXPECT_EQ(offer->tolerance_bps, 500u);
  EXPECT_TRUE(offer->auto_match);
  EXPECT_FALSE(offer->active);
  EXPECT_EQ(offer->endpoint, "quic://host:1");

  // Nine static words, with no offsets involved; the position of a word alone decides which member
  // receives it.
  const Bytes order = AbiWriter()
                          .address(address_filled(0x42))
                          .uint(U256(U128{1000}))
                          .uint(std::uint64_t{60})
                          .uint(std::uint64_t{4096})
                          .uint(std::uint64_t{2})
                          .uint(std::uint64_t{6})
                          .uint(U256(U128{7}))
                          .uint(std::uint64_t{5})
                          .uint(std::uint64_t{12})
                          .encode();
  auto o = market::GetOrder::decode(order);
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->owner, address_filled(0x42));
  EXPECT_EQ(o->price, U256(U128{1000}));
  EXPECT_EQ(o->k, 2u);
  EXPECT_EQ(o->n, 6u);
  EXPECT_EQ(o->per_check, U256(U128{7}));
  EXPECT_EQ(o->checks, 12u);

  // The collateral is 2^128, the smallest amount that no longer fits in 128 bits. Decoding has to
  // keep it whole and leave the narrowing to the caller.
  const Bytes slot = AbiWriter()
                         .bytes32(filled(0x77))
                         .uint(std::uint64_t{1024})
                         .address(address_filled(0x09))
                         .uint(std::uint64_t{200})
                         .uint(U256(U128{1}, U128{0}))
                         .uint(std::uint64_t{1})
                         .uint(std::uint64_t{2})
                         .uint(std::uint64_t{3})
                         .encode();
  auto sl = market::GetSlot::decode(slot);
  ASSERT_TRUE(sl.has_value()) << sl.error().text();
  EXPECT_EQ(sl->root, filled(0x77));
  EXPECT_EQ(sl->status, 200u);
  EXPECT_EQ(sl->collateral.to_u128(), std::nullopt);  // 2^128: the adapter decides
  EXPECT_EQ(sl->last_miss_period, 3u);

  const std::vector<std::uint64_t> ids = {4, 5, 6};
  const std::vector<std::uint32_t> slots = {0, 1, 2};
  // The element types are 64 and 32 bits wide, yet in the encoding an element of either array
  // takes a full 32-byte word.
  auto ds = market::DatasetSlots::decode(AbiWriter().uint64_array(ids).uint32_array(slots).encode());
  ASSERT_TRUE(ds.has_value()) << ds.error().text();
  EXPECT_EQ(ds->order_ids, ids);
  EXPECT_EQ(ds->slots, slots);

  auto ch = market::GetChallenge::decode(AbiWriter()
                                             .uint(std::uint64_t{1})
                                             .uint(std::uint64_t{2})
                                             .uint(std::uint64_t{3})
                                             .uint(std::uint64_t{4})
                                             .uint(std::uint64_t{5})
                                             .uint(std::uint64_t{9})
                                             .encode());
  ASSERT_TRUE(ch.has_value());
  // The last value, 9, breaks the run from 1 to 5, so the members are compared with something
  // other than their positions.
  EXPECT_EQ(*ch, (market::ChallengeAnswer{1, 2, 3, 4, 5, 9}));

  auto timing = market::StepTiming::decode(
      AbiWriter().uint(std::uint64_t{1}).uint(std::uint64_t{180}).uint(std::uint64_t{90}).encode());
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(*timing, (market::StepTimingAnswer{1, 180, 90}));

  // Functions with one output decode to the plain value instead of a struct, so the results are
  // compared directly.
  EXPECT_EQ(market::RewardPool::decode(AbiWriter().uint(U256::max()).encode()).value(), U256::max());
  EXPECT_EQ(token::Allowance::decode(AbiWriter().uint(U256(U128{5})).encode()).value(), U256(U128{5}));
  EXPECT_EQ(market::PeriodSeed::decode(AbiWriter().bytes32(filled(0x3c)).encode()).value(), filled(0x3c));
  EXPECT_EQ(market::Proven::decode(AbiWriter().boolean(true).encode()).value(), true);
  EXPECT_EQ(market::OpenRetrieval::decode(AbiWriter().uint(std::uint64_t{77}).encode()).value(), 77u);
  EXPECT_EQ(market::Genesis::decode(AbiWriter().uint(std::uint64_t{1700000000}).encode()).value(), 1700000000u);
}

// The flag in this answer is not held to the values 0 and 1 as an ABI bool is: a word of 2 decodes
// successfully and counts as true.
TEST(AbiViews, PublicKeyFlagIsAnyNonZeroWord) {
  struct Case {
    std::string first;
    bool is_public;
  };
  // The last row sets just the most significant byte, so a test of the low byte or the low 64 bits
  // would wrongly read false.
  for (const Case& c : std::vector<Case>{{word("2"), true}, {word("1"), true}, {word(""), false},
                                          {"01" + rep("00", 31), true}}) {
    SCOPED_TRACE(c.first);
    auto a = market::PublicKey::decode(words_bytes({c.first, rep("ab", 32)}));
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->is_public, c.is_public);
    EXPECT_EQ(a->key, filled(0xab));
  }
}

// One damaged answer. The strict rules must refuse it in any case, so a flag is needed for the
// lenient outcome alone.
struct Hostile {
  const char* name;
  Bytes data;
  bool lenient_ok;  // whether the lenient rules accept it
};

// Runs each case under both rules. The strict failure must be a Data error that carries the
// function's signature, while the lenient run is checked just for success or failure.
void expect_refused(const std::vector<Hostile>& cases, auto decode, std::string_view signature) {
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    auto strict = decode(c.data, kStrict);
    // Asserted rather than expected, because the lines below read the error, which exists when
    // decoding has failed.
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind, AbiError::Kind::Data);
    EXPECT_EQ(strict.error().signature, signature);
    // The chain error names the function by its signature text.
    EXPECT_NE(to_app_error(strict.error()).display().find(std::string(signature)), std::string::npos);
    EXPECT_EQ(decode(c.data, kLenient).has_value(), c.lenient_ok);
  }
}

// Damages one answer with a dynamic member in many ways; offsets, lengths and truncation that
// leave data unreadable are refused under both rules, while excess or dirty bits are a matter of
// strictness.
TEST(AbiViews, DynamicAnswerRefusesHostileData) {
  const Bytes good = offer_answer(std::string(33, 'x'));  // 7 head words, length, two data words
  // Fixes the layout at ten words, 320 bytes, because the word indices and offsets in the cases
  // below are computed from it.
  ASSERT_EQ(good.size(), 32u * 10);
  // Returns a copy of the good answer with one word replaced, so a case differs from it in that
  // word alone.
  auto with_word = [&](std::size_t index, const std::string& hex) {
    Bytes b = good;
    const Bytes w = *from_hex(hex);
    std::copy(w.begin(), w.end(), b.begin() + static_cast<std::ptrdiff_t>(32 * index));
    return b;
  };
  // Offset 0x140 is 320, exactly the end, and 0x130 leaves 16 bytes, too few for a length. Offset
  // 0xe1 reads the length one byte late, as 0x2178, far beyond the data. Offset 0x20 hits the
  // capacity, 2^40, as a length. A length of 0x41 is 65 with 64 bytes present. Cutting one byte of
  // padding still leaves the 33 bytes of text, so the lenient rules accept that.
  std::vector<Hostile> cases = {
      {"empty answer", {}, false},
      {"head cut short", Bytes(good.begin(), good.begin() + 32 * 6), false},
      {"tail cut inside the data", Bytes(good.begin(), good.end() - 32), false},
      {"tail cut inside the padding", Bytes(good.begin(), good.end() - 1), true},
      {"offset past the end", with_word(6, word("140")), false},
      {"offset of 2^255", with_word(6, "8" + std::string(63, '0')), false},
      {"offset that leaves no length word", with_word(6, word("130")), false},
      {"misaligned offset", with_word(6, word("e1")), false},
      {"offset into the head", with_word(6, word("20")), false},
      {"offset into the head over a readable word", [&] {
         // The offset points at word 1, which reads as a length of 1 followed
         // by zero bytes: well formed except for pointing into the head.
         Bytes b = with_word(6, word("20"));
         // Clears words 1 and 2, which are to serve as the length and the data of the endpoint.
         std::fill(b.begin() + 32, b.begin() + 96, 0);
         // Byte 63 is the last byte of word 1, so the big-endian length becomes 1.
         b[63] = 1;
         // Drops the original tail, leaving the seven head words as the whole answer.
         b.resize(32 * 7);
         return b;
       }(),
       true},
      {"length of 2^64", with_word(7, word("10000000000000000")), false},
      {"length of 2^256 - 1", with_word(7, std::string(64, 'f')), false},
      {"length one past the data", with_word(7, word("41")), false},
      {"non-zero padding", with_word(9, rep("00", 31) + "01"), true},
      {"uint64 with a high bit", with_word(1, word("10000000000000000")), true},
      {"uint32 with bit 32 set", with_word(3, word("100000000")), true},
      {"bool of 2", with_word(4, word("2")), true},
      {"price is fine but a trailing word follows", [&] {
         Bytes b = good;
         // Appends one zero word that no offset or length refers to; strict decoding refuses such
         // leftovers, lenient decoding ignores them.
         b.resize(b.size() + 32, 0);
         return b;
       }(),
       true},
  };
  // The lambda passes the rules on, so the same decoder can be run strictly and leniently.
  expect_refused(cases, [](const Bytes& d, DecodeRules r) { return market::GetOffer::decode(d, r); },
                 "getOffer(address)");
}

// An answer of static words has exactly one valid size under strict rules. Lenient rules accept
// extra bytes, but still refuse missing ones.
TEST(AbiViews, StaticAnswerRefusesWrongSizes) {
  const Bytes good = words_bytes({rep("11", 32), word("1"), word("2222222222222222222222222222222222222222"),
                                  word("1"), word("5"), word("6"), word("7"), word("8")});
  // The unmodified answer has to decode, otherwise the failures below could not be put down to the
  // single change in each case.
  ASSERT_TRUE(market::GetSlot::decode(good).has_value());
  Bytes longer = good;
  longer.push_back(0);
  Bytes dirty_address = good;
  // The first byte of word 2, which is padding: the address takes up the last 20 of the 32 bytes.
  dirty_address[32 * 2] = 0x01;
  Bytes big_status = good;
  // The second-lowest byte of word 3. The status was 1, so the word becomes 0x0101, or 257, too
  // wide for the type but with a low byte that is still 1.
  big_status[32 * 3 + 30] = 0x01;
  std::vector<Hostile> cases = {
      {"one byte short", Bytes(good.begin(), good.end() - 1), false},
      {"one byte long", longer, true},
      {"address with high bytes", dirty_address, true},
      {"status above 255", big_status, true},
  };
  expect_refused(cases, [](const Bytes& d, DecodeRules r) { return market::GetSlot::decode(d, r); },
                 "getSlot(uint64,uint32)");
  // Lenient rules cut a wide value to its type: the status keeps its last byte.
  EXPECT_EQ(market::GetSlot::decode(big_status, kLenient)->status, 1u);
}

// Lengths come from the data, so they have to be compared with the bytes present before memory is
// reserved for them.
TEST(AbiViews, ArrayLengthsAreCheckedBeforeAllocating) {
  // The first two words are the offsets, 0x40 and 0x60. The first case claims 2^64 - 1 elements,
  // where multiplying by 32 would also wrap in 64 bits. The second claims two elements with one
  // word left. The third holds 2^32 in a uint32 element, which the lenient rules cut instead of
  // refusing.
  const std::vector<Hostile> cases = {
      {"huge first array", words_bytes({word("40"), word("60"), word("ffffffffffffffff"), word("0")}), false},
      {"second array longer than the data", words_bytes({word("40"), word("60"), word("0"), word("2"), word("1")}),
       false},
      {"element wider than uint32", words_bytes({word("40"), word("60"), word("0"), word("1"), word("100000000")}),
       true},
  };
  expect_refused(cases, [](const Bytes& d, DecodeRules r) { return market::DatasetSlots::decode(d, r); },
                 "datasetSlots(address,address,uint64,uint64)");
}

TEST(AbiViews, RandomCorruptionNeverEscapesTheBuffer) {
  // Mutated answers must decode or fail cleanly (the sanitizer build checks
  // the memory side); deterministic, so a failure reproduces.
  std::mt19937 rng(12345);
  // Two starting shapes, one with a string after static words and one with two arrays, so that
  // edits hit offsets and lengths of different kinds.
  const Bytes base_offer = offer_answer("endpoint");
  const Bytes base_slots = AbiWriter()
                               .uint64_array(std::vector<std::uint64_t>{1, 2, 3})
                               .uint32_array(std::vector<std::uint32_t>{4, 5})
                               .encode();
  for (int i = 0; i < 3000; ++i) {
    for (const Bytes* base : {&base_offer, &base_slots}) {
      Bytes b = *base;
      // Between one and four byte edits per round; the same byte may be hit more than once or be
      // given its old value.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // The right side of an assignment is evaluated first since C++17, so the two rng() calls
        // have a fixed order and the sequence is reproducible. The modulo needs a non-empty
        // buffer, which is why the cut comes after the edits.
        b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
      }
      // About one round in four also truncates. The new size runs from 0 to the full size, so the
      // buffer can end up empty but does not grow.
      if (rng() % 4 == 0) {
        b.resize(rng() % (b.size() + 1));
      }
      // Both shapes go to all three decoders, so a decoder also meets data laid out for another
      // function. The results are ignored, since either outcome is acceptable.
      for (DecodeRules rules : {kStrict, kLenient}) {
        (void)market::GetOffer::decode(b, rules);
        (void)market::DatasetSlots::decode(b, rules);
        (void)market::GetSlot::decode(b, rules);
      }
    }
  }
}

// ---- events ----

std::vector<Bytes32> topics_of(const Hash& t0, std::initializer_list<Bytes32> rest) {
  // Topic 0, the signature hash, comes first; the indexed values follow in the order of their
  // parameters.
  std::vector<Bytes32> out{t0};
  out.insert(out.end(), rest);
  return out;
}

// Checks the Transfer topic against its widely known literal, then looks up the market topics by
// hash and expects the matching names.
TEST(AbiEvents, TopicsAreTheSignatureHashes) {
  EXPECT_EQ(to_hex(token::TransferEvent::topic()),
            "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  struct Case {
    // Held by reference, so the table relies on topic() returning an object that outlives it.
    const Hash& topic;
    std::string_view name;
  };
  using namespace market;
  const std::vector<Case> cases = {
      {OfferPosted::topic(), "OfferPosted"},       {OfferWithdrawn::topic(), "OfferWithdrawn"},
      {OrderPlaced::topic(), "OrderPlaced"},       {SlotMatched::topic(), "SlotMatched"},
      {OrderCancelled::topic(), "OrderCancelled"}, {PeriodOpened::topic(), "PeriodOpened"},
      {ProofAccepted::topic(), "ProofAccepted"},   {ReceiptAccepted::topic(), "ReceiptAccepted"},
      {Slashed::topic(), "Slashed"},               {RewardsSettled::topic(), "RewardsSettled"},
      {RetrievalOpened::topic(), "RetrievalOpened"}, {RetrievalAnswered::topic(), "RetrievalAnswered"},
      {MarkedPublic::topic(), "MarkedPublic"},     {CollateralWithdrawn::topic(), "CollateralWithdrawn"},
      {PaymentReleased::topic(), "PaymentReleased"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(market_event_name(c.topic), c.name);
  }
  // A token event is not a market event, so its valid topic must still give no name.
  EXPECT_EQ(market_event_name(token::TransferEvent::topic()), std::nullopt);
  EXPECT_EQ(market_event_name(Bytes32{}), std::nullopt);
  // Differs from the real signature by one space after the first comma. The hash covers the text
  // as written, so the topic is a different one and has no name.
  EXPECT_EQ(market_event_name(
                event_topic("OrderPlaced(uint64, address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)")),
            std::nullopt);
}

// An integer topic is a full word, big-endian, with the value in the last eight bytes.
Bytes32 topic_u64(std::uint64_t v) { return core::u256_be(v); }
// An address topic is the address at the right end of a word, the same form it has in the data.
Bytes32 topic_addr(const Address& a) { return core::address_word(a); }

// Supplies topics and data separately and expects them merged back into the declared member order.
TEST(AbiEvents, DecodeEveryFieldFromTopicsAndData) {
  using namespace market;
  const Address owner = address_filled(0x0a);
  const Address host = address_filled(0x0b);
  const Bytes manifest = {1, 2, 3, 4, 5};
  // Leaves out the order id and the owner, which are indexed and travel as topics. The manifest is
  // the dynamic member, so its head word is an offset.
  const Bytes placed_data = AbiWriter()
                                .uint(U256(U128{900}))
                                .uint(std::uint64_t{60})
                                .uint(std::uint64_t{5})
                                .uint(std::uint64_t{12})
                                .uint(std::uint64_t{4096})
                                .uint(std::uint64_t{2})
                                .uint(std::uint64_t{6})
                                .bytes(manifest)
                                .encode();
  auto placed = OrderPlaced::decode(topics_of(OrderPlaced::topic(), {topic_u64(17), topic_addr(owner)}), placed_data);
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  EXPECT_EQ(*placed, (OrderPlaced{17, owner, U256(U128{900}), 60, 5, 12, 4096, 2, 6, manifest}));

  // The indexed members are not adjacent in the struct: 3, host and owner come from the topics,
  // while the 1 between them is the first data word.
  auto slashed = Slashed::decode(topics_of(Slashed::topic(), {topic_u64(3), topic_addr(host), topic_addr(owner)}),
                                 AbiWriter()
                                     .uint(std::uint64_t{1})
                                     .uint(std::uint64_t{44})
                                     .uint(std::uint64_t{2})
                                     .uint(std::uint64_t{1})
                                     .uint(U256(U128{10}))
                                     .uint(U256(U128{20}))
                                     .encode());
  ASSERT_TRUE(slashed.has_value()) << slashed.error().text();
  EXPECT_EQ(*slashed, (Slashed{3, 1, host, owner, 44, 2, 1, U256(U128{10}), U256(U128{20})}));

  // Two integers and an address in the topics; 9 and 17 differ, so exchanging the two ids would
  // show.
  auto opened = RetrievalOpened::decode(
      topics_of(RetrievalOpened::topic(), {topic_u64(9), topic_u64(17), topic_addr(host)}),
      AbiWriter()
          .uint(std::uint64_t{4})
          .uint(std::uint64_t{100})
          .uint(std::uint64_t{8})
          .uint(std::uint64_t{5000})
          .uint(U256(U128{1}))
          .encode());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, (RetrievalOpened{9, 17, host, 4, 100, 8, 5000, U256(U128{1})}));

  auto transfer = token::TransferEvent::decode(
      topics_of(token::TransferEvent::topic(), {topic_addr(owner), topic_addr(host)}),
      AbiWriter().uint(U256::max()).encode());
  ASSERT_TRUE(transfer.has_value());
  EXPECT_EQ(*transfer, (token::TransferEvent{owner, host, U256::max()}));

  // All parameters are indexed, so the data is empty and the decoder must accept that.
  auto posted = OfferPosted::decode(topics_of(OfferPosted::topic(), {topic_addr(host), topic_u64(1)}), {});
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->provider, host);
  // Topic 0 alone, with no indexed value behind it, must be reported as a wrong number of topics.
  auto withdrawn = OfferWithdrawn::decode(topics_of(OfferWithdrawn::topic(), {}), {});
  ASSERT_FALSE(withdrawn.has_value());
  EXPECT_EQ(withdrawn.error().kind, AbiError::Kind::TopicCount);
}

// Breaks one aspect at a time, first the number of topics, then the signature, the data size and
// the unused bits, and checks how the strict and lenient rules differ.
TEST(AbiEvents, ShapeAndDataFailures) {
  using namespace market;
  const Address host = address_filled(0x0b);
  const Bytes matched_data =
      AbiWriter().uint(std::uint64_t{2}).uint(U256(U128{5})).uint(std::uint64_t{7}).encode();  // 96 bytes
  const auto good_topics = topics_of(SlotMatched::topic(), {topic_u64(1), topic_addr(host)});

  // One topic missing here, one too many in the next check; the number has to match exactly.
  EXPECT_EQ(SlotMatched::decode(topics_of(SlotMatched::topic(), {topic_u64(1)}), matched_data).error().kind,
            AbiError::Kind::TopicCount);
  EXPECT_EQ(SlotMatched::decode(topics_of(SlotMatched::topic(), {topic_u64(1), topic_addr(host), topic_u64(2)}),
                                matched_data)
                .error()
                .kind,
            AbiError::Kind::TopicCount);
  // The number and the form of the topics fit SlotMatched, so the foreign topic 0 is the only
  // thing left to object to.
  auto mismatch =
      SlotMatched::decode(topics_of(OrderCancelled::topic(), {topic_u64(1), topic_addr(host)}), matched_data);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, AbiError::Kind::SignatureMismatch);
  // The message has to include the topic that was found, so that a log of an unexpected event can
  // be identified from it.
  EXPECT_NE(mismatch.error().text().find(to_hex(OrderCancelled::topic())), std::string::npos);

  // One byte short of the three words. The next line decodes the full 96 bytes with the same
  // topics, which shows that the size is the cause.
  EXPECT_FALSE(SlotMatched::decode(good_topics, ByteView(matched_data).first(95)).has_value());
  EXPECT_TRUE(SlotMatched::decode(good_topics, matched_data).has_value());
  Bytes longer = matched_data;
  // One zero word beyond the 96 bytes. Strict decoding refuses it; lenient decoding must give the
  // same event as the exact data.
  longer.resize(128, 0);
  EXPECT_FALSE(SlotMatched::decode(good_topics, longer).has_value());
  EXPECT_EQ(SlotMatched::decode(good_topics, longer, kLenient).value(), SlotMatched::decode(good_topics, matched_data).value());

  // Dirty topics: refused strictly, cut to their width leniently.
  Bytes32 dirty_id = topic_u64(5);
  // Byte 0 is the most significant one, far outside the last eight bytes that hold the uint64.
  dirty_id[0] = 0xff;
  Bytes32 dirty_host = topic_addr(host);
  // The first 12 bytes of an address topic are padding, so this leaves the address itself
  // unchanged.
  dirty_host[0] = 0x01;
  const auto dirty = topics_of(SlotMatched::topic(), {dirty_id, dirty_host});
  EXPECT_FALSE(SlotMatched::decode(dirty, matched_data).has_value());
  auto cut = SlotMatched::decode(dirty, matched_data, kLenient);
  ASSERT_TRUE(cut.has_value());
  // Cutting to the low 64 bits removes the 0xff and restores the original id.
  EXPECT_EQ(cut->order_id, 5u);
  EXPECT_EQ(cut->provider, host);

  // PaymentReleased's kind word ending in 01 02 reads as 2 under lenient rules.
  const Bytes paid = words_bytes({word("1"), word("2"), word("3"), word("0102")});
  // The last data word is 0x0102, or 258, which is too wide for the kind; keeping the low byte
  // gives 2.
  const auto paid_topics = topics_of(PaymentReleased::topic(), {topic_u64(1), topic_addr(host)});
  EXPECT_FALSE(PaymentReleased::decode(paid_topics, paid).has_value());
  EXPECT_EQ(PaymentReleased::decode(paid_topics, paid, kLenient)->kind, 2u);

  const auto answered_topics = topics_of(RetrievalAnswered::topic(), {topic_u64(4)});
  // Offset 0x20 leads to a length of 0 at the very end of the data, which is a valid empty byte
  // string even under strict rules.
  auto empty = RetrievalAnswered::decode(answered_topics, words_bytes({word("20"), word("0")}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.empty());
  // The length says 33 bytes but nothing follows it, so the lenient rules have nothing to return
  // either.
  EXPECT_FALSE(RetrievalAnswered::decode(answered_topics, words_bytes({word("20"), word("21")}), kLenient));
  // Offset 0x40 is 64, the end of the data, so there is no length word to read.
  EXPECT_FALSE(RetrievalAnswered::decode(answered_topics, words_bytes({word("40"), word("0")}), kLenient));
}

}  // namespace
}  // namespace velnar::node::chain
