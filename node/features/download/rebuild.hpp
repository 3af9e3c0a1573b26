// Rebuilding a file from k verified shard files in bounded memory: the data
// shards are read segment by segment into the stream decryption, which writes
// the plaintext to a new owner-only file; the bytes of a missing data shard are
// decoded from the same range of the other shards as each segment needs them. The
// rebuild can start while shards still arrive: it decrypts data shard bytes as
// they are written, before they are checked, and keeps that work only where
// the bytes it read turn out verified or equal to those the verified shards
// restore. Blocking code for the blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::download {

inline constexpr std::string_view kShorterThanHeader = "The encrypted file is shorter than its header.";
inline constexpr std::string_view kShardsMissing = "Too few shards to rebuild the file.";

// The shards of one download as they come in: the fetches tell where each data
// shard is being written and how much of it is, then add each shard once its
// leaf count and root are checked (and only then) or tell that it failed, and
// close the board when no more will come. Thread-safe.
class ShardBoard {
 public:
  // k data shards of shard_len bytes each.
  ShardBoard(std::uint32_t k, std::uint64_t shard_len);

  // Data shard `index` is being fetched into `path`; what progress reports of
  // it may be read before it is checked. Ignored for a recovery shard, once
  // closed, and for a shard begun before.
  void begin(std::uint32_t index, std::filesystem::path path);
  // The first `len` bytes of begun data shard `index` are written. Cheap.
  void progress(std::uint32_t index, std::uint64_t len);
  // The fetch of shard `index` ended without a valid shard; its bytes are read
  // early no more.
  void fail(std::uint32_t index);
  // Shard `index` (below k data, from k up to 3k recovery) is verified in `path`.
  void add(std::uint32_t index, std::filesystem::path path);
  // No shard comes any more.
  void close();

  // The file of data shard `index` once added; after close without it, none:
  // its bytes are then restored from the shards added. Blocks until one of the
  // two. Storage kShardsMissing when fewer than k shards came.
  Result<std::optional<std::filesystem::path>> data_shard(std::uint32_t index) const;
  // Every shard added, by index, once the board is closed (blocks until then).
  std::map<std::uint32_t, std::filesystem::path> kept() const;

  // One data shard as the board sees it now.
  struct Early {
    std::uint64_t readable = 0;  // bytes that may be read early (all of a verified one)
    bool failed = false;
    bool verified = false;
  };
  struct View {
    std::vector<Early> shards;  // by data shard index
    bool closed = false;
    std::uint64_t version = 0;  // grows with every change
  };
  View view() const;
  // Blocks until the board has changed since `version`.
  void wait_change(std::uint64_t version) const;
  // The file of data shard `index` once added, else the one begun, if any.
  std::optional<std::filesystem::path> early_file(std::uint32_t index) const;

  // Seconds spent restoring missing data shards' bytes, summed over the
  // threads that did; 0 when none was missing.
  void add_restore_seconds(double seconds);
  double restore_seconds() const;

  std::uint32_t k() const { return k_; }
  std::uint64_t shard_len() const { return shard_len_; }

 private:
  struct Begun {
    std::filesystem::path path;
    std::uint64_t written = 0;
    bool failed = false;
  };
  const std::uint32_t k_;
  const std::uint64_t shard_len_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint32_t, std::filesystem::path> shards_;
  std::map<std::uint32_t, Begun> begun_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  double restore_s_ = 0;
};

struct RebuildInput {
  std::uint32_t k = 0;
  std::uint64_t shard_len = 0;
  // k shard files by index (below k data, from k up to 3k recovery), each
  // exactly shard_len long.
  std::map<std::uint32_t, std::filesystem::path> shards;
  core::Bytes32 key{};
  std::filesystem::path out;  // created exclusively, 0600
};

// What a rebuild did.
struct Rebuilt {
  std::uint64_t bytes = 0;      // plaintext length
  std::uint64_t early = 0;      // segments decrypted before their shards were checked, and kept
  std::uint64_t discarded = 0;  // segments decrypted early but not kept, done again
  // Seconds spent: waiting for the board to close, the last pass (restoration
  // included), restoring missing data shards' bytes (summed over the threads
  // that did), handing the shards back (shards_read) and, at the same time,
  // truncating and syncing.
  double wait_s = 0;
  double last_pass_s = 0;
  double restore_s = 0;
  double release_s = 0;
  double sync_s = 0;
};

// Writes the plaintext to `out`, decrypting each segment as soon as the data
// shard bytes holding it are written (checked or not), on threads that step
// back for the fetches; writeback of what is written starts at once. Once the
// board is closed, every segment read from a shard that was not verified (and
// whose bytes differ from those the verified shards restore), or whose bytes
// failed to open, is decrypted again from the verified and restored shards,
// and the file is synced before this returns. Only that last pass fails the
// rebuild: Codec errors for a failing decode, header or decryption; Storage
// kShorterThanHeader when the shards hold less than the header announces,
// kShardsMissing as the board says; Io errors for the files. On failure `out`
// may exist and hold parts of the file: the caller removes it. `shards_read`,
// when set, is called once no shard file is read any more, on a thread of its
// own while the file syncs, and has returned when this returns: the caller may
// remove them then, so their unsynced pages are not written back beside the
// file's.
Result<Rebuilt> rebuild(ShardBoard& board, const core::Bytes32& key, const std::filesystem::path& out,
                        const std::function<void()>& shards_read = {});

// The same from shards all at hand.
Result<Rebuilt> rebuild(const RebuildInput& input);

}  // namespace velnar::node::download
