// Template bodies of core/merkle.hpp and core/multiproof.hpp. Include this only
// to use a Keccak trait other than TinyKeccak, whose instantiations are compiled
// once in merkle.cpp and multiproof.cpp. Pure; no shared state.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/merkle.hpp"

namespace velnar::core {
namespace merkle_internal {

// A trait whose batch members hash whole runs with the multi-buffer kernels.
template <typename K>
concept BatchKeccak = requires(ByteView leaves, std::span<const Hash> children, std::span<Hash> out) {
  K::hash_leaves(leaves, out);
  K::hash_nodes(children, out);
};

// Leaves per batch call on the fast paths (32 KiB of data).
inline constexpr std::uint32_t kBatchHeight = 10;
// Heights from here on have pieces of 32 * 2^height bytes that 64 bits cannot count.
inline constexpr std::uint32_t kMaxPieceHeight = 59;

// ceil(leaf_count / 2^height) for leaf_count >= 1.
inline std::uint64_t base_length(std::uint64_t leaf_count, std::uint32_t height) {
  return height >= 64 ? 1 : ((leaf_count - 1) >> height) + 1;
}

// out[i] = leaf hash of leaves[32i .. 32i+31].
template <Keccak K>
void hash_leaf_run(ByteView leaves, std::span<Hash> out) {
  if (out.empty()) {
    return;
  }
  if constexpr (BatchKeccak<K>) {
    K::hash_leaves(leaves, out);
  } else {
    const std::uint8_t tag = 0x00;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = K::hash_parts({ByteView(&tag, 1), leaves.subspan(32 * i, 32)});
    }
  }
}

// out[i] = node hash of children[2i], children[2i+1]. `out` must not overlap `children`.
template <Keccak K>
void hash_node_run(std::span<const Hash> children, std::span<Hash> out) {
  if (out.empty()) {
    return;
  }
  if constexpr (BatchKeccak<K>) {
    K::hash_nodes(children, out);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = node_hash<K>(children[2 * i], children[2 * i + 1]);
    }
  }
}

// The level above `level` (nodes of one height): consecutive pairs hashed, an
// unpaired last node paired with `zero` (the zero hash of that height).
template <Keccak K>
std::vector<Hash> next_level(std::span<const Hash> level, const Hash& zero) {
  const std::size_t pairs = level.size() / 2;
  std::vector<Hash> next((level.size() + 1) / 2);
  hash_node_run<K>(level.first(2 * pairs), std::span<Hash>(next).first(pairs));
  if (level.size() % 2 != 0) {
    next[pairs] = node_hash<K>(level.back(), zero);
  }
  return next;
}

// Subtree roots with reused scratch buffers, so the hot loops hash whole runs.
// One object per thread.
template <Keccak K>
class SubtreeHasher {
 public:
  // Z[height], computed on first use.
  const Hash& zero(std::uint32_t height) {
    if (zeros_.empty()) {
      const Bytes32 empty{};
      zeros_.push_back(leaf_hash<K>(empty));
    }
    while (zeros_.size() <= height) {
      zeros_.push_back(node_hash<K>(zeros_.back(), zeros_.back()));
    }
    return zeros_[height];
  }

