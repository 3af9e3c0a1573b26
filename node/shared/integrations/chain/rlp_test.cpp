/*
 * Checks the RLP writer against fixed encodings and the reader against a round trip and a table of
 * refused inputs. Encodings are compared as hex text, so a mismatch prints as readable digits. The
 * round trip shows how reading is layered: rlp_decode opens the one outer item, rlp_items splits
 * its payload, and rlp_uint64 turns each item into a number.
 */
#include "node/shared/integrations/chain/rlp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnar::node::chain {
namespace {

core::ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Dereferences the parse result unchecked, so it takes well-formed hex literals only.
Bytes unhex(std::string_view h) { return *from_hex(h); }

TEST(Rlp, EncodesTheReferenceExamples) {
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";  // 56 bytes
  struct Case {
    const char* name;
    Bytes encoded;
    std::string expected;
  };
  // The cases sit on the format's edges: 0x7f is its own encoding while 0x80 needs a header, and
  // 56 bytes is the first length past the short form, giving 0xb8 and then 0x38. The integers 0,
  // 15 and 1024 become 80, 0f and 820400, five bytes behind the header 0xc5.
  const std::vector<Case> cases = {
      {"dog", rlp_bytes(text("dog")), "0x83646f67"},
      {"empty string", rlp_bytes({}), "0x80"},
      {"byte 0x00 is itself", rlp_bytes(unhex("00")), "0x00"},
      {"byte 0x7f is itself", rlp_bytes(unhex("7f")), "0x7f"},
      {"byte 0x80 is wrapped", rlp_bytes(unhex("80")), "0x8180"},
      {"56-byte string takes the long form", rlp_bytes(text(lorem)), "0xb838" + to_hex(text(lorem)).substr(2)},
      {"[cat, dog]", RlpList().bytes(text("cat")).bytes(text("dog")).encode(), "0xc88363617483646f67"},
      {"empty list", RlpList().encode(), "0xc0"},
      {"integers 0, 15, 1024", RlpList().uint(std::uint64_t{0}).uint(std::uint64_t{15}).uint(std::uint64_t{1024}).encode(),
       "0xc5800f820400"},
      {"set of three", RlpList().list(RlpList()).list(RlpList().list(RlpList())).list(RlpList().list(RlpList()).list(RlpList().list(RlpList()))).encode(),
       "0xc7c0c1c0c3c0c1c0"},
      {"2^256 - 1", RlpList().uint(U256::max()).encode(), "0xe1a0" + std::string(64, 'f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(c.encoded), c.expected);
  }
}

TEST(Rlp, LongListHeaderAndRoundTrip) {
  RlpList list;
  for (int i = 0; i < 40; ++i) {
    list.uint(static_cast<std::uint64_t>(i * 1000));
  }
  const Bytes encoded = list.encode();
  // Zero encodes to one byte and the 39 values from 1000 to 39000 to three each, so the payload
  // has 1 + 39 * 3 = 118 bytes, past the 55 a short list header can state.
  ASSERT_EQ(encoded[0], 0xf8);  // one length byte follows
  auto top = rlp_decode(encoded);
  ASSERT_TRUE(top.has_value()) << top.error();
  ASSERT_TRUE(top->is_list);
  auto items = rlp_items(top->payload);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(rlp_uint64((*items)[static_cast<std::size_t>(i)]).value(), static_cast<std::uint64_t>(i * 1000));
  }
}

TEST(Rlp, ReaderRefusesNonCanonicalAndTruncatedInput) {
  struct Case {
    const char* name;
    std::string hex;
  };
  // In the truncated cases the header promises more than follows: 0x83 wants three bytes and gets
  // two, 0xc8 wants eight and gets four, and 0xbb wants a four-byte length but two bytes remain.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"lone byte wrapped as a string", "8100"},
      {"long form for a short string", "b80161"},
      {"length of length with a leading zero", "b9000161"},
      {"string cut short", "83646f"},
      {"list cut short", "c883636174"},
      {"trailing byte", "83646f6700"},
      {"length of length past the end", "bb0102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rlp_decode(unhex(c.hex)).has_value());
  }
  // Integers must be minimal: no leading zero byte, at most 32 bytes.
  EXPECT_FALSE(rlp_uint(RlpItem{false, unhex("0001")}).has_value());
  // The item only views the temporary's bytes, which live until the full expression ends, so
  // building both inside the call is sound.
  EXPECT_FALSE(rlp_uint(RlpItem{false, Bytes(33, 1)}).has_value());
  // One followed by eight zero bytes is 2^64, the first value that no longer fits.
  EXPECT_FALSE(rlp_uint64(RlpItem{false, unhex("010000000000000000")}).has_value());
  EXPECT_FALSE(rlp_uint(RlpItem{true, {}}).has_value());
  // An empty payload reads as zero, mirroring the writer, which encodes zero as the empty string.
  EXPECT_EQ(rlp_uint(RlpItem{false, {}}).value(), U256());
}

}  // namespace
}  // namespace velnar::node::chain
