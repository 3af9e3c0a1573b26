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

// A shard streamed into a file: what the host sent besides the body.
struct StreamedShard {
  std::uint64_t len = 0;          // body bytes written to the file
  core::Hash leaf{};              // hash of the requested check leaf
  std::vector<core::Hash> proof;  // its proof nodes, in the host's order

  friend bool operator==(const StreamedShard&, const StreamedShard&) = default;
};

}  // namespace velnar::node::transport
