// Rebuilding a file from k verified shard files in bounded memory: missing data
// shards are restored stripe by stripe (2^20 bytes of each shard at a time) into
// files of their own, then the data shards are read segment by segment into the
// stream decryption, which writes the plaintext to a new owner-only file. The
// rebuild can start while shards still arrive: it waits on a ShardBoard for each
// data shard it reads. Blocking code for the blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::download {

inline constexpr std::uint64_t kStripeBytes = std::uint64_t{1} << 20;
inline constexpr std::string_view kShorterThanHeader = "The encrypted file is shorter than its header.";
inline constexpr std::string_view kShardsMissing = "Too few shards to rebuild the file.";

// The verified shards of one download as they come in: the fetches add each
// shard once its leaf count and root are checked (and only then), and close the
// board when no more will come. Thread-safe.
class ShardBoard {
 public:
  // k data shards of shard_len bytes each; restored ones go to work_dir.
  ShardBoard(std::uint32_t k, std::uint64_t shard_len, std::filesystem::path work_dir);

  // Shard `index` (below k data, from k up to 3k recovery) is verified in `path`.
  void add(std::uint32_t index, std::filesystem::path path);
  // No shard comes any more.
  void close();

  // The file of data shard `index`: the shard itself once added; after close
  // without it, the one restored from the shards added (the first caller
  // restores every missing data shard, the others wait). Blocks until one of
  // the two. Storage kShardsMissing when fewer than k shards came; codec and Io
  // errors of the restoration.
  Result<std::filesystem::path> data_shard(std::uint32_t index);

  std::uint32_t k() const { return k_; }
  std::uint64_t shard_len() const { return shard_len_; }

 private:
  const std::uint32_t k_;
  const std::uint64_t shard_len_;
  const std::filesystem::path work_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::filesystem::path> shards_;
  bool closed_ = false;
  bool restoring_ = false;
  std::optional<Result<std::vector<std::filesystem::path>>> restored_;
};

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

// Writes the plaintext to `out` and answers its length, each segment as soon as
// the data shards holding it are on the board; writeback of what is written
// starts at once, and the file is synced before this returns. Codec errors for
// a failing decode, header or decryption; Storage kShorterThanHeader when the
// shards hold less than the header announces, kShardsMissing as the board
// says; Io errors for the files. On failure `out` may exist and hold parts of
// the file: the caller removes it.
Result<std::uint64_t> rebuild(ShardBoard& board, const core::Bytes32& key, const std::filesystem::path& out);

// The same from shards all at hand.
Result<std::uint64_t> rebuild(const RebuildInput& input);

}  // namespace velnar::node::download
