/*
 * Receives data shards from a byte stream into files under one root folder, keeps a hash tree for
 * each, and answers proofs, reads and state changes against database records. A transfer starts
 * with reserve, which sets space aside; receive then writes the file and builds the tree, and
 * record enters the shard in the database. Later calls reach a tree through memory, then disk,
 * then a rebuild from the shard. Shared state sits in one Inner: the reservation table, the tree
 * cache and the gate that serialises reserve. Blocking file work and hashing run on a thread pool,
 * so coroutines wait without holding a mutex.
 */
#include "node/features/storage/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "node/features/storage/file_ops.hpp"
#include "node/features/storage/leaf_source.hpp"
#include "node/features/storage/repo.hpp"
#include "node/shared/integrations/transport/byte_stream.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/blocking.hpp"
#include "node/shared/runtime/mpsc.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::storage {

namespace {

constexpr std::string_view kTarget = "velnar_node::storage";
// A received shard is read in chunks of this size, each written and hashed
// on the blocking pool while the next ones are read; at most kChunksInFlight
// of them are there at once.
constexpr std::size_t kReceiveBuffer = std::size_t{1} << 20;
constexpr std::size_t kChunksInFlight = 4;
// Chunks start at multiples of kReceiveBuffer, so this keeps chunk edges on base node edges for
// any tree height up to kCacheHeight. Without it the division of offset by node size in
// store_chunk would round down, and two chunks could write the same node.
static_assert(kReceiveBuffer % (std::size_t{32} << kCacheHeight) == 0, "a chunk holds whole base nodes");
constexpr std::string_view kIntakeStagesLog = "các giai đoạn nhận mảnh";

using Clock = std::chrono::steady_clock;

// A negative span becomes 0, because the cast to unsigned would otherwise turn it into a huge
// number in the logs.
std::uint64_t ms_of(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) { return ms_of(to - from); }

using Key = std::pair<std::uint64_t, std::uint32_t>;

// The comparison is arranged so that it cannot overflow itself. With a = UINT64_MAX - 5 and b =
// 10, a is above UINT64_MAX - 10, so the result is UINT64_MAX instead of wrapping to 4. Space
// checks rely on this: a wrapped sum would look like plenty of room.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Counts capacity rather than size, since reserved but unused vector room takes memory too. The 32
// is the bytes of one hash. The cache subtracts the figure stored at insertion, so this is
// computed once per entry.
std::uint64_t tree_bytes(const core::Tree& tree) {
  std::uint64_t bytes = sizeof(core::Tree) + 32 * tree.zero_hashes().capacity();
  for (const auto& level : tree.levels()) {
    bytes += sizeof(level) + 32 * level.capacity();
  }
  return bytes;
}

AppError pool_failure() { return AppError::io(core::IoError::of_kind(core::IoKind::Other, "background task failed")); }

// Runs f on the blocking pool; whatever it throws becomes the Io error of
// blocking work that could not be joined.
template <typename T, typename F>
Task<Result<T>> on_pool(F f) {
  // The catch sits inside the job, so an exception such as a failed allocation ends as a Result on
  // the pool thread and the awaiting coroutine has one error path. The callable is moved into the
  // job and must own what it uses, because it can outlive the caller's frame.
  auto job = [f = std::move(f)]() mutable -> Result<T> {
    try {
      return f();
    } catch (...) {
      return pool_failure();
    }
  };
  Task<Result<T>> task = runtime::blocking(std::move(job));
  co_return co_await std::move(task);
}

Result<void> sync_folder(const std::filesystem::path& dir) {
  if (auto synced = file_ops::sync_folder(dir); !synced) {
    return AppError::io(std::move(synced.error()));
  }
  return {};
}

// A shard being received: its part file and the tree base its chunks' hashes
// fill. Shared with the pool jobs, which may still run after the receiving
// task is gone.
struct Intake {
  // The base length is leaves / 2^height rounded up: 5 leaves at height 2 give (5 - 1) / 4 + 1 = 2
  // nodes. leaves must be at least 1, or the subtraction wraps. Each initialiser reads the members
  // before it, so leaves, height and base must stay declared in this order.
  Intake(int f, std::uint64_t size, std::string name)
      : fd(f),
        leaves(core::leaf_count(size)),
        height(core::Tree::effective_cache_height(leaves, kCacheHeight)),
        base(static_cast<std::size_t>((leaves - 1) / (std::uint64_t{1} << height) + 1)),
        part_name(std::move(name)) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  // Runs when the last holder lets go, which may be a pool job, so the descriptor cannot be
  // closed, and its number reused, under a running write.
  ~Intake() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Owned here; -1 once the finish step of receive has closed it.
  int fd;
  const std::uint64_t leaves;
  const std::uint32_t height;
  // The nodes of `height`: each chunk fills those its bytes cover.
  std::vector<core::Hash> base;
  const std::string part_name;
  // Chunks are written one at a time: pool threads writing one file at once
  // spin on its inode's lock in the kernel, taking the CPU the hashing needs.
  std::mutex writing;
};

// One chunk of the stream, the first `size` bytes of `bytes`, at `offset` of the shard.
struct IntakeChunk {
  // Keeps its full length between uses, as the buffer is recycled; only the first `size` bytes
  // belong to the current chunk.
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  std::uint64_t offset = 0;
};

// How writing and hashing one chunk went.
struct ChunkStored {
  // Handed back so that receive can fill the same buffer again.
  std::shared_ptr<IntakeChunk> chunk;
  std::optional<AppError> error;
  std::chrono::nanoseconds hashing{0};
};

// Writes the chunk at its offset, starts its writeback so the sync at the end
// has little left to wait for, and hashes the base nodes it covers (a chunk
// is a whole number of base nodes, only the shard's last one may be short).
ChunkStored store_chunk(Intake& intake, std::shared_ptr<IntakeChunk> chunk) {
  ChunkStored out;
  const IntakeChunk& c = *chunk;
  std::unique_lock writing(intake.writing);
  std::size_t done = 0;
  // pwrite may store less than asked, so the loop goes on from `done` until the chunk is complete.
  // An interrupted call is repeated; a return of 0 counts as an error, since retrying it could
  // spin forever.
  while (done < c.size) {
    const ssize_t n =
        ::pwrite(intake.fd, c.bytes.data() + done, c.size - done, static_cast<off_t>(c.offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      out.error = AppError::io(n < 0 ? core::IoError::from_errno(errno, intake.part_name)
                                     : core::IoError::of_kind(core::IoKind::WriteZero, intake.part_name));
      out.chunk = std::move(chunk);
      return out;
    }
    done += static_cast<std::size_t>(n);
  }
  // Released before the hashing, which is the part meant to run in parallel. The writeback request
  // below is only a hint, so its result is dropped; the fsync in receive is what decides whether
  // the data reached the disk.
  writing.unlock();
  (void)::sync_file_range(intake.fd, static_cast<off_t>(c.offset), static_cast<off_t>(c.size), SYNC_FILE_RANGE_WRITE);
  const auto started = std::chrono::steady_clock::now();
  // A leaf is 32 bytes, so a node at height h covers 32 * 2^h of them. At height 2 that is 128
  // bytes, and the chunk at offset 1048576 starts at base index 8192. The vector is never resized
  // while jobs run, so writing separate elements needs no lock.
  const std::uint64_t node_bytes = std::uint64_t{32} << intake.height;
  std::vector<core::Hash> nodes = core::subtree_roots(core::ByteView(c.bytes.data(), c.size), intake.height);
  std::copy(nodes.begin(), nodes.end(), intake.base.begin() + static_cast<std::ptrdiff_t>(c.offset / node_bytes));
  out.hashing = std::chrono::steady_clock::now() - started;
  out.chunk = std::move(chunk);
  return out;
}

// Deletes the part file when the receive ends without renaming it, also when
// its task is destroyed mid-transfer.
class PartCleanup {
 public:
  explicit PartCleanup(std::filesystem::path path) : path_(std::move(path)) {}
  PartCleanup(const PartCleanup&) = delete;
  PartCleanup& operator=(const PartCleanup&) = delete;
  ~PartCleanup() {
    if (armed_) {
      ::unlink(path_.c_str());
    }
  }
  // Called just before the rename: from then on the path may already have been renamed, and the
  // removal must no longer happen.
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

std::string shard_label(std::uint64_t order_id, std::uint32_t slot) {
  return std::to_string(order_id) + "/" + std::to_string(slot);
}

}  // namespace

namespace internal {

// Bytes promised to transfers under way, keyed by order and slot. It is held through a shared
// pointer by the service and by each live Reservation, so a reservation can still remove its entry
// after the service is gone.
struct ReservationTable {
  std::mutex mutex;
  std::map<Key, std::uint64_t> entries;
};

// The tree cache: an LRU bounded by tree bytes. Eviction drops only the
// cache's reference; a holder keeps its tree. The lock is held for one lookup,
// insert or removal, never while loading, building or proving.
class TreeCache {
 public:
  explicit TreeCache(std::uint64_t bound) : bound_(bound) {}

  std::shared_ptr<const core::Tree> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      return nullptr;
    }
    // splice relinks the node without copying it, so the iterators stored in index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->tree;
  }

  // Replaces any entry of the key, then evicts from the least recently used
  // end until the bound holds (a tree above the whole bound is not kept).
  void put(const Key& key, std::shared_ptr<const core::Tree> tree) {
    // Measured before the lock is taken and before the pointer is moved into the entry.
    const std::uint64_t bytes = tree_bytes(*tree);
    std::lock_guard lock(mutex_);
    erase_locked(key);
    order_.push_front(Entry{key, std::move(tree), bytes});
    index_.emplace(key, order_.begin());
    total_ += bytes;
    // With a bound of 100, an old entry of 60 and a new one of 50, the total of 110 evicts the old
    // one and leaves 50. A new tree of 150 pushes out all the others first and then itself, so
    // putting an oversized tree empties the cache.
    while (total_ > bound_ && !order_.empty()) {
      erase_locked(order_.back().key);
    }
  }

  void erase(const Key& key) {
    std::lock_guard lock(mutex_);
    erase_locked(key);
  }

  TreeCacheStats stats() const {
    std::lock_guard lock(mutex_);
    return TreeCacheStats{index_.size(), total_};
  }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const core::Tree> tree;
    std::uint64_t bytes = 0;
  };

