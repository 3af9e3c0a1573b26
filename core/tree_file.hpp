// The tree file: the bytes in which a host keeps a shard's cached tree beside
// the shard. Little-endian, no padding: magic "VELNART1" (8), cache height (u32),
// leaf count (u64), shard length (u64), shard modification time in ns (u64),
// root (32), then the base level, 32 bytes per hash. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/hash.hpp"
#include "core/merkle.hpp"

namespace velnar::core {

inline constexpr std::size_t kTreeFileHeadSize = 68;

enum class TreeFileError {
  TooShort,        // fewer bytes than the head
  BadMagic,        // does not start with "VELNART1"
  BadLeafCount,    // a leaf count of 0, which no tree has
  BadCacheHeight,  // a cache height above the depth of the leaf count
  BadLength,       // the base is not ceil(leaf count / 2^cache height) hashes
  RootMismatch,    // the base does not hash up to the stored root
};

// One English sentence describing the error, for logs.
std::string_view tree_file_error_text(TreeFileError error);

// The fields of a tree file, checked for shape only (not the root).
struct TreeFile {
  std::uint32_t cache_height = 0;
  std::uint64_t leaf_count = 0;
  std::uint64_t shard_length = 0;
  std::uint64_t shard_mtime_ns = 0;
  Hash root{};
  std::vector<Hash> base;
};

// Splits tree-file bytes into their fields. Refuses a short file, a wrong
// magic, a leaf count of 0, a cache height that is not effective for the leaf
// count, and a length that does not hold exactly the base those imply. Nothing
// is allocated before the length is checked.
tl::expected<TreeFile, TreeFileError> parse_tree_file(ByteView bytes);

struct LoadedTree {
  Tree tree;
  // As stored; the caller compares them with the shard file.
  std::uint64_t shard_length = 0;
  std::uint64_t shard_mtime_ns = 0;
};

// parse_tree_file, then Tree::from_base over the stored base; refuses a base
// that does not hash up to the stored root.
template <Keccak K = TinyKeccak>
tl::expected<LoadedTree, TreeFileError> load_tree_file(ByteView bytes) {
  auto file = parse_tree_file(bytes);
  if (!file) {
    return tl::unexpected(file.error());
  }
  std::optional<Tree> tree = Tree::from_base<K>(file->leaf_count, file->cache_height, std::move(file->base));
  if (!tree) {
    return tl::unexpected(TreeFileError::BadLength);
  }
  if (tree->root() != file->root) {
    return tl::unexpected(TreeFileError::RootMismatch);
  }
  return LoadedTree{std::move(*tree), file->shard_length, file->shard_mtime_ns};
}

}  // namespace velnar::core
