#include "node/features/download/rebuild.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "node/features/upload/service.hpp"

namespace velnar::node::download {

namespace {

// Decryption and restoration spread over at most this many threads.
constexpr std::uint64_t kMaxDecryptThreads = 4;
// How much the threads decrypting ahead of the checks step back: they run
// while the fetches do, on the same cores, and the fetches set the pace.
constexpr int kEarlyNice = 10;

// An owned file descriptor, with the lock its writers take in turn.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), writing_(std::move(other.writing_)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(writing_, other.writing_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // The file's writes, one thread at a time: threads writing one file at once
  // spin on its inode's lock in the kernel, which takes the CPU the others
  // need; waiting here, they sleep.
  std::mutex& writing() const { return *writing_; }

 private:
  int fd_;
  std::unique_ptr<std::mutex> writing_ = std::make_unique<std::mutex>();
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

AppError io_error(const std::filesystem::path& path, int err = errno) {
  return AppError::io(core::IoError::from_errno(err, path.string()));
}

Result<Fd> open_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    return io_error(path);
  }
  return Fd(fd);
}

// Reads exactly buf.size() bytes at `offset`.
Result<void> read_at(const Fd& fd, std::span<std::uint8_t> buf, std::uint64_t offset,
                     const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return io_error(path);
    }
    if (n == 0) {
      return io_error(path, EIO);  // the shard file is shorter than verified
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all_at(const Fd& fd, core::ByteView data, std::uint64_t offset, const std::filesystem::path& path) {
  std::lock_guard lock(fd.writing());
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return io_error(path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Runs `work` on `threads` threads, the calling one among them, and joins them.
template <typename Work>
void run_on_threads(std::size_t threads, Work& work) {
  std::vector<std::jthread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    workers.emplace_back(std::ref(work));
  }
  work();
}

// The data shard files one reader has opened, each asked of the board when
// first needed: the verified ones, or with `early` those the early pass read (a
// shard's file as fetched, verified or not). A data shard that did not come is
// restored range by range from the shards the board kept, each read's bytes
// decoded where they are needed: every 64-byte position of the code stands on
// its own. One per thread.
class DataFiles {
 public:
  explicit DataFiles(ShardBoard& board, bool early = false)
      : board_(board), early_(early), fds_(board.k()), paths_(board.k()), missing_(board.k(), false) {}

  // Reads buf.size() bytes at `offset` of the data shards laid one after another.
  Result<void> read(std::span<std::uint8_t> buf, std::uint64_t offset) {
    const std::uint64_t shard_len = board_.shard_len();
    while (!buf.empty()) {
      const std::size_t file = static_cast<std::size_t>(offset / shard_len);
      const std::uint64_t within = offset % shard_len;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), shard_len - within));
      if (file >= fds_.size()) {
        return AppError::storage(std::string(kShorterThanHeader));
      }
      if (fds_[file].get() < 0 && !missing_[file]) {
        VELNAR_TRY_ASSIGN(std::optional<std::filesystem::path> path, file_of(static_cast<std::uint32_t>(file)));
        if (path) {
          VELNAR_TRY_ASSIGN(fds_[file], open_file(*path, O_RDONLY));
          paths_[file] = std::move(*path);
        } else {
          missing_[file] = true;
        }
      }
      if (missing_[file]) {
        VELNAR_TRY(restore(static_cast<std::uint32_t>(file), buf.first(want), within));
      } else {
        VELNAR_TRY(read_at(fds_[file], buf.first(want), within, paths_[file]));
      }
      buf = buf.subspan(want);
      offset += want;
    }
    return {};
  }

 private:
  Result<std::optional<std::filesystem::path>> file_of(std::uint32_t index) {
    if (!early_) {
      return board_.data_shard(index);
    }
    std::optional<std::filesystem::path> path = board_.early_file(index);
    if (!path) {
      return io_error(std::to_string(index) + ".shard", ENOENT);
    }
    return std::optional<std::filesystem::path>(std::move(path));
  }

  // The bytes of missing data shard `index` at `within`, decoded from the same
  // 64-byte aligned ranges of the kept shards (shard lengths are whole blocks),
  // at most kRestorePiece at a time so a thread holds little.
  Result<void> restore(std::uint32_t index, std::span<std::uint8_t> out, std::uint64_t within) {
    while (!out.empty()) {
      const std::size_t n = std::min<std::size_t>(out.size(), kRestorePiece);
      VELNAR_TRY(restore_piece(index, out.first(n), within));
      out = out.subspan(n);
      within += n;
    }
    return {};
  }

  Result<void> restore_piece(std::uint32_t index, std::span<std::uint8_t> out, std::uint64_t within) {
    const std::uint32_t k = board_.k();
    const std::uint64_t shard_len = board_.shard_len();
    if (inputs_.empty()) {
      for (const auto& [slot, path] : board_.kept()) {
        VELNAR_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
        inputs_.push_back(Input{slot, std::move(fd), path, {}});
      }
      if (inputs_.size() < k) {
        return AppError::storage(std::string(kShardsMissing));
      }
      for (std::uint32_t i = 0; i < k; ++i) {
        if (std::none_of(inputs_.begin(), inputs_.end(), [i](const Input& in) { return in.slot == i; })) {
          lost_.push_back(i);
        }
      }
      restored_.resize(lost_.size());
    }
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t from = within / kBlock * kBlock;
    const std::uint64_t to = std::min(shard_len, (within + out.size() + kBlock - 1) / kBlock * kBlock);
    const auto len = static_cast<std::size_t>(to - from);
    std::vector<const std::uint8_t*> originals(k, nullptr);
    std::vector<const std::uint8_t*> recovery(2 * std::size_t{k}, nullptr);
    for (Input& in : inputs_) {
      in.bytes.resize(len);
      VELNAR_TRY(read_at(in.fd, in.bytes, from, in.path));
      if (in.slot < k) {
        originals[in.slot] = in.bytes.data();
      } else if (in.slot - k < recovery.size()) {
        recovery[in.slot - k] = in.bytes.data();
      }
    }
    std::vector<std::uint8_t*> restored(k, nullptr);
    std::size_t mine = 0;
    for (std::size_t m = 0; m < lost_.size(); ++m) {
      restored_[m].resize(len);
      restored[lost_[m]] = restored_[m].data();
      mine = lost_[m] == index ? m : mine;
    }
    if (auto unsupported = codec::rs_unsupported(k, recovery.size(), len)) {
      return AppError::codec(codec::CodecError::erasure(*unsupported));
    }
    if (auto decoded = codec::rs_decode_into(originals, recovery, restored, len); !decoded) {
      return AppError::codec(codec::CodecError::erasure(decoded.error()));
    }
    std::memcpy(out.data(), restored_[mine].data() + (within - from), out.size());
    board_.add_restore_seconds(seconds_since(started));
    return {};
  }

  static constexpr std::uint64_t kBlock = 64;
  static constexpr std::size_t kRestorePiece = 256 * 1024;
  struct Input {
    std::uint32_t slot;
    Fd fd;
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
  };

  ShardBoard& board_;
  const bool early_;
  std::vector<Fd> fds_;
  std::vector<std::filesystem::path> paths_;
  std::vector<bool> missing_;
  // The restoration's kept shards, missing data shards and their buffers.
  std::vector<Input> inputs_;
  std::vector<std::uint32_t> lost_;
  std::vector<std::vector<std::uint8_t>> restored_;
};

