// Systematic Reed-Solomon erasure coder over GF(2^16) with additive FFTs (the
// Lin-Chung-Han polynomial basis, Cantor basis, Leopard-style layout): a
// high-rate and a low-rate form, chosen from the shard counts. The recovery
// bytes are a stored format. Every 64-byte block position of the shards is
// coded independently. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velnar::codec {

namespace gf16 {
struct Kernel;
}

enum class RsRate : std::uint8_t { High, Low };

// Failures carry the coder's own English text.
template <typename T>
using RsResult = tl::expected<T, std::string>;

struct RsOptions {
  // The arithmetic kernel; nullptr picks the fastest this processor runs.
  const gf16::Kernel* kernel = nullptr;
  // Forces one form (tests); both forms decode what they encoded, but for some
  // counts their recovery bytes differ, so production code never sets it.
  std::optional<RsRate> rate;
};

// The form the counts select: with o and r the smallest powers of two not
// below the original and the recovery count, high-rate when o > r or (o == r
// and originals <= recovery), low-rate otherwise.
RsRate rs_rate(std::size_t original_count, std::size_t recovery_count);

// None when the coder supports these counts and shard size; otherwise its
// error text. Counts must be 1..65536 with min(o, r) + max(counts) <= 65536;
// the shard size must be even and non-zero.
std::optional<std::string> rs_unsupported(std::size_t original_count, std::size_t recovery_count,
                                          std::size_t shard_bytes);

// Encodes originals[0..k) (each shard_bytes long) into recovery[0..r), which
// the caller provides (each shard_bytes long, not overlapping the inputs).
RsResult<void> rs_encode_into(std::span<const std::uint8_t* const> originals,
                              std::span<std::uint8_t* const> recovery, std::size_t shard_bytes,
                              const RsOptions& options = {});

// Encodes equally long originals into `recovery_count` recovery shards.
RsResult<std::vector<std::vector<std::uint8_t>>> rs_encode(std::span<const std::span<const std::uint8_t>> originals,
                                                           std::size_t recovery_count,
                                                           const RsOptions& options = {});

// Restores the missing originals. originals[i] (k entries) and recovery[j]
// (r entries) point at the received shards, nullptr where one is missing;
// restored[i] must point at a shard_bytes buffer for every missing original
// and is written only there. Fails when fewer than k shards are present.
RsResult<void> rs_decode_into(std::span<const std::uint8_t* const> originals,
                              std::span<const std::uint8_t* const> recovery,
                              std::span<std::uint8_t* const> restored, std::size_t shard_bytes,
                              const RsOptions& options = {});

struct RsShard {
  std::size_t index;
  std::span<const std::uint8_t> bytes;
};

// Restores the originals missing from `originals`, keyed by index. Indices are
// counted per list; a repeated or out-of-range index, unequal lengths or too
// few shards fail.
RsResult<std::map<std::size_t, std::vector<std::uint8_t>>> rs_decode(std::size_t original_count,
                                                                     std::size_t recovery_count,
                                                                     std::span<const RsShard> originals,
                                                                     std::span<const RsShard> recovery,
                                                                     const RsOptions& options = {});

}  // namespace velnar::codec