  // Appends to `out` the roots of the consecutive full pieces of 2^height leaves
  // that make up `bytes` (its size a multiple of 32 * 2^height).
  void full_roots(ByteView bytes, std::uint32_t height, std::vector<Hash>& out) {
    if (bytes.empty() || height >= kMaxPieceHeight) {
      return;
    }
    const std::uint64_t piece_bytes = std::uint64_t{32} << height;
    const std::uint64_t pieces = bytes.size() / piece_bytes;
    if (height <= kBatchHeight) {
      // Several pieces side by side: pairs never straddle two pieces, so each
      // level of all of them is one batch call.
      const std::uint64_t per_group = std::uint64_t{1} << (kBatchHeight - height);
      for (std::uint64_t first = 0; first < pieces; first += per_group) {
        const std::uint64_t group = std::min(per_group, pieces - first);
        const std::size_t leaves = static_cast<std::size_t>(group << height);
        a_.resize(leaves);
        hash_leaf_run<K>(bytes.subspan(first * piece_bytes, leaves * 32), a_);
        for (std::size_t width = leaves; width > group; width /= 2) {
          b_.resize(width / 2);
          hash_node_run<K>(std::span<const Hash>(a_).first(width), b_);
          a_.swap(b_);
        }
        out.insert(out.end(), a_.begin(), a_.begin() + static_cast<std::ptrdiff_t>(group));
      }
      return;
    }
    // Tall pieces: roots of batch-sized chunks first, then the levels above them.
    std::vector<Hash> level;
    for (std::uint64_t p = 0; p < pieces; ++p) {
      level.clear();
      full_roots(bytes.subspan(p * piece_bytes, piece_bytes), kBatchHeight, level);
      for (std::uint32_t h = kBatchHeight; h < height; ++h) {
        raise(level, h);
      }
      out.push_back(level.front());
    }
  }

  // Root of height `height` over `bytes` (at most 2^height leaves, a short last
  // leaf zero-padded) padded with zero leaves up to 2^height.
  Hash padded_root(ByteView bytes, std::uint32_t height) {
    if (height <= kBatchHeight) {
      const std::size_t full = bytes.size() / 32;
      const std::size_t tail = bytes.size() % 32;
      if (full == 0 && tail == 0) {
        return zero(height);
      }
      std::vector<Hash> level(full + (tail != 0 ? 1 : 0));
      hash_leaf_run<K>(bytes.first(full * 32), std::span<Hash>(level).first(full));
      if (tail != 0) {
        Bytes32 last{};
        std::memcpy(last.data(), bytes.data() + full * 32, tail);
        level[full] = leaf_hash<K>(last);
      }
      for (std::uint32_t h = 0; h < height; ++h) {
        raise(level, h);
      }
      return level.front();
    }
    const std::uint64_t chunk_bytes = std::uint64_t{32} << kBatchHeight;
    const std::uint64_t full_bytes = bytes.size() / chunk_bytes * chunk_bytes;
    std::vector<Hash> level;
    full_roots(bytes.first(full_bytes), kBatchHeight, level);
    if (full_bytes < bytes.size()) {
      level.push_back(padded_root(bytes.subspan(full_bytes), kBatchHeight));
    }
    if (level.empty()) {
      return zero(height);
    }
    for (std::uint32_t h = kBatchHeight; h < height; ++h) {
      raise(level, h);
    }
    return level.front();
  }

 private:
  // Replaces `level` (nodes of `height`) by the level above it.
  void raise(std::vector<Hash>& level, std::uint32_t height) {
    const std::size_t pairs = level.size() / 2;
    b_.resize((level.size() + 1) / 2);
    hash_node_run<K>(std::span<const Hash>(level).first(2 * pairs), std::span<Hash>(b_).first(pairs));
    if (level.size() % 2 != 0) {
      b_[pairs] = node_hash<K>(level.back(), zero(height));
    }
    level.swap(b_);
  }

  std::vector<Hash> zeros_;
  std::vector<Hash> a_;
  std::vector<Hash> b_;
};

inline IoError short_read_error(std::uint64_t got, std::uint64_t count) {
  return IoError{std::make_error_code(std::errc::io_error),
                 "leaf source gave " + std::to_string(got) + " bytes for " + std::to_string(count) + " leaves"};
}

// Reads `count` leaves and checks the source kept its contract.
inline tl::expected<void, IoError> read_exact(LeafSource& source, std::uint64_t start, std::uint64_t count,
                                              std::vector<std::uint8_t>& buffer) {
  auto read = source.read_leaves(start, count, buffer);
  if (!read) {
    return read;
  }
  if (buffer.size() / 32 != count || buffer.size() % 32 != 0) {
    return tl::unexpected(short_read_error(buffer.size(), count));
  }
  return {};
}

}  // namespace merkle_internal

