// Test helpers for Merkle code: a naive full-tree reference, a Keccak trait
// without batch members, random data and leaf sources that fail or record.
// Single-threaded test use only.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/hash.hpp"
#include "core/leaf_source.hpp"

namespace velnar::core::testing {

// Only hash_parts: Merkle code must fall back to one call per node.
struct PlainKeccak {
  static Hash hash_parts(std::initializer_list<ByteView> parts) { return TinyKeccak::hash_parts(parts); }
};

inline std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(rng());
  }
  return bytes;
}

inline Hash naive_leaf(ByteView data, std::uint64_t index) {
  std::uint8_t leaf[33] = {0x00};
  for (std::uint64_t i = 0; i < 32; ++i) {
    if (32 * index + i < data.size()) {
      leaf[1 + i] = data[32 * index + i];
    }
  }
  return TinyKeccak::hash_parts({ByteView(leaf, 33)});
}

inline Hash naive_node(const Hash& left, const Hash& right) {
  std::uint8_t buf[65] = {0x01};
  std::memcpy(buf + 1, left.data(), 32);
  std::memcpy(buf + 33, right.data(), 32);
  return TinyKeccak::hash_parts({ByteView(buf, 65)});
}

// The full tree of 2^depth leaves over `data` padded with zero leaves: every
// node hashed on its own with one hash_parts call.
inline std::vector<std::vector<Hash>> naive_levels(ByteView data) {
  std::uint64_t leaves = data.empty() ? 1 : (data.size() + 31) / 32;
  std::uint64_t width = 1;
  while (width < leaves) {
    width *= 2;
  }
  std::vector<std::vector<Hash>> levels(1);
  for (std::uint64_t i = 0; i < width; ++i) {
    levels[0].push_back(naive_leaf(data, i));
  }
  while (levels.back().size() > 1) {
    const auto& below = levels.back();
    std::vector<Hash> up;
    for (std::size_t i = 0; i < below.size(); i += 2) {
      up.push_back(naive_node(below[i], below[i + 1]));
    }
    levels.push_back(std::move(up));
  }
  return levels;
}

inline Hash naive_root(ByteView data) { return naive_levels(data).back().front(); }

// Delegates to a SliceSource; fails the call numbered fail_at (0-based).
class FailingSource final : public LeafSource {
 public:
  FailingSource(ByteView data, int fail_at) : inner_(data), fail_at_(fail_at) {}
  tl::expected<void, IoError> read_leaves(std::uint64_t start, std::uint64_t count,
                                          std::vector<std::uint8_t>& out) override {
    if (calls_++ == fail_at_) {
      return tl::unexpected(error());
    }
    return inner_.read_leaves(start, count, out);
  }
  static IoError error() { return IoError{std::make_error_code(std::errc::io_error), "disk gone"}; }
  int calls() const { return calls_; }

 private:
  SliceSource inner_;
  int fail_at_;
  int calls_ = 0;
};

// Delegates to a SliceSource and records each (start, count).
class RecordingSource final : public LeafSource {
 public:
  explicit RecordingSource(ByteView data) : inner_(data) {}
  tl::expected<void, IoError> read_leaves(std::uint64_t start, std::uint64_t count,
                                          std::vector<std::uint8_t>& out) override {
    reads.emplace_back(start, count);
    return inner_.read_leaves(start, count, out);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;

 private:
  SliceSource inner_;
};

}  // namespace velnar::core::testing