  // The caller holds mutex_. `key` may refer into the very entry being removed, as it does during
  // eviction, so it is read only by the lookup; after the list erase it would dangle, which is why
  // the index is erased by iterator.
  void erase_locked(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) {
      return;
    }
    total_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }

  const std::uint64_t bound_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> index_;
  // Sum of `bytes` over the entries in order_; it changes only together with an insert or an erase
  // under the lock.
  std::uint64_t total_ = 0;
};

struct Inner {
  Inner(db::Pool p, std::filesystem::path r, std::uint64_t cap, std::shared_ptr<const clock::Clock> c,
        StorageOptions o)
      : root(std::move(r)),
        pool(std::move(p)),
        clock(std::move(c)),
        capacity(cap),
        options(std::move(o)),
        trees(options.tree_cache_bytes) {}

  const std::filesystem::path root;
  const db::Pool pool;
  const std::shared_ptr<const clock::Clock> clock;
  const std::uint64_t capacity;
  // Must stay declared above `trees`, whose bound is read from this member during construction.
  const StorageOptions options;

  TreeCache trees;
  const std::shared_ptr<ReservationTable> reservations = std::make_shared<ReservationTable>();
  // One permit: reserve's checks and its insert act as one step.
  runtime::AsyncMutex gate;
};

}  // namespace internal

