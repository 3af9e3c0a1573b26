// Merkle trees over a shard's 32-byte leaves: leaf and node hashing, subtree
// roots, and Tree, the cached tree that keeps only the levels at and above its
// cache height. Generic over the Keccak trait (TinyKeccak by default); the
// template bodies are in core/merkle_impl.hpp. Pure; a Tree is immutable and
// may be read from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "core/hash.hpp"
#include "core/io_error.hpp"
#include "core/leaf_source.hpp"
#include "core/multiproof.hpp"

namespace velnar::core {

// ceil(length / 32), and 1 for an empty input.
std::uint64_t leaf_count(std::uint64_t length);
// 0 when leaf_count < 2, otherwise ceil(log2(leaf_count)).
std::uint32_t depth(std::uint64_t leaf_count);
// The bytes cut into 32-byte leaves; none when empty or not a multiple of 32.
std::optional<std::vector<Bytes32>> leaves_of(ByteView bytes);
// Not empty, strictly increasing, last index below leaf_count.
bool indices_valid(std::span<const std::uint64_t> indices, std::uint64_t leaf_count);

// keccak(0x00 || leaf)
template <Keccak K = TinyKeccak>
Hash leaf_hash(const Bytes32& leaf) {
  const std::uint8_t tag = 0x00;
  return K::hash_parts({ByteView(&tag, 1), ByteView(leaf)});
}

// keccak(0x01 || left || right)
template <Keccak K = TinyKeccak>
Hash node_hash(const Hash& left, const Hash& right) {
  const std::uint8_t tag = 0x01;
  return K::hash_parts({ByteView(&tag, 1), ByteView(left), ByteView(right)});
}

// Z[0] .. Z[height]: Z[0] is the leaf hash of 32 zero bytes, Z[h+1] = node(Z[h], Z[h]).
template <Keccak K = TinyKeccak>
std::vector<Hash> zero_hashes(std::uint32_t height);

// Root of the subtree of `height` over raw leaf bytes (a short last leaf is
// zero-padded). Callers pass 2^height leaves; fewer are taken as padded with
// zero leaves, and only the first 2^height count. Empty input gives 32 zero bytes.
template <Keccak K = TinyKeccak>
Hash subtree_root(ByteView bytes, std::uint32_t height);

// subtree_root of each consecutive piece of 32 * 2^height bytes, in order (the
// last piece may be short). Disjoint pieces of one shard may be given to
// several threads, each calling this on its own range.
template <Keccak K = TinyKeccak>
std::vector<Hash> subtree_roots(ByteView bytes, std::uint32_t height);

class Tree {
 public:
  // 0 when leaf_count < 2, otherwise min(depth(leaf_count), requested).
  static std::uint32_t effective_cache_height(std::uint64_t leaf_count, std::uint32_t requested);

  // Reads the source once, in order, and builds the tree of `leaf_count`
  // leaves (0 counts as 1). Fails with the source's first I/O error.
  template <Keccak K = TinyKeccak>
  static tl::expected<Tree, IoError> build(LeafSource& source, std::uint64_t leaf_count,
                                           std::uint32_t requested_cache_height);

  // Completes a tree from its base level (the nodes of height cache_height,
  // which must be effective for leaf_count).
  template <Keccak K = TinyKeccak>
  static Tree with_base(std::uint64_t leaf_count, std::uint32_t cache_height, std::vector<Hash> base);

  // As with_base after working out the effective cache height; none when the
  // base does not hold exactly ceil(leaf_count / 2^height) hashes.
  template <Keccak K = TinyKeccak>
  static std::optional<Tree> from_base(std::uint64_t leaf_count, std::uint32_t requested_cache_height,
                                       std::vector<Hash> base);

  // The proof of the leaves at `indices`, reading them and any uncached
  // subtrees from `source` (which must cover the data the tree was built from).
  // Fails for indices that indices_valid refuses, or with the source's I/O error.
  template <Keccak K = TinyKeccak>
  tl::expected<Multiproof, MultiproofError> multiproof(LeafSource& source,
                                                       std::span<const std::uint64_t> indices) const;

  // The tree-file bytes (layout in core/tree_file.hpp); shard length and
  // modification time are the caller's and are stored as given.
  std::vector<std::uint8_t> to_file_bytes(std::uint64_t shard_length, std::uint64_t shard_mtime_ns) const;

  Hash root() const;
  std::uint64_t leaf_count() const { return leaf_count_; }
  std::uint32_t depth() const { return depth_; }
  std::uint32_t cache_height() const { return cache_height_; }
  // levels()[0] is the base; each further level is one height up; the last is the root.
  const std::vector<std::vector<Hash>>& levels() const { return levels_; }
  const std::vector<Hash>& base() const { return levels_.front(); }
  // Z[0] .. Z[depth].
  const std::vector<Hash>& zero_hashes() const { return zero_hashes_; }

 private:
  Tree() = default;

  std::vector<std::vector<Hash>> levels_;
  std::vector<Hash> zero_hashes_;
  std::uint64_t leaf_count_ = 1;
  std::uint32_t depth_ = 0;
  std::uint32_t cache_height_ = 0;
};

extern template std::vector<Hash> zero_hashes<TinyKeccak>(std::uint32_t);
extern template Hash subtree_root<TinyKeccak>(ByteView, std::uint32_t);
extern template std::vector<Hash> subtree_roots<TinyKeccak>(ByteView, std::uint32_t);
extern template tl::expected<Tree, IoError> Tree::build<TinyKeccak>(LeafSource&, std::uint64_t, std::uint32_t);
extern template Tree Tree::with_base<TinyKeccak>(std::uint64_t, std::uint32_t, std::vector<Hash>);
extern template std::optional<Tree> Tree::from_base<TinyKeccak>(std::uint64_t, std::uint32_t, std::vector<Hash>);
extern template tl::expected<Multiproof, MultiproofError> Tree::multiproof<TinyKeccak>(
    LeafSource&, std::span<const std::uint64_t>) const;

}  // namespace velnar::core
