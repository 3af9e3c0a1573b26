// Erasure coding of a file's encrypted stream: k data shards extended with 2k
// recovery shards (low-rate Reed-Solomon over GF(2^16)), encoded stripe by
// stripe and decoded from any k distinct shards. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/codec_error.hpp"
#include "codec/layout.hpp"

namespace velnar::codec {

// One received shard: index 0..k-1 for data, k..n-1 for recovery.
struct IndexedShard {
  std::uint32_t index;
  std::span<const std::uint8_t> bytes;
};

// The 2k recovery pieces of one stripe: the k data shards whole, or the same
// byte range of each (a multiple of 64 bytes long). Stripes of a shard give
// exactly the bytes of the whole shard. Param "số mảnh gốc" unless there are
// k pieces, "độ dài mảnh" unless they share one non-zero length that is a
// multiple of 64; Erasure with the coder's text when it refuses the counts.
CodecResult<std::vector<std::vector<std::uint8_t>>> encode_stripe(
    std::uint32_t k, std::span<const std::span<const std::uint8_t>> pieces);

// The data (data_len bytes, at most k * shard_bytes) from any k distinct
// shards; a repeated index replaces the earlier bytes. Param "độ dài mảnh"
// for a shard not shard_bytes long, "chỉ số mảnh" for an index of n or more;
// NotEnoughShards below k distinct shards; Erasure when the coder refuses.
// The coder runs only when a data shard is missing.
CodecResult<std::vector<std::uint8_t>> decode(const Layout& layout, std::span<const IndexedShard> shards);

}  // namespace velnar::codec
