// GetResult: a shard fetched from a host with its check leaf and Merkle proof, as
// the host sent them (not yet verified against the slot's root); StreamedShard
// the same for a body written to a file. Plain values.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hash.hpp"

namespace velnar::node::transport {

struct GetResult {
  std::vector<std::uint8_t> data;  // the bytes that followed the response line
  core::Hash leaf{};               // hash of the requested check leaf
  std::vector<core::Hash> proof;   // its proof nodes, in the host's order

  friend bool operator==(const GetResult&, const GetResult&) = default;
};

// The body of a streamed get is hashed as it is written, in units of 2^15
// leaves (1 MiB): unit i covers body bytes [i MiB, (i + 1) MiB).
inline constexpr std::uint32_t kBodyUnitHeight = 15;
inline constexpr std::uint64_t kBodyUnitBytes = std::uint64_t{32} << kBodyUnitHeight;

// A shard streamed into a file: what the host sent besides the body.
struct StreamedShard {
  std::uint64_t len = 0;          // body bytes written to the file
  core::Hash leaf{};              // hash of the requested check leaf
  std::vector<core::Hash> proof;  // its proof nodes, in the host's order
  // Merkle subtree roots of height kBodyUnitHeight of the body's units, in
  // order (a short last unit padded as the tree pads it); empty when the
  // fetcher does not hash.
  std::vector<core::Hash> unit_roots;

  friend bool operator==(const StreamedShard&, const StreamedShard&) = default;
};

}  // namespace velnar::node::transport