// Starts writeback of a range just written, so the sync at the end has little
// left to wait for. Only a hint: the sync reports what failed.
void start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t len) {
  (void)::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

// Where sealed segment `index` lies in the data shards laid end to end.
struct Sealed {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

Sealed sealed_range(std::uint64_t plaintext_len, std::uint64_t index) {
  const codec::SegmentSpan span = *codec::segment_span(plaintext_len, index);
  return Sealed{span.offset, span.offset + span.len + codec::kTagSize};
}

std::size_t decrypt_threads(std::uint64_t segments) {
  return upload::parallelism(static_cast<std::size_t>(std::min<std::uint64_t>(segments, kMaxDecryptThreads)));
}

// Lowers the calling thread's scheduling priority (its nice value; Linux
// keeps one per thread), so work that can wait yields the CPU to the fetches
// feeding it: the network thread and the chunk writes and hashing. Only a hint.
void yield_to_fetches() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kEarlyNice); }

// Decrypts one read segment in place and writes its plaintext at its place in
// `out`, starting its writeback.
Result<void> open_and_write(codec::Decryptor& dec, std::uint64_t index, std::span<std::uint8_t> buf,
                            const Fd& out, const std::filesystem::path& out_path) {
  if (auto r = dec.decrypt_segment_in_place(index, buf); !r) {
    return AppError::codec(r.error());
  }
  const core::ByteView piece(buf.data(), buf.size() - codec::kTagSize);
  const std::uint64_t at = index * codec::kSegmentSize;
  VELNAR_TRY(write_all_at(out, piece, at, out_path));
  start_writeback(out, at, piece.size());
  return {};
}

