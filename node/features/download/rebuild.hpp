// Rebuilding a file from k verified shard files in bounded memory: missing data
// shards are restored stripe by stripe (2^20 bytes of each shard at a time) into
// files of their own, then the data shards are read in order into the stream
// decryption, which writes the plaintext to a new owner-only file. Blocking
// code for the blocking pool; one call per thread, no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::download {

inline constexpr std::uint64_t kStripeBytes = std::uint64_t{1} << 20;
inline constexpr std::string_view kShorterThanHeader = "The encrypted file is shorter than its header.";

struct RebuildInput {
  std::uint32_t k = 0;
  std::uint64_t shard_len = 0;
  // k shard files by index (below k data, from k up to 3k recovery), each
  // exactly shard_len long.
  std::map<std::uint32_t, std::filesystem::path> shards;
  std::filesystem::path work_dir;  // where restored data shards go
  core::Bytes32 key{};
  std::filesystem::path out;  // created exclusively, 0600
};

// Writes the plaintext to `out` and answers its length. Codec errors for a
// failing decode, header or decryption; Storage kShorterThanHeader when the
// shards hold less than the header announces; Io errors for the files. On
// failure `out` may hold a prefix of the file: the caller removes it.
Result<std::uint64_t> rebuild(const RebuildInput& input);

}  // namespace velnar::node::download
