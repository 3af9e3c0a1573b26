// LeafSource: how Merkle code reads a shard's 32-byte leaves (from memory or a
// file), and SliceSource, the in-memory one over a borrowed byte slice.
// A source is used by one thread at a time; SliceSource only reads its slice,
// so separate SliceSource objects over one slice may run in parallel.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "core/hash.hpp"
#include "core/io_error.hpp"

namespace velnar::core {

// Reads leaves by number. Leaf i is data bytes 32*i .. 32*i+31, zero-padded
// past the end of the data; leaves wholly past the end are all zero.
class LeafSource {
 public:
  virtual ~LeafSource() = default;

  // On success `out` (owned by the caller, reused between calls) holds exactly
  // count * 32 bytes: leaves start, start+1, ... Fails only with an I/O error of
  // the underlying storage.
  virtual tl::expected<void, IoError> read_leaves(std::uint64_t start, std::uint64_t count,
                                                  std::vector<std::uint8_t>& out) = 0;
};

// Leaves of a byte slice that the caller keeps alive for the source's lifetime.
class SliceSource final : public LeafSource {
 public:
  explicit SliceSource(ByteView data) : data_(data) {}

  // Never fails for a count whose bytes can be held in memory; a count above
  // 2^59 - 1 (more bytes than 64 bits can count) is refused as invalid input.
  tl::expected<void, IoError> read_leaves(std::uint64_t start, std::uint64_t count,
                                          std::vector<std::uint8_t>& out) override;

 private:
  ByteView data_;
};

}  // namespace velnar::core