// ---- Reservation ----

Reservation::Reservation(Reservation&& other) noexcept
    : table_(std::move(other.table_)), order_id_(other.order_id_), size_(other.size_), slot_(other.slot_) {}

// Gives up the reservation held so far before taking over the other's. The source is left with a
// null table, so its own release does nothing.
Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    order_id_ = other.order_id_;
    size_ = other.size_;
    slot_ = other.slot_;
  }
  return *this;
}

Reservation::~Reservation() { release(); }

// Can be called repeatedly, since a null table marks an empty reservation. The inner scope ends
// the lock before table_ is reset: this may be the last reference, and the mutex must not be
// destroyed while locked.
void Reservation::release() {
  if (!table_) {
    return;
  }
  {
    std::lock_guard lock(table_->mutex);
    table_->entries.erase(Key{order_id_, slot_});
  }
  table_.reset();
}

// ---- ShardFile ----

ShardFile::ShardFile(ShardFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ShardFile& ShardFile::operator=(ShardFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

ShardFile::~ShardFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Passes ownership to the caller, who must close the descriptor; the destructor then finds -1 and
// leaves it alone.
int ShardFile::release() { return std::exchange(fd_, -1); }

// ---- StorageService ----

Result<std::shared_ptr<StorageService>> StorageService::create(db::Pool pool, std::filesystem::path root,
                                                               std::uint64_t capacity,
                                                               std::shared_ptr<const clock::Clock> clock,
                                                               StorageOptions options) {
  // Records store the shard path as text and the prover is handed it in JSON:
  // a folder whose name is not UTF-8 would be named wrongly there.
  if (!is_valid_utf8(root.native())) {
    return AppError::config(std::string(kRootNotUtf8));
  }
  auto inner = std::make_shared<internal::Inner>(std::move(pool), std::move(root), capacity, std::move(clock),
                                                 std::move(options));
  return std::shared_ptr<StorageService>(new StorageService(std::move(inner)));
}

StorageService::~StorageService() = default;

const std::filesystem::path& StorageService::root() const { return inner_->root; }

// Order 7, slot 2 gives root/7/2.shard. Since the path follows from the two ids alone, reading and
// deleting find the file without a stored path, and changing the scheme would orphan files already
// on disk.
std::filesystem::path StorageService::shard_path(std::uint64_t order_id, std::uint32_t slot) const {
  return inner_->root / std::to_string(order_id) / (std::to_string(slot) + ".shard");
}

TreeCacheStats StorageService::tree_cache() const { return inner_->trees.stats(); }

Task<Result<StorageCapacity>> StorageService::capacity() const {
  // A local reference keeps the shared state alive across the suspension even if the service
  // object is released meanwhile. The other coroutines here that take this copy do so for the same
  // reason.
  std::shared_ptr<internal::Inner> inner = inner_;
  auto query = repo::used_bytes(inner->pool);
  VELNAR_CO_TRY_ASSIGN(std::int64_t used, co_await std::move(query));
  StorageCapacity out;
  out.used = used < 0 ? 0 : static_cast<std::uint64_t>(used);
  {
    std::lock_guard lock(inner->reservations->mutex);
    for (const auto& [key, size] : inner->reservations->entries) {
      out.reserved = add_saturating(out.reserved, size);
    }
  }
  out.total = inner->capacity;
  const std::uint64_t taken = add_saturating(out.used, out.reserved);
  // Guards the unsigned subtraction: with a total of 100, 70 used and 40 reserved, taken is 110
  // and free is 0 rather than a wrapped value.
  out.free = out.total > taken ? out.total - taken : 0;
  co_return out;
}

// Grants space only if the order has no transfer running and no live slot, and if the bytes fit.
// The returned object holds the claim; destroying it gives the space back.
Task<Result<Reservation>> StorageService::reserve(std::uint64_t order_id, std::uint32_t slot, std::uint64_t size) {
  std::shared_ptr<internal::Inner> inner = inner_;
  // Held until this call returns, on success and on every failure.
  runtime::AsyncMutex::Guard permit = co_await inner->gate.lock();
  std::uint64_t reserved = 0;
  {
    std::lock_guard lock(inner->reservations->mutex);
    for (const auto& [key, bytes] : inner->reservations->entries) {
      // Compares the order alone, not the slot: a reservation for order 7, slot 0 also blocks
      // order 7, slot 1.
      if (key.first == order_id) {
        co_return AppError::rule(ErrorCode::Conflict, std::string(kOrderInTransfer));
      }
      reserved = add_saturating(reserved, bytes);
    }
  }
  auto slots_query = repo::live_slots_of_order(inner->pool, order_id);
  VELNAR_CO_TRY_ASSIGN(std::vector<std::uint32_t> live, co_await std::move(slots_query));
  if (!live.empty()) {
    co_return AppError::rule(ErrorCode::Conflict, std::string(kOrderHeld));
  }
  auto used_query = repo::used_bytes(inner->pool);
  VELNAR_CO_TRY_ASSIGN(std::int64_t used_raw, co_await std::move(used_query));
  const std::uint64_t used = used_raw < 0 ? 0 : static_cast<std::uint64_t>(used_raw);
  // `reserved` was summed before the queries, with the table mutex since released. Inserts happen
  // only under the gate, so meanwhile the table can only shrink; the sum may be too high but not
  // too low, and the limit holds.
  const std::uint64_t needed = add_saturating(add_saturating(used, reserved), size);
  // An exact fit is accepted: with a capacity of 100, 60 used and 10 reserved, a size of 30 passes
  // and 31 is refused.
  if (inner->capacity < needed) {
    co_return AppError::rule(ErrorCode::Conflict, std::string(kNoSpace));
  }
  {
    std::lock_guard lock(inner->reservations->mutex);
    inner->reservations->entries[Key{order_id, slot}] = size;
  }
  co_return Reservation(inner->reservations, order_id, slot, size);
}

// Only the path, the tree and the file are produced here; the database record is left to the
// caller. `stream` is held by reference and must live until the call ends. An error before the
// rename removes the part file through PartCleanup.
Task<Result<ReceivedShard>> StorageService::receive(const Reservation& reservation, transport::ByteReader& stream) {
  std::shared_ptr<internal::Inner> inner = inner_;
  const std::uint64_t order_id = reservation.order_id();
  const std::uint32_t slot = reservation.slot();
  const std::uint64_t size = reservation.size();
  const std::filesystem::path path = shard_path(order_id, slot);
  std::filesystem::path part = path;
  // Kept in the same folder as the final file, so the rename stays within one filesystem and
  // replaces the name in a single step.
  part += ".part";
  const std::string part_name = part.string();

  // 1. The order folder; a new one is made durable in the storage folder too.
  auto make_folder = [dir = path.parent_path(), root = inner->root]() -> Result<void> {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(dir, ec);
    if (ec) {
      return AppError::io(core::IoError{ec, dir.string()});
    }
    if (created) {
      return sync_folder(root);
    }
    return {};
  };
  Task<Result<void>> make_folder_job = on_pool<void>(std::move(make_folder));
  VELNAR_CO_TRY(co_await std::move(make_folder_job));

  // 2. The part file, created or truncated.
  auto open_part = [part]() -> Result<int> {
    // Truncation discards bytes left by an earlier attempt, which could otherwise remain past the
    // end of a shorter shard.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return AppError::io(core::IoError::from_errno(errno, part.string()));
    }
    return fd;
  };
  Task<Result<int>> open_part_job = on_pool<int>(std::move(open_part));
  VELNAR_CO_TRY_ASSIGN(int fd, co_await std::move(open_part_job));
  auto intake = std::make_shared<Intake>(fd, size, part_name);
  // Created only once the open has succeeded, so a failed open deletes nothing.
  PartCleanup cleanup(part);
  const auto started = Clock::now();

  // 3. At most `size` bytes: every read asks only for what is still missing,
  // so nothing past the shard is taken from the stream. Full chunks are
  // written and hashed on the blocking pool while the next ones are read.
  auto [stored_tx, stored_rx] = runtime::make_mpsc<ChunkStored>();
  std::vector<std::shared_ptr<IntakeChunk>> spare;
  std::size_t in_flight = 0;
  std::optional<AppError> failure;
  std::chrono::nanoseconds hashing{0};
  Clock::duration waited{0};
  // Books one finished job; it must run once per recv, or in_flight no longer matches the jobs
  // still running. An empty value means the channel closed without a result. Of several chunk
  // errors the first received is kept, and the buffer goes back to spare.
  auto take = [&](std::optional<ChunkStored> stored) {
    --in_flight;
    if (!stored) {
      failure = pool_failure();
      return;
    }
    if (stored->error && !failure) {
      failure = std::move(stored->error);
    }
    hashing += stored->hashing;
    spare.push_back(std::move(stored->chunk));
  };
  std::uint64_t received = 0;
  bool ended = false;
  while (received < size && !ended && !failure) {
    std::shared_ptr<IntakeChunk> chunk;
    // With four chunks in flight and one being filled, at most five buffers exist, about 5 MiB per
    // transfer whatever the shard size.
    if (!spare.empty()) {
      chunk = std::move(spare.back());
      spare.pop_back();
    } else {
      chunk = std::make_shared<IntakeChunk>();
      chunk->bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReceiveBuffer)));
    }
    chunk->size = 0;
    chunk->offset = received;
    // Gathers short reads until the chunk is full, because only the last chunk may end off a base
    // node edge. A shard of 2.5 MiB becomes chunks of 1, 1 and 0.5 MiB; posting each read on its
    // own would break the index calculation in store_chunk.
    while (chunk->size < chunk->bytes.size() && received + chunk->size < size) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(chunk->bytes.size() - chunk->size, size - received - chunk->size));
      std::span<std::uint8_t> room(chunk->bytes.data() + chunk->size, want);
      const auto asked = Clock::now();
      transport::IoResult<std::size_t> got = co_await stream.read_some(room);
      waited += Clock::now() - asked;
      if (!got) {
        failure = AppError::io(std::move(got.error()));
        break;
      }
      // A read of 0 bytes is the end of the stream. What the chunk holds so far is still stored,
      // and the shortfall is reported after the drain.
      if (*got == 0) {
        ended = true;
        break;
      }
      chunk->size += *got;
    }
    if (failure || chunk->size == 0) {
      break;
    }
    received += chunk->size;
    // Holds reading back when the disk or the hashing is slower than the sender. If the result
    // taken here carries an error, the current chunk is still posted and the loop stops at its
    // next test.
    if (in_flight == kChunksInFlight) {
      std::optional<ChunkStored> stored = co_await stored_rx.recv();
      take(std::move(stored));
    }
    auto job = [intake, chunk, done = stored_tx]() mutable {
      // Each job must send exactly one result, also when it throws, or the drain below would wait
      // forever. In the catch, `chunk` may already be null because it was moved into the call;
      // that null can land in spare, but the error sent with it ends the loop before spare is used
      // again.
      try {
        done.send(store_chunk(*intake, std::move(chunk)));
      } catch (...) {
        ChunkStored out;
        out.chunk = std::move(chunk);
        out.error = pool_failure();
        done.send(std::move(out));
      }
    };
    runtime::post_blocking(std::move(job));
    ++in_flight;
  }
  // Nothing writes to the part file once the receive has returned.
  while (in_flight > 0) {
    std::optional<ChunkStored> stored = co_await stored_rx.recv();
    take(std::move(stored));
  }
  if (failure) {
    co_return std::move(*failure);
  }
  // 5. A short stream (checked before the sync, which it would not need).
  if (received < size) {
    co_return AppError::network(std::string(kShardShort));
  }
  // An empty shard posts no chunk, so nothing has filled the base. Its first node is set here to
  // the root of a single 32-byte zero leaf.
  if (size == 0) {
    const core::Bytes32 zero_leaf{};
    intake->base.front() = core::subtree_root(core::ByteView(zero_leaf.data(), zero_leaf.size()), 0);
  }
  const auto all_in = Clock::now();
  auto finish = [intake]() -> Result<void> {
    // The bytes must be on disk before the final name exists, or a crash could leave a full name
    // on incomplete data. The descriptor is swapped for -1 before close is judged, so ~Intake does
    // not close it again even when close reports an error.
    if (::fsync(intake->fd) != 0) {
      return AppError::io(core::IoError::from_errno(errno, intake->part_name));
    }
    const int rc = ::close(std::exchange(intake->fd, -1));
    if (rc != 0) {
      return AppError::io(core::IoError::from_errno(errno, intake->part_name));
    }
    return {};
  };
  Task<Result<void>> finish_job = on_pool<void>(std::move(finish));
  VELNAR_CO_TRY(co_await std::move(finish_job));
  const auto synced = Clock::now();

  // 6. The shard file appears whole; a failed rename leaves the part file.
  cleanup.disarm();
  auto rename = [part, path]() -> Result<void> {
    // Replaces a file already at that path. The folder sync then makes the new name itself survive
    // a crash.
    if (::rename(part.c_str(), path.c_str()) != 0) {
      return AppError::io(core::IoError::from_errno(errno, path.string()));
    }
    return sync_folder(path.parent_path());
  };
  Task<Result<void>> rename_job = on_pool<void>(std::move(rename));
  VELNAR_CO_TRY(co_await std::move(rename_job));
  const auto renamed = Clock::now();

  // 7, 8. The tree, completed from the base its chunks hashed, saved beside
  // the shard and kept in the cache.
  auto complete = [intake, path, size, hashing]() -> Result<std::shared_ptr<const core::Tree>> {
    // The base can be moved out because the drain has ended all chunk jobs and nothing reads it
    // afterwards.
    auto tree = std::make_shared<const core::Tree>(
        core::Tree::with_base(intake->leaves, intake->height, std::move(intake->base)));
    // A failed save is only logged: the shard is complete, and tree() can build the tree again
    // from its bytes.
    if (auto saved = tree_store::save(path, *tree); !saved) {
      log::warn(kTarget, "không lưu được cây của mảnh", {{"path", path.string()}, {"error", saved.error()}});
    }
    // This is hashing time added up over the pool threads, so it can exceed the real time passed,
    // and it leaves out completing the upper levels.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(hashing).count();
    log::info(kTarget, "đã dựng cây của mảnh", {{"bytes", size}, {"build_ms", static_cast<std::uint64_t>(ms)}});
    return tree;
  };
  Task<Result<std::shared_ptr<const core::Tree>>> completing =
      on_pool<std::shared_ptr<const core::Tree>>(std::move(complete));
  VELNAR_CO_TRY_ASSIGN(std::shared_ptr<const core::Tree> tree, co_await std::move(completing));
  log::debug(kTarget, kIntakeStagesLog,
             {{"order_id", order_id}, {"slot", slot}, {"bytes", size}, {"receive_ms", ms_between(started, all_in)},
              {"read_wait_ms", ms_of(waited)}, {"sync_ms", ms_between(all_in, synced)},
              {"rename_ms", ms_between(synced, renamed)}, {"tree_ms", ms_between(renamed, Clock::now())}});
  // Must be filled before the next line, which moves the tree pointer away.
  ReceivedShard out{path, tree->root(), tree->leaf_count(), size};
  inner->trees.put(Key{order_id, slot}, std::move(tree));
  co_return out;
}