// Opens the segments `todo` on several threads, each with a decryptor and
// data shard files of its own, and writes every piece at its place in `out`.
// A segment with `recheck` set was opened and written early from bytes not
// all verified: it stands, and is counted in the answer, when the bytes the
// early pass read (the fetched files only grow, their written bytes never
// change) are those of the verified and restored shards. As decrypt_stream
// but not in order: the error of the first failing segment stands, and what
// later segments wrote is the caller's to remove with the file.
Result<std::uint64_t> decrypt_segments(const codec::FileKey& key, const codec::HeaderBytes& head,
                                       std::uint64_t plaintext_len, ShardBoard& board, const Fd& out,
                                       const std::filesystem::path& out_path, const std::vector<std::uint64_t>& todo,
                                       const std::vector<char>& recheck) {
  std::atomic<std::uint64_t> vouched{0};
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, AppError>> first_error;
  auto fail = [&](std::uint64_t index, AppError error) {
    std::lock_guard lock(mutex);
    if (!first_error || index < first_error->first) {
      first_error.emplace(index, std::move(error));
    }
  };
  auto failed_before = [&](std::uint64_t index) {
    std::lock_guard lock(mutex);
    return first_error && first_error->first < index;
  };
  auto work = [&] {
    try {
      codec::CodecResult<codec::Decryptor> dec = codec::Decryptor::create(key, head);
      if (!dec) {
        return fail(0, AppError::codec(dec.error()));
      }
      DataFiles files(board);
      DataFiles early_files(board, true);
      std::vector<std::uint8_t> buf;
      std::vector<std::uint8_t> early;
      for (std::size_t t = next.fetch_add(1); t < todo.size() && !failed_before(todo[t]); t = next.fetch_add(1)) {
        const std::uint64_t i = todo[t];
        const Sealed sealed = sealed_range(plaintext_len, i);
        buf.resize(static_cast<std::size_t>(sealed.end - sealed.begin));
        if (auto r = files.read(buf, sealed.begin); !r) {
          return fail(i, r.error());
        }
        if (recheck[t] != 0) {
          early.resize(buf.size());
          if (early_files.read(early, sealed.begin) && early == buf) {
            vouched.fetch_add(1);
            continue;
          }
        }
        if (auto r = open_and_write(*dec, i, buf, out, out_path); !r) {
          return fail(i, r.error());
        }
      }
    } catch (const std::exception& e) {
      fail(0, AppError::storage(e.what()));
    }
  };
  run_on_threads(decrypt_threads(todo.size()), work);
  if (first_error) {
    return std::move(first_error->second);
  }
  return vouched.load();
}

// Visits the data shards a sealed range touches, each with the length of its
// prefix the range needs, while `visit` answers true.
template <typename Visit>
bool each_touched(const Sealed& sealed, std::uint64_t shard_len, Visit visit) {
  for (std::uint64_t s = sealed.begin / shard_len; s * shard_len < sealed.end; ++s) {
    if (!visit(static_cast<std::size_t>(s), std::min(sealed.end, (s + 1) * shard_len) - s * shard_len)) {
      return false;
    }
  }
  return true;
}

// The stream header from data shard 0 as soon as its first bytes are
// written, checked or not; none when that shard fails or the board closes
// first, or its file cannot be read.
std::optional<codec::HeaderBytes> early_header(ShardBoard& board) {
  for (;;) {
    const ShardBoard::View view = board.view();
    const ShardBoard::Early& first = view.shards.front();
    if (view.closed || first.failed) {
      return std::nullopt;
    }
    if (first.readable >= codec::kHeaderSize) {
      std::optional<std::filesystem::path> path = board.early_file(0);
      if (!path) {
        return std::nullopt;
      }
      Result<Fd> fd = open_file(*path, O_RDONLY);
      codec::HeaderBytes head{};
      if (!fd || !read_at(*fd, head, 0, *path)) {
        return std::nullopt;
      }
      return head;
    }
    board.wait_change(view.version);
  }
}

