/*
 * Converts a hash tree to and from a flat byte image with a 68-byte head followed by one level of
 * hashes. Writing copies the tree's lowest stored level and its root. Parsing checks length,
 * magic, leaf count, cache height and body size in that order, so each step can rely on the ones
 * before it. Parsing leaves the root unverified; load_tree_file rebuilds the tree and compares.
 */
#include "core/tree_file.hpp"

#include <cstring>

#include "core/merkle_impl.hpp"

namespace velnar::core {
namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'N', 'A', 'R', 'T', '1'};

// Shifts instead of copying memory, so the byte order does not depend on the host and p needs no
// alignment. The caller guarantees sizeof(T) writable bytes.
template <typename T>
void put_le(std::uint8_t* p, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <typename T>
T get_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The cast comes before the shift: a plain byte promotes to int, which cannot be shifted by
    // the 56 bits that the last byte of a u64 needs.
    value |= static_cast<T>(p[i]) << (8 * i);
  }
  return value;
}

}  // namespace

std::vector<std::uint8_t> Tree::to_file_bytes(std::uint64_t shard_length, std::uint64_t shard_mtime_ns) const {
  const std::vector<Hash>& base = levels_.front();
  // 1001 leaves at cache height 4 give 63 base hashes, so 68 + 32 * 63 = 2084 bytes.
  std::vector<std::uint8_t> out(kTreeFileHeadSize + 32 * base.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, sizeof(kMagic));
  put_le<std::uint32_t>(p + 8, cache_height_);
  put_le<std::uint64_t>(p + 12, leaf_count_);
  put_le<std::uint64_t>(p + 20, shard_length);
  put_le<std::uint64_t>(p + 28, shard_mtime_ns);
  const Hash top = root();
  std::memcpy(p + 36, top.data(), 32);
  if (!base.empty()) {
    // One copy for the whole level relies on Hash being exactly 32 contiguous bytes.
    std::memcpy(p + kTreeFileHeadSize, base.data(), 32 * base.size());
  }
  return out;
}

tl::expected<TreeFile, TreeFileError> parse_tree_file(ByteView bytes) {
  if (bytes.size() < kTreeFileHeadSize) {
    return tl::unexpected(TreeFileError::TooShort);
  }
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    return tl::unexpected(TreeFileError::BadMagic);
  }
  TreeFile file;
  file.cache_height = get_le<std::uint32_t>(bytes.data() + 8);
  file.leaf_count = get_le<std::uint64_t>(bytes.data() + 12);
  file.shard_length = get_le<std::uint64_t>(bytes.data() + 20);
  file.shard_mtime_ns = get_le<std::uint64_t>(bytes.data() + 28);
  std::memcpy(file.root.data(), bytes.data() + 36, 32);
  if (file.leaf_count == 0) {
    return tl::unexpected(TreeFileError::BadLeafCount);
  }
  // A height is accepted only if clamping leaves it unchanged. Eight leaves have depth 3, so a
  // stored 4 is refused.
  if (file.cache_height != Tree::effective_cache_height(file.leaf_count, file.cache_height)) {
    return tl::unexpected(TreeFileError::BadCacheHeight);
  }
  // Both counts come from the file; compare before allocating anything.
  const std::size_t body = bytes.size() - kTreeFileHeadSize;
  // Dividing the body avoids multiplying the claimed count by 32, which could wrap for a huge leaf
  // count. Eight leaves at height 1 need 4 hashes, so the body must be 128 bytes.
  if (body % 32 != 0 || body / 32 != merkle_internal::base_length(file.leaf_count, file.cache_height)) {
    return tl::unexpected(TreeFileError::BadLength);
  }
  file.base.resize(body / 32);
  std::memcpy(file.base.data(), bytes.data() + kTreeFileHeadSize, body);
  return file;
}

std::string_view tree_file_error_text(TreeFileError error) {
  switch (error) {
    case TreeFileError::TooShort:
      return "The tree file is shorter than its 68-byte head.";
    case TreeFileError::BadMagic:
      return "The tree file does not start with VELNART1.";
    case TreeFileError::BadLeafCount:
      return "The tree file has a leaf count of 0.";
    case TreeFileError::BadCacheHeight:
      return "The tree file's cache height is above the depth of its leaf count.";
    case TreeFileError::BadLength:
      return "The tree file's length does not match its leaf count and cache height.";
    case TreeFileError::RootMismatch:
      return "The tree file's nodes do not hash to its stored root.";
  }
  return "The tree file is malformed.";
}

}  // namespace velnar::core