template <Keccak K>
std::vector<Hash> zero_hashes(std::uint32_t height) {
  std::vector<Hash> zeros;
  zeros.reserve(static_cast<std::size_t>(height) + 1);
  const Bytes32 empty{};
  zeros.push_back(leaf_hash<K>(empty));
  for (std::uint32_t h = 0; h < height; ++h) {
    zeros.push_back(node_hash<K>(zeros.back(), zeros.back()));
  }
  return zeros;
}

template <Keccak K>
Hash subtree_root(ByteView bytes, std::uint32_t height) {
  if (bytes.empty()) {
    return Hash{};
  }
  if (height < merkle_internal::kMaxPieceHeight && bytes.size() > (std::uint64_t{32} << height)) {
    bytes = bytes.first(std::size_t{32} << height);
  }
  merkle_internal::SubtreeHasher<K> hasher;
  return hasher.padded_root(bytes, height);
}

template <Keccak K>
std::vector<Hash> subtree_roots(ByteView bytes, std::uint32_t height) {
  std::vector<Hash> roots;
  if (bytes.empty()) {
    return roots;
  }
  if (height >= merkle_internal::kMaxPieceHeight) {
    roots.push_back(subtree_root<K>(bytes, height));
    return roots;
  }
  const std::uint64_t piece_bytes = std::uint64_t{32} << height;
  const std::uint64_t full_bytes = bytes.size() / piece_bytes * piece_bytes;
  roots.reserve(bytes.size() / piece_bytes + 1);
  merkle_internal::SubtreeHasher<K> hasher;
  hasher.full_roots(bytes.first(full_bytes), height, roots);
  if (full_bytes < bytes.size()) {
    roots.push_back(hasher.padded_root(bytes.subspan(full_bytes), height));
  }
  return roots;
}

template <Keccak K>
tl::expected<Tree, IoError> Tree::build(LeafSource& source, std::uint64_t leaf_count,
                                        std::uint32_t requested_cache_height) {
  using namespace merkle_internal;
  const std::uint64_t n = std::max<std::uint64_t>(leaf_count, 1);
  const std::uint32_t h = effective_cache_height(n, requested_cache_height);
  const std::uint64_t pieces = base_length(n, h);
  // Low cache heights read several pieces at once so that hashing runs in
  // whole batches; the source is still read once, in order.
  const std::uint64_t per_read = h >= kBatchHeight ? 1 : std::uint64_t{1} << (kBatchHeight - h);
  std::vector<Hash> base;
  base.reserve(static_cast<std::size_t>(pieces));
  std::vector<std::uint8_t> buffer;
  SubtreeHasher<K> hasher;
  for (std::uint64_t first = 0; first < pieces; first += per_read) {
    const std::uint64_t group = std::min(per_read, pieces - first);
    auto read = read_exact(source, first << h, group << h, buffer);
    if (!read) {
      return tl::unexpected(std::move(read.error()));
    }
    hasher.full_roots(buffer, h, base);
  }
  return with_base<K>(n, h, std::move(base));
}

template <Keccak K>
Tree Tree::with_base(std::uint64_t leaf_count, std::uint32_t cache_height, std::vector<Hash> base) {
  Tree tree;
  tree.leaf_count_ = std::max<std::uint64_t>(leaf_count, 1);
  tree.depth_ = core::depth(tree.leaf_count_);
  tree.cache_height_ = cache_height;
  tree.zero_hashes_ = core::zero_hashes<K>(tree.depth_);
  tree.levels_.reserve(tree.depth_ >= cache_height ? tree.depth_ - cache_height + 1 : 1);
  tree.levels_.push_back(std::move(base));
  for (std::uint32_t h = cache_height; h < tree.depth_; ++h) {
    tree.levels_.push_back(merkle_internal::next_level<K>(tree.levels_.back(), tree.zero_hashes_[h]));
  }
  return tree;
}