// Decrypts, on several threads, every segment whose bytes the board already
// has, checked or not, until each was tried or the board closes: the data
// shard with the most bytes ready ahead of its next segment goes first, so no
// thread waits on one shard while others have work. done[i] is set for each
// segment that opened and was written. Nothing here fails the rebuild: a
// segment that does not read or open is left to the last pass, which also
// judges whether the shards read were verified.
void decrypt_early(const codec::FileKey& key, const codec::HeaderBytes& head, std::uint64_t plaintext_len,
                   ShardBoard& board, const Fd& out, const std::filesystem::path& out_path, std::vector<char>& done) {
  const std::uint32_t k = board.k();
  const std::uint64_t shard_len = board.shard_len();
  const std::uint64_t count = codec::segment_count(plaintext_len);
  // The segments starting in data shard s are [next[s], end[s]); next[s] is the first not yet taken.
  std::vector<std::uint64_t> next(k, 0);
  std::vector<std::uint64_t> end(k, 0);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t s = static_cast<std::size_t>(sealed_range(plaintext_len, i).begin / shard_len);
    if (end[s] == 0) {
      next[s] = i;
    }
    end[s] = i + 1;
  }
  auto ready = [&](std::uint64_t i, const ShardBoard::View& view) {
    return each_touched(sealed_range(plaintext_len, i), shard_len, [&](std::size_t s, std::uint64_t need) {
      return !view.shards[s].failed && view.shards[s].readable >= need;
    });
  };
  std::mutex mutex;  // guards next
  // The next segment to open, taken; none when none is ready.
  auto take = [&](const ShardBoard::View& view) -> std::optional<std::uint64_t> {
    std::optional<std::size_t> best;
    std::uint64_t best_ahead = 0;
    for (std::size_t s = 0; s < k; ++s) {
      if (next[s] >= end[s] || !ready(next[s], view)) {
        continue;
      }
      const std::uint64_t ahead = s * shard_len + view.shards[s].readable - sealed_range(plaintext_len, next[s]).begin;
      if (!best || ahead > best_ahead) {
        best = s;
        best_ahead = ahead;
      }
    }
    if (!best) {
      return std::nullopt;
    }
    return next[*best]++;
  };
  auto all_taken = [&] {
    for (std::size_t s = 0; s < k; ++s) {
      if (next[s] < end[s]) {
        return false;
      }
    }
    return true;
  };
  auto work = [&] {
    try {
      yield_to_fetches();
      codec::CodecResult<codec::Decryptor> dec = codec::Decryptor::create(key, head);
      if (!dec) {
        return;
      }
      std::vector<Fd> fds(k);
      std::vector<std::filesystem::path> paths(k);
      std::vector<std::uint8_t> buf;
      for (;;) {
        const ShardBoard::View view = board.view();
        if (view.closed) {
          return;  // the last pass takes what is left
        }
        std::optional<std::uint64_t> i;
        {
          std::lock_guard lock(mutex);
          if (all_taken()) {
            return;
          }
          i = take(view);
        }
        if (!i) {
          board.wait_change(view.version);
          continue;
        }
        const Sealed sealed = sealed_range(plaintext_len, *i);
        buf.resize(static_cast<std::size_t>(sealed.end - sealed.begin));
        const bool read = each_touched(sealed, shard_len, [&](std::size_t s, std::uint64_t need) {
          if (fds[s].get() < 0) {
            std::optional<std::filesystem::path> path = board.early_file(static_cast<std::uint32_t>(s));
            Result<Fd> fd = path ? open_file(*path, O_RDONLY) : Result<Fd>(io_error(out_path, ENOENT));
            if (!fd) {
              return false;
            }
            fds[s] = std::move(*fd);
            paths[s] = std::move(*path);
          }
          const std::uint64_t from = std::max(sealed.begin, s * shard_len);
          const std::span<std::uint8_t> piece =
              std::span<std::uint8_t>(buf).subspan(static_cast<std::size_t>(from - sealed.begin),
                                                   static_cast<std::size_t>(need - (from - s * shard_len)));
          return read_at(fds[s], piece, from - s * shard_len, paths[s]).has_value();
        });
        // Bytes that do not open may be a shard that will fail its check:
        // the last pass decides.
        if (read && open_and_write(*dec, *i, buf, out, out_path)) {
          done[static_cast<std::size_t>(*i)] = 1;
        }
      }
    } catch (const std::exception&) {
      // What was not done is done in the last pass.
    }
  };
  // Threads of their own, each stepping back; the calling thread goes on
  // with the last pass at its own priority.
  std::vector<std::jthread> workers;
  for (std::size_t t = 0; t < decrypt_threads(count); ++t) {
    workers.emplace_back(std::ref(work));
  }
}

}  // namespace

