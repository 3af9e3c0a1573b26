/*
 * Checks the shard Merkle tree from the bottom up: counts and index rules first, then single
 * hashes, subtree roots, whole trees and the byte source they read from. Expected values come from
 * slow reference functions or from trees written out by hand, and most data is pseudo-random from
 * fixed seeds. Tree tests repeat over cache heights because that height decides which levels are
 * stored and must not change the root. Several run a second time with PlainKeccak, so both hashers
 * have to agree. The last tests make the source fail, return too little or receive extreme ranges.
 */
#include "core/merkle.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/merkle_impl.hpp"
#include "core/testing/build_tree.hpp"
#include "core/testing/merkle_reference.hpp"

namespace velnar::core {
namespace {

using testing::naive_leaf;
using testing::naive_node;
using testing::naive_root;
using testing::PlainKeccak;
using testing::random_bytes;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Cuts leaf i out of the raw bytes without the library's help. The second loop condition stops at
// the end of the data, so a partial last leaf keeps its zero tail: with 33 bytes, leaf 1 is one
// data byte and 31 zeros.
Bytes32 leaf_at(ByteView data, std::size_t i) {
  Bytes32 leaf{};
  for (std::size_t k = 0; k < 32 && 32 * i + k < data.size(); ++k) {
    leaf[k] = data[32 * i + k];
  }
  return leaf;
}

using testing::build;

TEST(MerkleCounts, LeafCountAndDepth) {
  struct Case {
    std::uint64_t length, leaves;
  };
  // Empty data still counts as one leaf. For kMax, adding 31 before dividing would wrap around;
  // kMax / 32 + 1 is the correct ceiling, 2^59, because kMax is not a multiple of 32.
  const std::vector<Case> cases = {{0, 1},  {1, 1},  {31, 1}, {32, 1},
                                   {33, 2}, {64, 2}, {65, 3}, {kMax, kMax / 32 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(leaf_count(c.length), c.leaves);
  }
  struct DepthCase {
    std::uint64_t leaves;
    std::uint32_t depth;
  };
  // Depth is the smallest d with 2^d >= leaves, so 5 leaves need 3 levels above them. The kMax
  // case gives 64, where a plain 64-bit shift by the depth would be undefined.
  for (const DepthCase& c : std::vector<DepthCase>{{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4},
                                                    {std::uint64_t{1} << 32, 32}, {(std::uint64_t{1} << 32) + 1, 33},
                                                    {kMax, 64}}) {
    SCOPED_TRACE(c.leaves);
    EXPECT_EQ(depth(c.leaves), c.depth);
  }
}

TEST(MerkleCounts, EffectiveCacheHeight) {
  struct Case {
    std::uint64_t leaves;
    std::uint32_t requested, effective;
  };
  // The request is cut to the depth: 5 leaves have depth 3, so 10 becomes 3 while 2 stays 2.
  for (const Case& c : std::vector<Case>{{0, 5, 0}, {1, 9, 0}, {2, 5, 1}, {5, 2, 2}, {5, 10, 3}, {1024, 7, 7},
                                         {1024, 0, 0}, {kMax, 0xffffffff, 64}}) {
    SCOPED_TRACE(::testing::Message() << c.leaves << " " << c.requested);
    EXPECT_EQ(Tree::effective_cache_height(c.leaves, c.requested), c.effective);
  }
}

TEST(MerkleCounts, LeavesOf) {
  const auto data = random_bytes(96, 1);
  // Only a non-empty whole number of 32-byte leaves is accepted; nothing is padded here, unlike in
  // the tree itself.
  EXPECT_FALSE(leaves_of({}).has_value());
  EXPECT_FALSE(leaves_of(ByteView(data).first(33)).has_value());
  EXPECT_FALSE(leaves_of(ByteView(data).first(31)).has_value());
  auto two = leaves_of(ByteView(data).first(64));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], leaf_at(data, 0));
  EXPECT_EQ((*two)[1], leaf_at(data, 1));
}

TEST(MerkleCounts, IndicesValid) {
  struct Case {
    std::vector<std::uint64_t> indices;
    std::uint64_t leaves;
    bool valid;
  };
  // Indices must be strictly increasing and below the leaf count. A count of 0 admits no index,
  // although Tree::build takes 0 as 1. The kMax rows check the bound at the top of the range.
  const std::vector<Case> cases = {
      {{}, 4, false},        {{0}, 1, true},         {{0}, 0, false},      {{3}, 4, true},
      {{4}, 4, false},       {{0, 1, 3}, 4, true},   {{1, 1}, 4, false},   {{2, 1}, 4, false},
      {{0, 2, 1}, 4, false}, {{0, kMax - 1}, kMax, true}, {{kMax}, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.indices) + " of " + std::to_string(c.leaves));
    EXPECT_EQ(indices_valid(c.indices, c.leaves), c.valid);
  }
}

