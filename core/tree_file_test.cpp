/*
 * Checks the tree file format from both sides: fixed offsets in written bytes, round trips through
 * parsing and loading, and refusal of damaged or forged input. Trees are built from seeded data,
 * written with to_file_bytes, then changed in memory before being loaded again. The expected error
 * depends on the order of the parser's checks, so reordering them can break these tests.
 */
#include "core/tree_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/testing/build_tree.hpp"
#include "core/testing/merkle_reference.hpp"

namespace velnar::core {
namespace {

using testing::random_bytes;

// The sixteen bytes of the two constants all differ, so a swapped field, a reversed byte order or
// a shifted offset shows up.
constexpr std::uint64_t kLength = 0x0102030405060708;
constexpr std::uint64_t kMtime = 0x1112131415161718;

using testing::build;

// Reads from the highest byte down, independently of the production decoder, so a mistake there
// cannot hide itself here.
std::uint64_t read_u64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  }
  return v;
}

// One leaf has depth 0, so the requested cache height 7 is stored as 0. The base is then a single
// hash that is also the root, which is why the same 32 bytes appear at offsets 36 and 68 and the
// file is 68 + 32 = 100 bytes.
TEST(TreeFile, OneLeafTreeLayout) {
  const auto data = random_bytes(32, 1);
  const Tree tree = build(data, 7);
  const auto bytes = tree.to_file_bytes(kLength, kMtime);
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VELNART1");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(read_u64(bytes, 12), 1u);
  // Little-endian: the low byte first.
  EXPECT_EQ(bytes[20], 0x08);
  EXPECT_EQ(bytes[27], 0x01);
  EXPECT_EQ(read_u64(bytes, 20), kLength);
  EXPECT_EQ(read_u64(bytes, 28), kMtime);
  const Hash root = tree.root();
  EXPECT_TRUE(std::equal(root.begin(), root.end(), bytes.begin() + 36));
  EXPECT_TRUE(std::equal(root.begin(), root.end(), bytes.begin() + 68));
}

// The 3 extra bytes start a 1001st leaf. At height 4 each base hash covers 16 leaves, and 1001 /
// 16 rounds up to 63.
TEST(TreeFile, HeaderFieldsAndBase) {
  const auto data = random_bytes(32 * 1000 + 3, 2);
  const Tree tree = build(data, 4);
  const auto bytes = tree.to_file_bytes(kLength, kMtime);
  ASSERT_EQ(bytes.size(), 68u + 32u * 63u);
  EXPECT_EQ(bytes[8], 4);
  EXPECT_EQ(read_u64(bytes, 12), 1001u);
  for (std::size_t i = 0; i < tree.base().size(); ++i) {
    EXPECT_TRUE(std::equal(tree.base()[i].begin(), tree.base()[i].end(), bytes.begin() + 68 + 32 * i));
  }
}

TEST(TreeFile, RoundTripKeepsRootAndMultiproofs) {
  struct Case {
    std::size_t length;
    std::uint32_t cache_height;
  };
  // Covers empty data, partial last leaves, leaf counts on and beside powers of two, and heights
  // above the depth. For example, 17 leaves have depth 5, so the requested 9 is clamped, while 32
  // * 257 - 1 bytes make 257 leaves with the last one a byte short.
  const std::vector<Case> cases = {{0, 0}, {32, 5}, {64, 1}, {100, 0}, {3 * 32, 2}, {32 * 17, 2}, {32 * 17, 9},
                                   {32 * 256, 3}, {32 * 257 - 1, 4}, {32 * 1024, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, cache height " << c.cache_height);
    const auto data = random_bytes(c.length, static_cast<std::uint32_t>(c.length));
    const Tree tree = build(data, c.cache_height);
    const auto bytes = tree.to_file_bytes(kLength, kMtime);

    auto parsed = parse_tree_file(bytes);
    ASSERT_TRUE(parsed.has_value()) << tree_file_error_text(parsed.error());
    EXPECT_EQ(parsed->cache_height, tree.cache_height());
    EXPECT_EQ(parsed->leaf_count, tree.leaf_count());
    EXPECT_EQ(parsed->root, tree.root());
    EXPECT_EQ(parsed->base, tree.base());

    auto loaded = load_tree_file(bytes);
    ASSERT_TRUE(loaded.has_value()) << tree_file_error_text(loaded.error());
    EXPECT_EQ(loaded->shard_length, kLength);
    EXPECT_EQ(loaded->shard_mtime_ns, kMtime);
    EXPECT_EQ(loaded->tree.root(), tree.root());
    // Comparing the levels shows that everything above the base was rebuilt correctly, since the
    // file stores just the base and the root.
    EXPECT_EQ(loaded->tree.levels(), tree.levels());
    EXPECT_EQ(loaded->tree.to_file_bytes(kLength, kMtime), bytes);

    const std::uint64_t n = tree.leaf_count();
    // First leaf, last leaf, and a spread. In small trees the spread repeats an index: n = 2 gives
    // 0, 1, 1, hence the validity filter below.
    for (const std::vector<std::uint64_t>& indices :
         std::vector<std::vector<std::uint64_t>>{{0}, {n - 1}, {0, n / 2, n - 1}}) {
      if (!indices_valid(indices, n)) {
        continue;
      }
      // Levels below the base are not in the file, so a proof needs the shard data as well. Each
      // tree gets its own source over the same bytes.
      SliceSource a(data), b(data);
      auto before = tree.multiproof(a, indices);
      auto after = loaded->tree.multiproof(b, indices);
      ASSERT_TRUE(before.has_value() && after.has_value());
      EXPECT_EQ(*before, *after);
    }
  }
}

// Fifty leaves at height 2 need 13 hashes, so the file has 68 + 416 = 484 bytes. Cuts below 68
// bytes fail on the head; cuts from 68 to 483 fail on the body, including those that remove whole
// hashes and leave a multiple of 32.
TEST(TreeFile, TruncatedOrExtendedFilesAreRefused) {
  const auto data = random_bytes(32 * 50, 3);
  const auto bytes = build(data, 2).to_file_bytes(kLength, kMtime);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    const ByteView cut = ByteView(bytes).first(size);
    auto loaded = load_tree_file(cut);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), size < kTreeFileHeadSize ? TreeFileError::TooShort : TreeFileError::BadLength);
  }
  // 1 and 31 break the multiple of 32; 32 and 64 keep it and are caught by the hash count alone.
  for (std::size_t extra : {1u, 31u, 32u, 64u}) {
    SCOPED_TRACE(extra);
    auto longer = bytes;
    longer.resize(bytes.size() + extra, 0);
    EXPECT_EQ(load_tree_file(longer).error(), TreeFileError::BadLength);
  }
}

