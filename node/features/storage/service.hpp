// StorageService: the host's storage folder. It reserves space for incoming
// shards, receives shard files safely, keeps the stored-shard records, caches
// the shards' Merkle trees (an LRU bounded by tree bytes), proves leaves of
// stored shards, and rejects, releases and drops shards. Shared by the offer,
// proof and retrieval-answer services: every method may be called from any task
// on any thread at once. It runs no task of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/merkle.hpp"
#include "core/multiproof.hpp"
#include "node/features/storage/model.hpp"
#include "node/features/storage/tree_store.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::transport {
class ByteReader;
}

namespace velnar::node::storage {

// User sentences of the service's refusals.
inline constexpr std::string_view kOrderInTransfer = "Another shard of this order is being received.";
inline constexpr std::string_view kOrderHeld = "This provider already holds a slot of this order.";
inline constexpr std::string_view kNoSpace = "Not enough storage space.";
inline constexpr std::string_view kShardShort = "The shard is shorter than declared.";
inline constexpr std::string_view kFingerprintMismatch = "The data on disk does not match its fingerprint.";
inline constexpr std::string_view kRootNotUtf8 =
    "The storage folder's path is not valid UTF-8; choose another folder.";

inline constexpr std::uint64_t kDefaultTreeCacheBytes = std::uint64_t{256} << 20;

struct StorageOptions {
  // The most tree bytes the cache keeps; the least recently used trees go first.
  std::uint64_t tree_cache_bytes = kDefaultTreeCacheBytes;
  BuildOptions build;
};

struct StorageCapacity {
  std::uint64_t total = 0;     // the allocation
  std::uint64_t used = 0;      // live stored shards
  std::uint64_t reserved = 0;  // shards being received
  std::uint64_t free = 0;      // total - (used + reserved), never below 0
  friend bool operator==(const StorageCapacity&, const StorageCapacity&) = default;
};

struct TreeCacheStats {
  std::size_t trees = 0;
  std::uint64_t bytes = 0;
};

namespace internal {
struct ReservationTable;
struct Inner;
}  // namespace internal

// Space set aside for one shard being received. Move-only; dropping it (on any
// thread, also after the service is gone) frees the space at once.
class Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  std::uint64_t order_id() const { return order_id_; }
  std::uint32_t slot() const { return slot_; }
  std::uint64_t size() const { return size_; }
  // Frees the space now; the destructor then does nothing.
  void release();

 private:
  friend class StorageService;
  Reservation(std::shared_ptr<internal::ReservationTable> table, std::uint64_t order_id, std::uint32_t slot,
              std::uint64_t size)
      : table_(std::move(table)), order_id_(order_id), size_(size), slot_(slot) {}

  std::shared_ptr<internal::ReservationTable> table_;
  std::uint64_t order_id_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t slot_ = 0;
};

// What receive stored: the shard file, its tree's root and leaf count, and the
// reserved size. The tree itself stays in the cache.
struct ReceivedShard {
  std::filesystem::path path;
  core::Hash root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;
};

// A stored shard file open for reading at its start. Move-only; closes its
// descriptor when dropped.
class ShardFile {
 public:
  ShardFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ShardFile(ShardFile&& other) noexcept;
  ShardFile& operator=(ShardFile&& other) noexcept;
  ShardFile(const ShardFile&) = delete;
  ShardFile& operator=(const ShardFile&) = delete;
  ~ShardFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor to the caller, who then closes it.
  int release();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A shard's leaves and the sibling hashes that prove them against its root.
using ShardProof = core::Multiproof;

class StorageService {
 public:
  // The service over the storage folder `root` with `capacity` bytes allocated.
  // Config kRootNotUtf8 when the folder's path is not valid UTF-8 (the records
  // and the prover name files by that path as text). Creates nothing on disk.
  static Result<std::shared_ptr<StorageService>> create(db::Pool pool, std::filesystem::path root,
                                                        std::uint64_t capacity,
                                                        std::shared_ptr<const clock::Clock> clock,
                                                        StorageOptions options = {});
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  const std::filesystem::path& root() const;
  // root / "{order_id}" / "{slot}.shard"; every file of a shard is found from it.
  std::filesystem::path shard_path(std::uint64_t order_id, std::uint32_t slot) const;