TEST(MerkleHashes, LeafNodeAndZeroHashes) {
  const auto data = random_bytes(64, 2);
  const Bytes32 a = leaf_at(data, 0);
  const Bytes32 b = leaf_at(data, 1);
  EXPECT_EQ(leaf_hash(a), naive_leaf(data, 0));
  EXPECT_EQ(node_hash(leaf_hash(a), leaf_hash(b)), naive_node(naive_leaf(data, 0), naive_leaf(data, 1)));
  EXPECT_NE(leaf_hash(a), keccak256(a));  // the 0x00 tag is hashed

  // Asking for height 5 yields six hashes, Z[0] to Z[5], each the root of an all-zero subtree of
  // that height.
  const std::vector<Hash> zeros = zero_hashes(5);
  ASSERT_EQ(zeros.size(), 6u);
  // 33 bytes are the 0x00 leaf tag followed by 32 zero data bytes.
  const std::vector<std::uint8_t> zero_leaf(33, 0);
  EXPECT_EQ(zeros[0], keccak256(zero_leaf));
  for (std::size_t h = 0; h < 5; ++h) {
    EXPECT_EQ(zeros[h + 1], node_hash(zeros[h], zeros[h]));
  }
  // The batch kernels agree with one hash per input.
  const auto many = random_bytes(32 * 37, 3);
  // 37 is prime, so a batch width from 2 to 36 leaves a remainder that must be hashed too.
  std::vector<Hash> out(37);
  TinyKeccak::hash_leaves(many, out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], naive_leaf(many, i));
  }
}

TEST(MerkleSubtree, SubtreeRootMatchesReference) {
  // No data at all gives a default Hash at either height, not the zero-subtree hash Z[h].
  EXPECT_EQ(subtree_root({}, 0), Hash{});
  EXPECT_EQ(subtree_root({}, 7), Hash{});
  // Heights around the batch size take both the flat and the chunked paths.
  for (std::uint32_t h : {0u, 1u, 2u, 5u, 9u, 10u, 11u, 12u}) {
    SCOPED_TRACE(h);
    // Exactly 2^h leaves: h = 10 gives 32768 bytes, or 1024 leaves.
    const auto data = random_bytes(std::size_t{32} << h, 10 + h);
    EXPECT_EQ(subtree_root(data, h), naive_root(data));
    EXPECT_EQ(subtree_root<PlainKeccak>(data, h), naive_root(data));
    // A short input is padded with zero leaves; a long one counts only its first 2^h leaves.
    const std::size_t short_len = data.size() / 2 + 7;
    std::vector<std::uint8_t> padded(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(short_len));
    padded.resize(data.size(), 0);
    EXPECT_EQ(subtree_root(ByteView(data).first(short_len), h), naive_root(padded));
    auto longer = data;
    // The filler is non-zero, so hashing any of the surplus would change the root.
    longer.resize(data.size() * 3, 0xab);
    EXPECT_EQ(subtree_root(longer, h), naive_root(data));
  }
}

