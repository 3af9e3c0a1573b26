/*
 * Turns byte lengths into leaf counts and leaf counts into tree heights. Tree::build and from_base
 * clamp their cache height here, and proof making and verification share one index check. The
 * TinyKeccak templates are also compiled here.
 */
#include "core/merkle.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/merkle_impl.hpp"

namespace velnar::core {

std::uint64_t leaf_count(std::uint64_t length) {
  if (length == 0) {
    return 1;
  }
  // Rounding up after dividing cannot overflow, unlike length + 31; 33 bytes give 1 + 1 = 2.
  return length / 32 + (length % 32 != 0 ? 1 : 0);
}

std::uint32_t depth(std::uint64_t leaf_count) {
  if (leaf_count < 2) {
    return 0;
  }
  // Subtracting one keeps exact powers of two down: 4 leaves give bit_width(3) = 2, 5 give
  // bit_width(4) = 3.
  return static_cast<std::uint32_t>(std::bit_width(leaf_count - 1));
}

std::optional<std::vector<Bytes32>> leaves_of(ByteView bytes) {
  if (bytes.empty() || bytes.size() % 32 != 0) {
    return std::nullopt;
  }
  std::vector<Bytes32> leaves(bytes.size() / 32);
  std::memcpy(leaves.data(), bytes.data(), bytes.size());
  return leaves;
}

bool indices_valid(std::span<const std::uint64_t> indices, std::uint64_t leaf_count) {
  // Bounding the last index bounds them all once the loop proves strict increase.
  if (indices.empty() || indices.back() >= leaf_count) {
    return false;
  }
  for (std::size_t i = 1; i < indices.size(); ++i) {
    if (indices[i - 1] >= indices[i]) {
      return false;
    }
  }
  return true;
}

std::uint32_t Tree::effective_cache_height(std::uint64_t leaf_count, std::uint32_t requested) {
  if (leaf_count < 2) {
    return 0;
  }
  return std::min(core::depth(leaf_count), requested);
}

Hash Tree::root() const {
  const std::vector<Hash>& top = levels_.back();
  // An empty base leaves every level empty, so the root is the all-zero tree's.
  return top.empty() ? zero_hashes_[depth_] : top.front();
}

// These match the header's extern declarations; dropping one breaks linking.
template std::vector<Hash> zero_hashes<TinyKeccak>(std::uint32_t);
template Hash subtree_root<TinyKeccak>(ByteView, std::uint32_t);
template std::vector<Hash> subtree_roots<TinyKeccak>(ByteView, std::uint32_t);
template tl::expected<Tree, IoError> Tree::build<TinyKeccak>(LeafSource&, std::uint64_t, std::uint32_t);
template Tree Tree::with_base<TinyKeccak>(std::uint64_t, std::uint32_t, std::vector<Hash>);
template std::optional<Tree> Tree::from_base<TinyKeccak>(std::uint64_t, std::uint32_t, std::vector<Hash>);

}  // namespace velnar::core
