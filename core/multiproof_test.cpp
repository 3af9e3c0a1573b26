/*
 * Proves sets of leaves against trees of many sizes and checks the proofs with the verifier. A
 * proof has to be identical at every cache height, because the verifier gets only the root, leaf
 * count, indices, leaves and hashes. Other tests damage a good proof one piece at a time and
 * expect a refusal, pass index sets that both sides must reject, and record or fail the source's
 * reads to see which leaves are fetched.
 */
#include "core/multiproof.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/merkle.hpp"
#include "core/merkle_impl.hpp"
#include "core/testing/build_tree.hpp"
#include "core/testing/merkle_reference.hpp"

namespace velnar::core {
namespace {

using testing::naive_levels;
using testing::naive_root;
using testing::random_bytes;

using Indices = std::vector<std::uint64_t>;

using testing::build;

// A failed proof is recorded but does not end the test; the caller gets an empty Multiproof, which
// its own checks then reject.
Multiproof prove(const Tree& tree, ByteView data, const Indices& indices) {
  SliceSource source(data);
  auto proof = tree.multiproof(source, indices);
  EXPECT_TRUE(proof.has_value()) << (proof ? "" : proof.error().display());
  return proof ? *proof : Multiproof{};
}

bool verify(const Hash& root, std::uint64_t n, const Indices& indices, const Multiproof& mp) {
  return verify_multiproof(root, n, indices, mp.leaves, mp.proof);
}

// Index sets worth proving in a tree of n leaves.
std::vector<Indices> index_sets(std::uint64_t n, std::uint32_t seed) {
  std::vector<Indices> sets = {{0}, {n - 1}};
  Indices all(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    all[i] = i;
  }
  sets.push_back(all);
  // Smaller trees are skipped: for n = 1, n / 2 - 1 would wrap, and for n = 2 both pairs equal the
  // full set.
  if (n > 2) {
    sets.push_back({0, n - 1});
    // For n = 7 this is {2, 3}, two siblings; for n = 8 it is {3, 4}, which meet only at the root.
    sets.push_back({n / 2 - 1, n / 2});  // siblings or neighbours across a boundary
  }
  std::mt19937 rng(seed);
  for (int k = 0; k < 4; ++k) {
    Indices pick;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Keeps about a third of the indices, in increasing order as proofs require. The seed is
      // fixed, so a failure can be repeated.
      if (rng() % 3 == 0) {
        pick.push_back(i);
      }
    }
    // An empty set is invalid and could not be proven.
    if (!pick.empty()) {
      sets.push_back(pick);
    }
  }
  return sets;
}

TEST(Multiproof, OneLeafTree) {
  const auto data = random_bytes(20, 1);
  const Tree tree = build(data, 3);
  const Multiproof mp = prove(tree, data, {0});
  // With depth 0 the leaf hash is the root, so there are no siblings.
  EXPECT_TRUE(mp.proof.empty());
  ASSERT_EQ(mp.leaves.size(), 1u);
  Bytes32 leaf{};
  std::copy(data.begin(), data.end(), leaf.begin());
  EXPECT_EQ(mp.leaves[0], leaf);
  EXPECT_TRUE(verify(leaf_hash(leaf), 1, {0}, mp));
}

TEST(Multiproof, FiveLeavesIndicesOneAndFour) {
  const auto data = random_bytes(5 * 32, 2);
  const auto full = naive_levels(data);
  const auto zeros = zero_hashes(3);
  // Leaf 1 needs leaf 0 and leaf 4 needs the absent leaf 5, Z[0]. One level up, nodes 0 and 2 need
  // node 1 and the absent node 3, Z[1]. Above that the two nodes are each other's sibling. Zero
  // hashes are listed in the proof, not left out.
  const std::vector<Hash> expected = {full[0][0], zeros[0], full[1][1], zeros[1]};
  for (std::uint32_t h = 0; h <= 4; ++h) {
    SCOPED_TRACE(h);
    const Tree tree = build(data, h);
    const Multiproof mp = prove(tree, data, {1, 4});
    EXPECT_EQ(mp.proof, expected);
    ASSERT_EQ(mp.leaves.size(), 2u);
    EXPECT_TRUE(std::equal(mp.leaves[0].begin(), mp.leaves[0].end(), data.begin() + 32));
    EXPECT_TRUE(std::equal(mp.leaves[1].begin(), mp.leaves[1].end(), data.begin() + 128));
    EXPECT_TRUE(verify(tree.root(), 5, {1, 4}, mp));
  }
}

TEST(Multiproof, RoundTripAtEveryCacheHeight) {
  const std::vector<std::uint64_t> counts = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100};
  for (std::uint64_t n : counts) {
    // A short last leaf except for even counts.
    const auto data = random_bytes(32 * n - (n % 2 == 0 ? 0 : 5), static_cast<std::uint32_t>(n));
    ASSERT_EQ(leaf_count(data.size()), n);
    const Hash root = naive_root(data);
    const std::uint32_t d = depth(n);
    for (const Indices& indices : index_sets(n, static_cast<std::uint32_t>(n) * 7)) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " indices " << ::testing::PrintToString(indices));
      std::optional<Multiproof> first;
      for (std::uint32_t h = 0; h <= d; ++h) {
        SCOPED_TRACE(h);
        const Tree tree = build(data, h);
        const Multiproof mp = prove(tree, data, indices);
        EXPECT_TRUE(verify(root, n, indices, mp));
        if (!first) {
          // The proof at cache height 0 becomes the standard for the higher ones.
          first = mp;
        } else {
          EXPECT_EQ(mp, *first) << "proof differs with the cache height";
        }
        SliceSource source(data);
        auto plain = tree.multiproof<testing::PlainKeccak>(source, indices);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, mp);
        EXPECT_TRUE(verify_multiproof<testing::PlainKeccak>(root, n, indices, plain->leaves, plain->proof));
      }
    }
  }
}