// Enters the shard as Matching; get_matched will not return it until mark_matched has moved it on.
Task<Result<void>> StorageService::record(NewShard shard) {
  std::shared_ptr<internal::Inner> inner = inner_;
  const std::uint64_t now = inner->clock->now();
  auto query = repo::upsert(inner->pool, std::move(shard), ShardState::Matching, now);
  co_return co_await std::move(query);
}

Task<Result<std::optional<StoredShard>>> StorageService::get(std::uint64_t order_id, std::uint32_t slot) {
  std::shared_ptr<internal::Inner> inner = inner_;
  auto query = repo::get(inner->pool, order_id, slot);
  co_return co_await std::move(query);
}

Task<Result<StoredShard>> StorageService::get_matched(std::uint64_t order_id, std::uint32_t slot) {
  std::shared_ptr<internal::Inner> inner = inner_;
  auto query = repo::get(inner->pool, order_id, slot);
  VELNAR_CO_TRY_ASSIGN(std::optional<StoredShard> shard, co_await std::move(query));
  // A missing record and one in another state give the same answer, so callers cannot tell the two
  // apart.
  if (!shard || shard->state != ShardState::Matched) {
    co_return AppError::not_found("Shard " + shard_label(order_id, slot) + " is not stored here.");
  }
  co_return std::move(*shard);
}