TEST(MerkleSubtree, SubtreeRootsCutsPieces) {
  const std::uint32_t h = 3;
  const auto data = random_bytes(32 * 8 * 5 + 40, 4);  // five full pieces and a short one
  const auto roots = subtree_roots(data, h);
  ASSERT_EQ(roots.size(), 6u);
  for (std::size_t p = 0; p < roots.size(); ++p) {
    SCOPED_TRACE(p);
    // A piece is 2^3 leaves, or 256 bytes. The last starts at 1280 and holds 40 bytes, which
    // subtree_root pads to full height.
    const ByteView piece = ByteView(data).subspan(p * 256, std::min<std::size_t>(256, data.size() - p * 256));
    EXPECT_EQ(roots[p], subtree_root(piece, h));
  }
  EXPECT_EQ(subtree_roots<PlainKeccak>(data, h), roots);
  EXPECT_TRUE(subtree_roots({}, h).empty());
  // Disjoint ranges on separate threads give the same base as one call.
  std::vector<Hash> first, second;
  // The split must fall on a multiple of the piece size, or the second call would cut different
  // pieces. Each thread writes its own vector, and both are joined before the results are read.
  std::thread t1([&] { first = subtree_roots(ByteView(data).first(3 * 256), h); });
  std::thread t2([&] { second = subtree_roots(ByteView(data).subspan(3 * 256), h); });
  t1.join();
  t2.join();
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, roots);
}

TEST(MerkleTree, EdgeCases) {
  // Empty data: one zero leaf, depth 0, root Z[0].
  const Tree empty = build({}, 4);
  EXPECT_EQ(empty.leaf_count(), 1u);
  EXPECT_EQ(empty.depth(), 0u);
  EXPECT_EQ(empty.cache_height(), 0u);
  EXPECT_EQ(empty.root(), zero_hashes(0)[0]);

  // One leaf: root is its leaf hash; base and top are the same single hash.
  const auto one = random_bytes(32, 5);
  const Tree single = build(one, 9);
  EXPECT_EQ(single.cache_height(), 0u);
  EXPECT_EQ(single.root(), leaf_hash(leaf_at(one, 0)));
  ASSERT_EQ(single.levels().size(), 1u);
  EXPECT_EQ(single.base(), std::vector<Hash>{single.root()});

  // Three leaves.
  const auto three = random_bytes(96, 6);
  const Hash z0 = zero_hashes(0)[0];
  // Depth 2 has four leaf places; the unused fourth contributes Z[0].
  const Hash expected = node_hash(node_hash(leaf_hash(leaf_at(three, 0)), leaf_hash(leaf_at(three, 1))),
                                  node_hash(leaf_hash(leaf_at(three, 2)), z0));
  for (std::uint32_t h : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(h);
    const Tree tree = build(three, h);
    EXPECT_EQ(tree.depth(), 2u);
    EXPECT_EQ(tree.cache_height(), std::min(h, 2u));
    EXPECT_EQ(tree.root(), expected);
  }
  // A requested height above the depth leaves the root alone as the base.
  EXPECT_EQ(build(three, 30).base(), std::vector<Hash>{expected});

  // Zero padding: 33 bytes and 64 bytes with zero tail; three leaves and a fourth all-zero one.
  std::vector<std::uint8_t> b33 = random_bytes(33, 7);
  // Both inputs make two leaves with equal padded contents. The root covers padded leaves, not the
  // byte length.
  std::vector<std::uint8_t> b64 = b33;
  b64.resize(64, 0);
  EXPECT_EQ(build(b33, 0).root(), build(b64, 0).root());
  // Leaf counts 3 and 4 share depth 2, so an explicit zero leaf gives the same root as the implied
  // one.
  std::vector<std::uint8_t> four = three;
  four.resize(128, 0);
  EXPECT_EQ(build(four, 1).root(), expected);

  // A leaf count of 0 counts as 1.
  SliceSource source(one);
  // The source does hold a leaf, and it is read: the root is that leaf's hash rather than Z[0].
  auto zero_count = Tree::build(source, 0, 3);
  ASSERT_TRUE(zero_count.has_value());
  EXPECT_EQ(zero_count->leaf_count(), 1u);
  EXPECT_EQ(zero_count->root(), single.root());
}