TEST(Multiproof, TamperedProofsAreRefused) {
  const std::uint64_t n = 37;
  const auto data = random_bytes(32 * n, 3);
  const Tree tree = build(data, 2);
  const Hash root = tree.root();
  // Mixes siblings (2 and 3, which need no leaf hash from the proof), scattered leaves, and the
  // last leaf, whose sibling 37 is padding.
  const Indices indices = {2, 3, 9, 20, 36};
  const Multiproof mp = prove(tree, data, indices);
  // The untouched proof must pass first, or the refusals below would show nothing.
  ASSERT_TRUE(verify(root, n, indices, mp));
  ASSERT_GE(mp.proof.size(), 4u);

  for (std::size_t i = 0; i < mp.proof.size(); ++i) {
    SCOPED_TRACE(i);
    Multiproof bad = mp;
    bad.proof[i][i % 32] ^= 0x01;
    EXPECT_FALSE(verify(root, n, indices, bad)) << "altered hash";
    bad = mp;
    bad.proof.erase(bad.proof.begin() + static_cast<std::ptrdiff_t>(i));
    EXPECT_FALSE(verify(root, n, indices, bad)) << "missing hash";
    bad = mp;
    bad.proof.insert(bad.proof.begin() + static_cast<std::ptrdiff_t>(i), mp.proof[i]);
    EXPECT_FALSE(verify(root, n, indices, bad)) << "extra hash";
    // Swapping two equal hashes would leave the proof valid, so such pairs are skipped.
    if (i + 1 < mp.proof.size() && mp.proof[i] != mp.proof[i + 1]) {
      bad = mp;
      std::swap(bad.proof[i], bad.proof[i + 1]);
      EXPECT_FALSE(verify(root, n, indices, bad)) << "reordered hashes";
    }
  }
  Multiproof extra = mp;
  // A surplus hash at the end is refused even though the hashes before it suffice.
  extra.proof.push_back(Hash{});
  EXPECT_FALSE(verify(root, n, indices, extra));

  for (std::size_t i = 0; i < mp.leaves.size(); ++i) {
    SCOPED_TRACE(i);
    Multiproof bad = mp;
    bad.leaves[i][31] ^= 0x80;
    EXPECT_FALSE(verify(root, n, indices, bad)) << "altered leaf";
  }
  Multiproof swapped = mp;
  std::swap(swapped.leaves[0], swapped.leaves[2]);
  EXPECT_FALSE(verify(root, n, indices, swapped)) << "leaves out of index order";

  Hash other_root = root;
  other_root[0] ^= 1;
  EXPECT_FALSE(verify(other_root, n, indices, mp));
  // A proof for other indices does not verify.
  EXPECT_FALSE(verify(root, n, {2, 3, 9, 21, 36}, mp));
  EXPECT_FALSE(verify(root, n, {2, 3, 9, 20}, mp)) << "fewer indices than leaves";
}