Task<Result<std::vector<StoredShard>>> StorageService::list() {
  std::shared_ptr<internal::Inner> inner = inner_;
  auto query = repo::list(inner->pool);
  co_return co_await std::move(query);
}

Task<Result<std::vector<StoredShard>>> StorageService::list_by_state(ShardState state) {
  std::shared_ptr<internal::Inner> inner = inner_;
  auto query = repo::list_by_state(inner->pool, state);
  co_return co_await std::move(query);
}

Task<Result<bool>> StorageService::owner_has_matched(std::string owner) {
  std::shared_ptr<internal::Inner> inner = inner_;
  auto query = repo::count_matched_of_owner(inner->pool, std::move(owner));
  VELNAR_CO_TRY_ASSIGN(std::int64_t count, co_await std::move(query));
  co_return count > 0;
}

Task<Result<ShardFile>> StorageService::open(StoredShard shard) {
  auto open_file = [path = shard_path(shard.order_id, shard.slot), size = shard.size]() -> Result<ShardFile> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return AppError::io(core::IoError::from_errno(errno, path.string()));
    }
    // Takes the descriptor at once, so the error returns below close it. The size check then
    // refuses a truncated or overlong file before anyone reads from it.
    ShardFile file(fd, size);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return AppError::io(core::IoError::from_errno(errno, path.string()));
    }
    if (static_cast<std::uint64_t>(st.st_size) != size) {
      return AppError::storage(std::string(kShardSizeWrong));
    }
    return file;
  };
  Task<Result<ShardFile>> open_file_job = on_pool<ShardFile>(std::move(open_file));
  co_return co_await std::move(open_file_job);
}