ShardBoard::ShardBoard(std::uint32_t k, std::uint64_t shard_len) : k_(k), shard_len_(shard_len) {}

void ShardBoard::begin(std::uint32_t index, std::filesystem::path path) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || index >= k_ || begun_.contains(index)) {
      return;
    }
    begun_.emplace(index, Begun{.path = std::move(path)});
    ++version_;
  }
  changed_.notify_all();
}

void ShardBoard::progress(std::uint32_t index, std::uint64_t len) {
  {
    std::lock_guard lock(mutex_);
    auto it = begun_.find(index);
    if (closed_ || it == begun_.end() || it->second.failed || len <= it->second.written) {
      return;
    }
    it->second.written = len;
    ++version_;
  }
  changed_.notify_all();
}

void ShardBoard::fail(std::uint32_t index) {
  {
    std::lock_guard lock(mutex_);
    auto it = begun_.find(index);
    if (closed_ || it == begun_.end() || shards_.contains(index)) {
      return;
    }
    it->second.failed = true;
    ++version_;
  }
  changed_.notify_all();
}

void ShardBoard::add(std::uint32_t index, std::filesystem::path path) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    shards_.emplace(index, std::move(path));
    ++version_;
  }
  changed_.notify_all();
}

void ShardBoard::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++version_;
  }
  changed_.notify_all();
}

ShardBoard::View ShardBoard::view() const {
  std::lock_guard lock(mutex_);
  View out;
  out.shards.resize(k_);
  for (std::uint32_t i = 0; i < k_; ++i) {
    Early& e = out.shards[i];
    if (shards_.contains(i)) {
      e.readable = shard_len_;
      e.verified = true;
    } else if (auto it = begun_.find(i); it != begun_.end()) {
      e.failed = it->second.failed;
      e.readable = e.failed ? 0 : std::min(it->second.written, shard_len_);
    }
  }
  out.closed = closed_;
  out.version = version_;
  return out;
}

void ShardBoard::wait_change(std::uint64_t version) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return version_ != version; });
}

std::optional<std::filesystem::path> ShardBoard::early_file(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  if (auto it = shards_.find(index); it != shards_.end()) {
    return it->second;
  }
  if (auto it = begun_.find(index); it != begun_.end()) {
    return it->second.path;
  }
  return std::nullopt;
}

Result<std::optional<std::filesystem::path>> ShardBoard::data_shard(std::uint32_t index) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || shards_.contains(index); });
  if (auto it = shards_.find(index); it != shards_.end()) {
    return std::optional<std::filesystem::path>(it->second);
  }
  if (shards_.size() < k_) {
    return AppError::storage(std::string(kShardsMissing));
  }
  return std::optional<std::filesystem::path>();
}

std::map<std::uint32_t, std::filesystem::path> ShardBoard::kept() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_; });
  return shards_;
}

void ShardBoard::add_restore_seconds(double seconds) {
  std::lock_guard lock(mutex_);
  restore_s_ += seconds;
}

double ShardBoard::restore_seconds() const {
  std::lock_guard lock(mutex_);
  return restore_s_;
}

