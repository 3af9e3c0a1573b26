/*
 * Checks shard sizing at its rounding and overflow limits, then the JSON forms in both directions.
 * Expected sizes and error texts are spelled out, so a change in wording or key order fails a
 * test. Most reading cases go through the text parser; the last test drives the object reader
 * itself to cover a layout nested in another object.
 */
#include "codec/layout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace velnar::codec {
namespace {

TEST(Layout, CreateSizesTheShards) {
  struct Case {
    std::uint64_t data_len;
    std::uint32_t k;
    std::uint64_t shard_bytes;
  };
  // 192 bytes over 3 shards fit 64 exactly, while 193 need 65 each and so take 128. A million over
  // 10 is 100,000, which rounds up to 1,563 blocks of 64. The largest length over 2 has a ceiling
  // of 2^63, already a multiple of 64.
  const Case cases[] = {
      {0, 1, 64},      {100, 3, 64}, {193, 3, 128}, {1'000'000, 10, 100'032},
      {64, 1, 64},     {65, 1, 128}, {192, 3, 64},  {std::numeric_limits<std::uint64_t>::max(), 2, 1ull << 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.data_len) + " / " + std::to_string(c.k));
    auto layout = Layout::create(c.data_len, c.k);
    // A failed ASSERT leaves the whole test, so the dereferences below run only on a real layout.
    ASSERT_TRUE(layout) << layout.error().display();
    EXPECT_EQ(layout->k, c.k);
    EXPECT_EQ(layout->n, 3 * c.k);
    EXPECT_EQ(layout->shard_bytes, c.shard_bytes);
    EXPECT_EQ(layout->data_len, c.data_len);
  }
}

TEST(Layout, CreateRefusesBadCounts) {
  // The last accepted k: three times it is exactly 2^32 - 1. Ten bytes over so many shards still
  // mean one byte each, rounded up to 64.
  auto largest = Layout::create(10, 1'431'655'765u);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->n, 4'294'967'295u);
  EXPECT_EQ(largest->shard_bytes, 64u);

  struct Case {
    std::uint64_t data_len;
    std::uint32_t k;
    const char* detail;
  };
  const Case cases[] = {
      {10, 0, "k phải >= 1"},
      {10, 1'431'655'766u, "k quá lớn"},
      {10, std::numeric_limits<std::uint32_t>::max(), "k quá lớn"},
      // A shard size within 63 bytes of 2^64 cannot be rounded up.
      {std::numeric_limits<std::uint64_t>::max(), 1, "độ dài mảnh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto layout = Layout::create(c.data_len, c.k);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), CodecError::param(c.detail));
  }
  // The displayed text puts a general prefix before the detail that the cases above compare.
  EXPECT_EQ(Layout::create(1, 1'431'655'766u).error().display(), "tham số không hợp lệ: k quá lớn");
}

TEST(LayoutJson, WritesCompactKeysInFieldOrder) {
  const Layout layout = *Layout::create(100, 1);
  EXPECT_EQ(layout.to_json(), R"({"k":1,"n":3,"shard_bytes":128,"data_len":100})");
  // The conversion finds the to_json hook through Layout's own namespace.
  nlohmann::ordered_json j = layout;
  EXPECT_EQ(j.dump(), layout.to_json());
  // Built field by field because create would set n to 3k. The 64-bit maximum has no exact double,
  // so the round trip also shows that integers stay integers.
  const Layout big{4'294'967'295u, 4'294'967'295u, std::numeric_limits<std::uint64_t>::max(), 7};
  EXPECT_EQ(layout_from_json(big.to_json()), big);
}

TEST(LayoutJson, ReadsObjectsInAnyOrderAndArrays) {
  const Layout want{2, 6, 128, 200};
  // The third text hides a "k" inside an unknown member; skipping that member whole must leave the
  // outer k at 2.
  const char* texts[] = {
      R"({"k":2,"n":6,"shard_bytes":128,"data_len":200})",
      R"({"data_len":200,"shard_bytes":128,"n":6,"k":2})",
      R"( { "k" : 2, "extra": [1, {"k": 9}], "n": 6, "shard_bytes": 128, "data_len": 200 } )",
      R"([2,6,128,200])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto layout = layout_from_json(text);
    ASSERT_TRUE(layout) << layout.error().display();
    EXPECT_EQ(*layout, want);
  }
}

TEST(LayoutJson, RefusesMissingRepeatedAndMistypedValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The repeated k has the same value both times and is still refused. -1 and 4294967296 lie just
  // outside either end of the u32 range, and the arrays have one value too few and one too many.
  const Case cases[] = {
      {R"({"k":2,"n":6,"shard_bytes":128})", "missing field `data_len`"},
      {R"({"k":2,"n":6,"k":2,"shard_bytes":128,"data_len":1})", "duplicate field `k`"},
      {R"({"k":-1,"n":6,"shard_bytes":128,"data_len":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"k":4294967296,"n":6,"shard_bytes":128,"data_len":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"k":2,"n":6,"shard_bytes":1.5,"data_len":1})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"k":"2","n":6,"shard_bytes":128,"data_len":1})", "invalid type: string \"2\", expected u32"},
      {R"([2,6,128])", "invalid length 3, expected struct Layout with 4 elements"},
      {R"([2,6,128,1,5])", "invalid length 5, expected struct Layout with 4 elements"},
      {R"("layout")", "invalid type: string \"layout\", expected struct Layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto layout = layout_from_json(c.text);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message, c.error);
  }
}

TEST(LayoutJson, ReadsAsANestedField) {
  // The way a manifest reads its `layout` member.
  auto doc = core::parse_json(R"({"name":"a","layout":{"k":1,"n":3,"shard_bytes":128,"data_len":100}})");
  ASSERT_TRUE(doc);
  core::ObjectReader reader(*doc, "struct Outer", 2);
  const auto name = reader.required<std::string>("name");
  const auto layout = reader.required<Layout>("layout");
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(layout, *Layout::create(100, 1));

  auto bad = core::parse_json(R"({"name":"a","layout":{"k":1,"n":3}})");
  ASSERT_TRUE(bad);
  core::ObjectReader bad_reader(*bad, "struct Outer", 2);
  (void)bad_reader.required<std::string>("name");
  (void)bad_reader.required<Layout>("layout");
  // The two reads above discard their results, since the failure is reported here. Both
  // shard_bytes and data_len are absent, and the message names the one read first.
  auto done = bad_reader.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "missing field `shard_bytes`");
}

}  // namespace
}  // namespace velnar::codec