Task<Result<void>> StorageService::mark_matched(std::uint64_t order_id, std::uint32_t slot, std::string match_tx,
                                                std::optional<std::uint64_t> first_period) {
  std::shared_ptr<internal::Inner> inner = inner_;
  const std::uint64_t now = inner->clock->now();
  auto query = repo::set_matched(inner->pool, order_id, slot, std::move(match_tx), first_period, now);
  co_return co_await std::move(query);
}

Task<Result<void>> StorageService::drop_data(std::uint64_t order_id, std::uint32_t slot) {
  std::shared_ptr<internal::Inner> inner = inner_;
  // The cache goes first, so even if deleting a file fails, the tree is no longer served from
  // memory. Callers already holding it keep their copy alive.
  inner->trees.erase(Key{order_id, slot});
  auto remove_files = [path = shard_path(order_id, slot)]() -> Result<void> {
    if (auto removed = tree_store::remove(path); !removed) {
      return AppError::io(std::move(removed.error()));
    }
    if (auto removed = file_ops::unlink_if_present(path); !removed) {
      return AppError::io(std::move(removed.error()));
    }
    return {};
  };
  Task<Result<void>> remove_files_job = on_pool<void>(std::move(remove_files));
  co_return co_await std::move(remove_files_job);
}

Task<Result<void>> StorageService::reject(std::uint64_t order_id, std::uint32_t slot, std::string error) {
  std::shared_ptr<internal::Inner> inner = inner_;
  // An id no record can have fails before any file is touched.
  VELNAR_CO_TRY(to_i64(order_id));
  // The record changes state only after the files are gone. If deletion fails, the error returns
  // here and the record keeps its old state, so the call can be repeated.
  VELNAR_CO_TRY(co_await drop_data(order_id, slot));
  const std::uint64_t now = inner->clock->now();
  auto query = repo::set_state(inner->pool, order_id, slot, ShardState::Rejected, std::move(error), now);
  co_return co_await std::move(query);
}