Result<Rebuilt> rebuild(ShardBoard& board, const core::Bytes32& file_key, const std::filesystem::path& out_path,
                        const std::function<void()>& shards_read) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint32_t k = board.k();
  const std::uint64_t shard_len = board.shard_len();
  if (k == 0 || shard_len == 0) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  const std::uint64_t data_len = std::uint64_t{k} * shard_len;
  if (data_len < codec::kHeaderSize) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  VELNAR_TRY_ASSIGN(Fd out, open_file(out_path, O_WRONLY | O_CREAT | O_EXCL));
  codec::FileKey key{};
  std::copy(file_key.begin(), file_key.end(), key.begin());
  struct Wipe {
    codec::FileKey& key;
    ~Wipe() { key.fill(0); }
  } wipe{key};

  // While the shards arrive: what their bytes open, under a header that may
  // itself turn out unchecked.
  const std::optional<codec::HeaderBytes> early_head = early_header(board);
  std::vector<char> done;
  if (early_head) {
    auto header = codec::Header::decode(*early_head);
    if (header && codec::ciphertext_len(header->plaintext_len) <= data_len) {
      done.assign(static_cast<std::size_t>(codec::segment_count(header->plaintext_len)), 0);
      decrypt_early(key, *early_head, header->plaintext_len, board, out, out_path, done);
    }
  }
  ShardBoard::View view = board.view();
  while (!view.closed) {
    board.wait_change(view.version);
    view = board.view();
  }
  Rebuilt made;
  made.wait_s = seconds_since(started);
  const auto last_pass = std::chrono::steady_clock::now();

  // The last pass, from the verified and restored shards only. The header tells
  // how much of the data is the stream.
  codec::HeaderBytes header_bytes{};
  {
    DataFiles files(board);
    VELNAR_TRY(files.read(header_bytes, 0));
  }
  auto header = codec::Header::decode(header_bytes);
  if (!header) {
    return AppError::codec(header.error());
  }
  const std::uint64_t stream_len = codec::ciphertext_len(header->plaintext_len);
  if (stream_len > data_len) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  const std::uint64_t count = codec::segment_count(header->plaintext_len);
  // Early work stands only under the same header, and only where every
  // shard it read was verified or, checked again below, its bytes are those
  // of the verified and restored shards.
  const bool same_header = early_head && *early_head == header_bytes && done.size() == count;
  made.bytes = header->plaintext_len;
  std::vector<std::uint64_t> todo;
  std::vector<char> recheck;
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool early = same_header && done[static_cast<std::size_t>(i)] != 0;
    const bool kept = early && each_touched(sealed_range(header->plaintext_len, i), shard_len,
                                            [&](std::size_t s, std::uint64_t) { return view.shards[s].verified; });
    if (kept) {
      ++made.early;
    } else {
      todo.push_back(i);
      recheck.push_back(early ? 1 : 0);
    }
  }
  if (!todo.empty()) {
    VELNAR_TRY_ASSIGN(const std::uint64_t vouched, decrypt_segments(key, header_bytes, header->plaintext_len, board,
                                                                     out, out_path, todo, recheck));
    made.early += vouched;
  }
  for (const char d : done) {
    made.discarded += d != 0 ? 1 : 0;
  }
  made.discarded -= made.early;
  made.last_pass_s = seconds_since(last_pass);
  made.restore_s = board.restore_seconds();
  // The shards go back while the file syncs: dropping their pages and
  // writing the file's back both take a while, and neither waits on the other.
  const auto syncing = std::chrono::steady_clock::now();
  std::optional<std::jthread> releasing;
  if (shards_read) {
    try {
      releasing.emplace([&shards_read, &made, syncing] {
        shards_read();
        made.release_s = seconds_since(syncing);
      });
    } catch (const std::system_error&) {
      shards_read();
      made.release_s = seconds_since(syncing);
    }
  }
  // An unchecked header may have made the file longer than it is.
  const bool synced = ::ftruncate(out.get(), static_cast<off_t>(header->plaintext_len)) == 0 && ::fsync(out.get()) == 0;
  const int err = errno;
  made.sync_s = seconds_since(syncing);
  releasing.reset();
  if (!synced) {
    return io_error(out_path, err);
  }
  return made;
}

Result<Rebuilt> rebuild(const RebuildInput& in) {
  ShardBoard board(in.k, in.shard_len);
  for (const auto& [index, path] : in.shards) {
    board.add(index, path);
  }
  board.close();
  return rebuild(board, in.key, in.out);
}

}  // namespace velnar::node::download