TEST(Multiproof, InvalidIndicesAreRefusedByBothSides) {
  const std::uint64_t n = 6;
  const auto data = random_bytes(32 * n, 4);
  const Tree tree = build(data, 1);
  const Multiproof valid = prove(tree, data, {1, 2, 3});
  // Covers empty, unordered, repeated and out-of-range sets; 6 is the first index past the six
  // leaves.
  const std::vector<Indices> bad_sets = {{}, {3, 1, 2}, {1, 2, 2}, {1, 6}, {6}, {2, 1, 3}};
  for (const Indices& indices : bad_sets) {
    SCOPED_TRACE(::testing::PrintToString(indices));
    SliceSource source(data);
    auto mp = tree.multiproof(source, indices);
    ASSERT_FALSE(mp.has_value());
    EXPECT_EQ(mp.error().kind, MultiproofError::Kind::InvalidIndices);
    Multiproof sized = valid;
    // Matches the leaf count to the index count, so a size mismatch cannot be what causes the
    // refusal.
    sized.leaves.resize(indices.size());
    EXPECT_FALSE(verify(tree.root(), n, indices, sized));
  }
  EXPECT_FALSE(verify_multiproof(tree.root(), 0, Indices{0}, valid.leaves, valid.proof));
}

TEST(Multiproof, ReadsOnlyUncachedSiblingsWithData) {
  const auto data = random_bytes(32 * 6, 6);
  // Height 3 is the full depth, so only the root is cached and siblings with data must be rebuilt
  // from the source.
  const Tree tree = build(data, 3);
  testing::RecordingSource source(data);
  ASSERT_TRUE(tree.multiproof(source, Indices{4}).has_value());
  // The leaf, sibling leaf 5, then the subtree of leaves 0..3; the sibling
  // covering leaves 6 and 7 lies past the data and is Z[1] without a read.
  using Read = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(source.reads, (std::vector<Read>{{4, 1}, {5, 1}, {0, 4}}));
}

TEST(Multiproof, SourceErrorsArePassedOn) {
  const std::uint64_t n = 40;
  const auto data = random_bytes(32 * n, 5);
  const Tree tree = build(data, 3);
  // The two leaves are not adjacent and take a read each. Siblings below height 3, such as leaves
  // 1 and 16, are not cached and need further reads.
  const Indices indices = {0, 17};
  // Reads 0 and 1 are the leaves; later ones recompute uncached siblings.
  for (int fail_at : {0, 1, 2, 3}) {
    SCOPED_TRACE(fail_at);
    testing::FailingSource source(data, fail_at);
    auto mp = tree.multiproof(source, indices);
    ASSERT_FALSE(mp.has_value());
    EXPECT_EQ(mp.error(), MultiproofError::from_io(testing::FailingSource::error()));
    EXPECT_EQ(mp.error().display(), testing::FailingSource::error().display());
  }
}

}  // namespace
}  // namespace velnar::core