  Task<Result<StorageCapacity>> capacity() const;

  // Sets `size` bytes aside for (order, slot), one reserve at a time. Rule
  // CONFLICT kOrderInTransfer when another shard of the order is being received,
  // kOrderHeld when the order has a live record here, kNoSpace when used +
  // reserved + size exceeds the allocation; Invalid for an order id above 2^63 - 1.
  Task<Result<Reservation>> reserve(std::uint64_t order_id, std::uint32_t slot, std::uint64_t size);

  // Copies at most the reserved size from `stream` into the shard's part file,
  // hashing the tree's base chunk by chunk on the blocking pool as it is
  // written, syncs it, renames it to the shard file, syncs the order folder,
  // then completes, saves and caches the tree. Network kShardShort when the
  // stream ends early and Io on a write error (the part file is deleted in both
  // cases); Io when the rename fails; Io "background task failed" when a chunk's
  // job could not run. The reservation stays with the caller; both references
  // must live until the task ends.
  Task<Result<ReceivedShard>> receive(const Reservation& reservation, transport::ByteReader& stream);

  // Records the shard in state matching, created now.
  Task<Result<void>> record(NewShard shard);
  Task<Result<std::optional<StoredShard>>> get(std::uint64_t order_id, std::uint32_t slot);
  // NotFound "Shard {}/{} is not stored here." unless the record is matched.
  Task<Result<StoredShard>> get_matched(std::uint64_t order_id, std::uint32_t slot);
  Task<Result<std::vector<StoredShard>>> list();
  Task<Result<std::vector<StoredShard>>> list_by_state(ShardState state);
  // Whether `owner` (stored form) has a matched shard here.
  Task<Result<bool>> owner_has_matched(std::string owner);

  // The shard's file, open at its start; Storage kShardSizeWrong when its length
  // is not the record's size, Io when it cannot be opened.
  Task<Result<ShardFile>> open(StoredShard shard);

  Task<Result<void>> mark_matched(std::uint64_t order_id, std::uint32_t slot, std::string match_tx,
                                  std::optional<std::uint64_t> first_period);
  // Drops the shard's data, then marks the record rejected with `error`. When
  // the data cannot be dropped the record is left as it was.
  Task<Result<void>> reject(std::uint64_t order_id, std::uint32_t slot, std::string error);
  // As reject, with the state released and `reason` stored as the error.
  Task<Result<void>> release(std::uint64_t order_id, std::uint32_t slot, std::string reason);
  // Forgets the cached tree and deletes the tree and shard files (missing files
  // are fine); Io when one cannot be deleted. The record and the folder stay.
  Task<Result<void>> drop_data(std::uint64_t order_id, std::uint32_t slot);

  // The shard's tree: from the cache, else from its tree file, else rebuilt from
  // the shard file. Storage kFingerprintMismatch (and an ERROR event) when the
  // rebuilt tree is not the record's root and leaf count; nothing is cached then.
  // The answer stays valid however long it is held, also after eviction.
  Task<Result<std::shared_ptr<const core::Tree>>> tree(StoredShard shard);

  // The leaves at `indices` and their multiproof. Invalid "Invalid leaf indices."
  // unless the indices are non-empty, strictly increasing and below the leaf
  // count; Io when the shard file cannot be read; tree()'s errors.
  Task<Result<ShardProof>> multiproof(StoredShard shard, std::vector<std::uint64_t> indices);

  TreeCacheStats tree_cache() const;

 private:
  explicit StorageService(std::shared_ptr<internal::Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<internal::Inner> inner_;
};

}  // namespace velnar::node::storage