// Flips the lowest and the highest bit of each byte in turn. With 51 leaves at height 2, flipping
// the low bit of the count gives 50, which also needs 13 hashes and so passes the length check. At
// height 0 the same flip asks for 50 hashes where 51 are stored.
TEST(TreeFile, AlteredBytesAreRefusedOrSurfaceInCheckedFields) {
  for (std::uint32_t cache_height : {0u, 2u}) {
    const auto data = random_bytes(32 * 50 + 7, 4 + cache_height);
    const Tree tree = build(data, cache_height);
    const auto bytes = tree.to_file_bytes(kLength, kMtime);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        SCOPED_TRACE(::testing::Message() << "cache height " << cache_height << " byte " << at << " flip "
                                          << int(flip));
        auto altered = bytes;
        altered[at] ^= flip;
        auto loaded = load_tree_file(altered);
        // Offsets 20 to 35 hold the shard length and time, which loading passes through without
        // checking.
        if (at >= 20 && at < 36) {
          // Shard length and time are the caller's to compare with the shard file.
          ASSERT_TRUE(loaded.has_value());
          EXPECT_NE(std::pair(loaded->shard_length, loaded->shard_mtime_ns), std::pair(kLength, kMtime));
          continue;
        }
        if (loaded.has_value()) {
          // Only a leaf count with the same depth and base length can pass; it
          // reaches the caller, who checks it against the shard length.
          ASSERT_TRUE(at >= 12 && at < 20) << "accepted an altered byte";
          EXPECT_NE(loaded->tree.leaf_count(), tree.leaf_count());
          // At height 0 the base has one hash per leaf, so a changed leaf count cannot keep the
          // length.
          EXPECT_GT(cache_height, 0u);
        }
      }
    }
  }
}

// The genuine file has 8 leaves at height 1, hence 4 base hashes. Each case rewrites just the
// height and the leaf count, so the body stays at 128 bytes whatever the head claims.
TEST(TreeFile, ForgedHeadsAreRefusedWithoutAllocating) {
  const auto data = random_bytes(32 * 8, 5);
  const auto bytes = build(data, 1).to_file_bytes(kLength, kMtime);
  struct Case {
    std::uint32_t cache_height;
    std::uint64_t leaf_count;
    TreeFileError error;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases = {
      {0, kMax, TreeFileError::BadLength},             // would claim 2^64 - 1 base hashes
      {1, kMax, TreeFileError::BadLength},             //
      {0xffffffff, 8, TreeFileError::BadCacheHeight},  // above the depth
      {4, 8, TreeFileError::BadCacheHeight},           // depth of 8 leaves is 3
      {1, 0, TreeFileError::BadLeafCount},             //
      {1, 9, TreeFileError::BadLength},                // five base hashes, not four
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cache_height << " " << c.leaf_count);
    auto forged = bytes;
    // Both fields are written low byte first, at the offsets the parser reads: 8 for the height,
    // 12 for the count.
    for (int i = 0; i < 4; ++i) {
      forged[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.cache_height >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
      forged[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.leaf_count >> (8 * i));
    }
    auto loaded = load_tree_file(forged);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.error);
    EXPECT_FALSE(tree_file_error_text(c.error).empty());
  }
  auto bad_magic = bytes;
  // Changing the last magic byte shows that the comparison covers all eight.
  bad_magic[7] = '2';
  EXPECT_EQ(load_tree_file(bad_magic).error(), TreeFileError::BadMagic);
  auto bad_root = bytes;
  // Byte 40 lies inside the stored root, so every shape check passes and the mismatch appears only
  // after rehashing the base.
  bad_root[40] ^= 1;
  EXPECT_EQ(load_tree_file(bad_root).error(), TreeFileError::RootMismatch);
}

}  // namespace
}  // namespace velnar::core