TEST(MerkleTree, RootsMatchReferenceAtEveryCacheHeight) {
  // Lengths sit on and around leaf and power-of-two limits: 65536 bytes are 2048 leaves at depth
  // 11, and one byte more makes 2049 leaves at depth 12.
  const std::vector<std::size_t> lengths = {1,   31,  32,  64,   65,   96,   128,  160,  224,  256,   257,
                                            500, 511, 512, 1000, 2048, 4095, 4096, 4097, 8191, 33000, 65536,
                                            65537};
  for (std::size_t length : lengths) {
    const auto data = random_bytes(length, static_cast<std::uint32_t>(length));
    const Hash reference = naive_root(data);
    const std::uint64_t n = leaf_count(length);
    const std::uint32_t d = depth(n);
    // Going one past the depth also covers a request that gets cut.
    for (std::uint32_t h = 0; h <= d + 1; ++h) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " cache height " << h);
      const Tree tree = build(data, h);
      EXPECT_EQ(tree.root(), reference);
      EXPECT_EQ(tree.leaf_count(), n);
      EXPECT_EQ(tree.depth(), d);
      // The base has one hash per started piece of 2^h leaves, rounded up. For 257 bytes there are
      // 9 leaves, and height 2 gives (9 + 3) >> 2 = 3.
      EXPECT_EQ(tree.base().size(), (n + (std::uint64_t{1} << tree.cache_height()) - 1) >> tree.cache_height());
      EXPECT_EQ(tree.levels().back().size(), 1u);
      EXPECT_EQ(tree.zero_hashes().size(), d + 1u);
      SliceSource source(data);
      auto plain = Tree::build<PlainKeccak>(source, n, h);
      ASSERT_TRUE(plain.has_value());
      // Comparing all levels also catches a wrong inner node that a root check alone would not
      // locate.
      EXPECT_EQ(plain->levels(), tree.levels());
    }
  }
}

TEST(MerkleTree, CachedLevelsAreTheReferenceNodes) {
  const auto data = random_bytes(32 * 37 + 5, 8);
  const auto reference = testing::naive_levels(data);
  for (std::uint32_t h = 0; h <= 6; ++h) {
    SCOPED_TRACE(h);
    const Tree tree = build(data, h);
    for (std::size_t l = 0; l < tree.levels().size(); ++l) {
      const auto& level = tree.levels()[l];
      // Stored level l lies h + l levels above the leaves. It may be shorter than the reference
      // level, so only the common prefix is compared, and the size check must come first to keep
      // std::equal in bounds.
      const auto& full = reference[h + l];
      ASSERT_LE(level.size(), full.size());
      EXPECT_TRUE(std::equal(level.begin(), level.end(), full.begin()));
    }
  }
}

TEST(MerkleTree, FromBase) {
  const auto data = random_bytes(32 * 100, 9);
  const Tree built = build(data, 3);
  // 100 leaves in pieces of 8 need 13 hashes; from_base refuses 14, 12 or none.
  ASSERT_EQ(built.base().size(), 13u);
  auto rebuilt = Tree::from_base(100, 3, built.base());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->root(), built.root());
  EXPECT_EQ(rebuilt->levels(), built.levels());

  auto more = built.base();
  more.push_back(Hash{});
  EXPECT_FALSE(Tree::from_base(100, 3, more).has_value());
  auto fewer = built.base();
  fewer.pop_back();
  EXPECT_FALSE(Tree::from_base(100, 3, fewer).has_value());
  EXPECT_FALSE(Tree::from_base(100, 3, {}).has_value());

  // The requested height is cut to the depth; a count of 0 is taken as 1.
  auto top = Tree::from_base(100, 40, {built.root()});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->cache_height(), 7u);
  EXPECT_EQ(top->root(), built.root());
  const Hash z0 = zero_hashes(0)[0];
  auto zero = Tree::from_base(0, 5, {z0});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->leaf_count(), 1u);
  EXPECT_EQ(zero->root(), z0);
}