Task<Result<void>> StorageService::release(std::uint64_t order_id, std::uint32_t slot, std::string reason) {
  std::shared_ptr<internal::Inner> inner = inner_;
  VELNAR_CO_TRY(to_i64(order_id));
  VELNAR_CO_TRY(co_await drop_data(order_id, slot));
  // Logged before the query, which moves `reason` away.
  log::info(kTarget, "giải phóng mảnh", {{"order_id", order_id}, {"slot", slot}, {"reason", reason}});
  const std::uint64_t now = inner->clock->now();
  auto query = repo::set_state(inner->pool, order_id, slot, ShardState::Released, std::move(reason), now);
  co_return co_await std::move(query);
}

// Two callers that miss at the same time both load or build; nothing makes one wait for the other.
// The later put replaces the earlier entry, and each caller keeps a usable tree.
Task<Result<std::shared_ptr<const core::Tree>>> StorageService::tree(StoredShard shard) {
  std::shared_ptr<internal::Inner> inner = inner_;
  const Key key{shard.order_id, shard.slot};
  if (std::shared_ptr<const core::Tree> hit = inner->trees.get(key)) {
    co_return hit;
  }
  const std::filesystem::path path = shard_path(shard.order_id, shard.slot);
  const auto started = std::chrono::steady_clock::now();
  auto load = [path, root = shard.root, leaf_count = shard.leaf_count]() -> Result<std::optional<core::Tree>> {
    try {
      return tree_store::load(path, root, leaf_count, kCacheHeight);
    } catch (...) {
      return join_err(std::current_exception());
    }
  };
  Task<Result<std::optional<core::Tree>>> loading = runtime::blocking(std::move(load));
  VELNAR_CO_TRY_ASSIGN(std::optional<core::Tree> loaded, co_await std::move(loading));
  // An empty result without an error means no usable saved tree, and the shard is hashed again
  // below. A load error was already returned above and does not lead to a rebuild.
  if (loaded) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    log::info(kTarget, "nạp cây của mảnh từ đĩa", {{"order_id", shard.order_id}, {"slot", shard.slot}, {"ms", ms}});
    auto kept = std::make_shared<const core::Tree>(std::move(*loaded));
    inner->trees.put(key, kept);
    co_return kept;
  }
  Task<Result<std::shared_ptr<const core::Tree>>> building = build_tree(path, shard.size, inner->options.build);
  VELNAR_CO_TRY_ASSIGN(std::shared_ptr<const core::Tree> built, co_await std::move(building));
  // A tree computed from the bytes on disk must agree with the record in root and leaf count. On a
  // mismatch it is neither cached nor returned, so no proof is made from altered data.
  if (built->root() != shard.root || built->leaf_count() != shard.leaf_count) {
    log::error(kTarget, "dữ liệu trên đĩa không khớp dấu vân tay", {{"order_id", shard.order_id}, {"slot", shard.slot}});
    co_return AppError::storage(std::string(kFingerprintMismatch));
  }
  inner->trees.put(key, built);
  co_return built;
}