template <Keccak K>
std::optional<Tree> Tree::from_base(std::uint64_t leaf_count, std::uint32_t requested_cache_height,
                                    std::vector<Hash> base) {
  const std::uint64_t n = std::max<std::uint64_t>(leaf_count, 1);
  const std::uint32_t h = effective_cache_height(n, requested_cache_height);
  if (base.size() != merkle_internal::base_length(n, h)) {
    return std::nullopt;
  }
  return with_base<K>(n, h, std::move(base));
}

template <Keccak K>
tl::expected<Multiproof, MultiproofError> Tree::multiproof(LeafSource& source,
                                                           std::span<const std::uint64_t> indices) const {
  using namespace merkle_internal;
  if (!indices_valid(indices, leaf_count_)) {
    return tl::unexpected(MultiproofError::invalid_indices());
  }
  Multiproof result;
  result.leaves.reserve(indices.size());
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t index : indices) {
    auto read = read_exact(source, index, 1, buffer);
    if (!read) {
      return tl::unexpected(MultiproofError::from_io(std::move(read.error())));
    }
    Bytes32& leaf = result.leaves.emplace_back();
    std::memcpy(leaf.data(), buffer.data(), 32);
  }

  SubtreeHasher<K> hasher;
  std::vector<std::uint64_t> known(indices.begin(), indices.end());
  std::vector<std::uint64_t> parents;
  for (std::uint32_t j = 0; j < depth_; ++j) {
    parents.clear();
    for (std::size_t i = 0; i < known.size();) {
      const std::uint64_t entry = known[i];
      if (i + 1 < known.size() && known[i + 1] == (entry ^ 1)) {
        i += 2;
      } else {
        const std::uint64_t sibling = entry ^ 1;
        if (j < cache_height_) {
          // Below the cache: recompute from the leaves. sibling << j < 2^depth, no overflow.
          const std::uint64_t first_leaf = sibling << j;
          if (first_leaf >= leaf_count_) {
            result.proof.push_back(zero_hashes_[j]);
          } else {
            auto read = read_exact(source, first_leaf, std::uint64_t{1} << j, buffer);
            if (!read) {
              return tl::unexpected(MultiproofError::from_io(std::move(read.error())));
            }
            result.proof.push_back(hasher.padded_root(buffer, j));
          }
        } else {
          const std::vector<Hash>& level = levels_[j - cache_height_];
          result.proof.push_back(sibling < level.size() ? level[sibling] : zero_hashes_[j]);
        }
        i += 1;
      }
      parents.push_back(entry >> 1);
    }
    known.swap(parents);
  }
  return result;
}

template <Keccak K>
bool verify_multiproof(const Hash& root, std::uint64_t leaf_count, std::span<const std::uint64_t> indices,
                       std::span<const Bytes32> leaves, std::span<const Hash> proof) {
  if (indices.size() != leaves.size() || !indices_valid(indices, leaf_count)) {
    return false;
  }
  struct Node {
    std::uint64_t index;
    Hash hash;
  };
  std::vector<Node> known;
  known.reserve(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) {
    known.push_back({indices[i], leaf_hash<K>(leaves[i])});
  }
  std::vector<Node> parents;
  std::size_t used = 0;
  const std::uint32_t levels = depth(leaf_count);
  for (std::uint32_t j = 0; j < levels; ++j) {
    parents.clear();
    for (std::size_t i = 0; i < known.size();) {
      const Node& node = known[i];
      if (i + 1 < known.size() && known[i + 1].index == (node.index ^ 1)) {
        parents.push_back({node.index >> 1, node_hash<K>(node.hash, known[i + 1].hash)});
        i += 2;
        continue;
      }
      if (used == proof.size()) {
        return false;
      }
      const Hash& sibling = proof[used++];
      const Hash parent = (node.index & 1) != 0 ? node_hash<K>(sibling, node.hash) : node_hash<K>(node.hash, sibling);
      parents.push_back({node.index >> 1, parent});
      i += 1;
    }
    known.swap(parents);
  }
  return used == proof.size() && known.size() == 1 && known.front().hash == root;
}

}  // namespace velnar::core