TEST(MerkleTree, BuildReadsSourceOnceInOrderAndPassesErrors) {
  const auto data = random_bytes(32 * 3000 + 9, 11);
  const std::uint64_t n = leaf_count(data.size());
  for (std::uint32_t h : {0u, 7u, 11u}) {
    SCOPED_TRACE(h);
    testing::RecordingSource source(data);
    ASSERT_TRUE(Tree::build(source, n, h).has_value());
    std::uint64_t next = 0;
    for (auto [start, count] : source.reads) {
      // Each read must start where the previous one ended, so there is no gap, overlap or second
      // pass.
      EXPECT_EQ(start, next);
      EXPECT_EQ(count % (std::uint64_t{1} << h), 0u);
      next = start + count;
    }
    const std::uint64_t piece = std::uint64_t{1} << h;
    // Reads cover whole pieces and so run past the last leaf: 3001 leaves at height 7 are 24
    // pieces, ending at 3072.
    EXPECT_EQ(next, (n + piece - 1) / piece * piece);
  }
  for (int fail_at : {0, 1, 2}) {
    SCOPED_TRACE(fail_at);
    testing::FailingSource source(data, fail_at);
    auto tree = Tree::build(source, n, 7);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), testing::FailingSource::error());
    // Build stops at the first failed read; one more call would mean it carried on after the
    // error.
    EXPECT_EQ(source.calls(), fail_at + 1);
  }
}

// A source that breaks its contract by returning too few bytes.
class ShortSource final : public LeafSource {
 public:
  tl::expected<void, IoError> read_leaves(std::uint64_t, std::uint64_t count, std::vector<std::uint8_t>& out) override {
    // One byte short but reported as success, so build has to check the size it got.
    out.assign(count * 32 - 1, 0);
    return {};
  }
};

TEST(MerkleTree, ShortReadIsAnError) {
  ShortSource source;
  EXPECT_FALSE(Tree::build(source, 100, 2).has_value());
}

TEST(SliceSourceTest, ReadsPadsAndZeroFills) {
  const auto data = random_bytes(70, 12);  // leaves 0, 1 full, leaf 2 has 6 bytes
  SliceSource source(data);
  std::vector<std::uint8_t> out(5, 0xee);  // stale contents are replaced
  ASSERT_TRUE(source.read_leaves(1, 3, out).has_value());
  ASSERT_EQ(out.size(), 96u);
  // Leaf 1 starts at byte 32, which leaves 70 - 32 = 38 data bytes; the other 58 are padding.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 38, data.begin() + 32));
  EXPECT_TRUE(std::all_of(out.begin() + 38, out.end(), [](std::uint8_t b) { return b == 0; }));

  struct Case {
    std::uint64_t start, count;
  };
  // Starts past the data succeed with zeros. A start of 2^59 times 32 wraps to byte 0 in 64 bits,
  // and kMax + 2 wraps as well; either could wrongly return real leaves.
  for (const Case& c : std::vector<Case>{{3, 4}, {1000, 2}, {std::uint64_t{1} << 59, 3}, {kMax, 2}, {0, 0}}) {
    SCOPED_TRACE(c.start);
    if (c.start == 0) {
      ASSERT_TRUE(source.read_leaves(c.start, c.count, out).has_value());
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_TRUE(source.read_leaves(c.start, c.count, out).has_value());
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.count * 32, 0));
  }
  // 2^59 leaves are 2^64 bytes, a size that wraps to 0, so the read must fail instead of returning
  // an empty success.
  EXPECT_FALSE(source.read_leaves(0, std::uint64_t{1} << 59, out).has_value());
}

}  // namespace
}  // namespace velnar::core