Task<Result<ShardProof>> StorageService::multiproof(StoredShard shard, std::vector<std::uint64_t> indices) {
  // Worked out before `shard` is moved into the tree() call.
  const std::filesystem::path path = shard_path(shard.order_id, shard.slot);
  Task<Result<std::shared_ptr<const core::Tree>>> getting = tree(std::move(shard));
  VELNAR_CO_TRY_ASSIGN(std::shared_ptr<const core::Tree> held, co_await std::move(getting));
  // One piece of blocking work: its own file handle, read by position.
  auto prove = [path, tree = std::move(held), indices = std::move(indices)]() -> Result<ShardProof> {
    try {
      auto source = FileLeafSource::open(path);
      if (!source) {
        return AppError::io(std::move(source.error()));
      }
      // Checked against the tree's own leaf count before proving. The file is opened first, so a
      // missing shard file is reported even when the indices are bad too.
      if (!core::indices_valid(indices, tree->leaf_count())) {
        return proof_err(std::nullopt);
      }
      auto proof = tree->multiproof(*source, indices);
      if (!proof) {
        // Only a read failure carries its cause along; the other kinds give the same general proof
        // error as invalid indices.
        if (proof.error().kind == core::MultiproofError::Kind::Io) {
          return proof_err(std::move(proof.error().io));
        }
        return proof_err(std::nullopt);
      }
      return std::move(*proof);
    } catch (...) {
      return join_err(std::current_exception());
    }
  };
  Task<Result<ShardProof>> proving = runtime::blocking(std::move(prove));
  co_return co_await std::move(proving);
}

}  // namespace velnar::node::storage
