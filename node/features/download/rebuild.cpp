#include "node/features/download/rebuild.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "node/features/upload/service.hpp"

namespace velnar::node::download {

namespace {

// Decryption spreads over at most this many threads.
constexpr std::uint64_t kMaxDecryptThreads = 4;

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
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

 private:
  int fd_;
};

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

Result<void> write_all(const Fd& fd, core::ByteView data, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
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

// Restores every missing data shard of `shards` (k of them, data or recovery)
// into work_dir / "restored-{i}.shard", one stripe of every shard in memory at a
// time. Answers the data shard files in index order.
Result<std::vector<std::filesystem::path>> data_files(std::uint32_t k, std::uint64_t shard_len,
                                                      const std::map<std::uint32_t, std::filesystem::path>& shards,
                                                      const std::filesystem::path& work_dir) {
  std::vector<std::filesystem::path> out(k);
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < k; ++i) {
    auto it = shards.find(i);
    if (it != shards.end()) {
      out[i] = it->second;
    } else {
      missing.push_back(i);
      out[i] = work_dir / ("restored-" + std::to_string(i) + ".shard");
    }
  }
  if (missing.empty()) {
    return out;
  }
  if (shards.size() < k) {
    return AppError::storage(std::string(kShardsMissing));
  }
  const std::size_t recovery_count = 2 * std::size_t{k};
  if (auto unsupported = codec::rs_unsupported(k, recovery_count, static_cast<std::size_t>(shard_len))) {
    return AppError::codec(codec::CodecError::erasure(*unsupported));
  }
  struct Input {
    std::uint32_t index;
    Fd fd;
    std::filesystem::path path;
    std::vector<std::uint8_t> buf;
  };
  std::vector<Input> inputs;
  for (const auto& [index, path] : shards) {
    VELNAR_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY));
    inputs.push_back(Input{index, std::move(fd), path, {}});
  }
  std::vector<Fd> restored_fds;
  std::vector<std::vector<std::uint8_t>> restored_bufs(missing.size());
  for (std::uint32_t i : missing) {
    VELNAR_TRY_ASSIGN(Fd fd, open_file(out[i], O_WRONLY | O_CREAT | O_EXCL));
    restored_fds.push_back(std::move(fd));
  }
  for (std::uint64_t offset = 0; offset < shard_len; offset += kStripeBytes) {
    const std::size_t len = static_cast<std::size_t>(std::min(kStripeBytes, shard_len - offset));
    std::vector<const std::uint8_t*> originals(k, nullptr);
    std::vector<const std::uint8_t*> recovery(recovery_count, nullptr);
    for (Input& input : inputs) {
      input.buf.resize(len);
      VELNAR_TRY(read_at(input.fd, input.buf, offset, input.path));
      if (input.index < k) {
        originals[input.index] = input.buf.data();
      } else {
        recovery[input.index - k] = input.buf.data();
      }
    }
    std::vector<std::uint8_t*> restored(k, nullptr);
    for (std::size_t m = 0; m < missing.size(); ++m) {
      restored_bufs[m].resize(len);
      restored[missing[m]] = restored_bufs[m].data();
    }
    if (auto decoded = codec::rs_decode_into(originals, recovery, restored, len); !decoded) {
      return AppError::codec(codec::CodecError::erasure(decoded.error()));
    }
    for (std::size_t m = 0; m < missing.size(); ++m) {
      VELNAR_TRY(write_all(restored_fds[m], restored_bufs[m], out[missing[m]]));
    }
  }
  return out;
}

// The data shard files one reader has opened, each asked of the board when
// first needed. One per thread.
class DataFiles {
 public:
  explicit DataFiles(ShardBoard& board) : board_(board), fds_(board.k()), paths_(board.k()) {}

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
      if (fds_[file].get() < 0) {
        VELNAR_TRY_ASSIGN(std::filesystem::path path, board_.data_shard(static_cast<std::uint32_t>(file)));
        VELNAR_TRY_ASSIGN(fds_[file], open_file(path, O_RDONLY));
        paths_[file] = std::move(path);
      }
      VELNAR_TRY(read_at(fds_[file], buf.first(want), within, paths_[file]));
      buf = buf.subspan(want);
      offset += want;
    }
    return {};
  }

 private:
  ShardBoard& board_;
  std::vector<Fd> fds_;
  std::vector<std::filesystem::path> paths_;
};

Result<void> write_all_at(const Fd& fd, core::ByteView data, std::uint64_t offset, const std::filesystem::path& path) {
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

// Starts writeback of a range just written, so the sync at the end has little
// left to wait for. Only a hint: the sync reports what failed.
void start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t len) {
  (void)::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

// Opens the stream's segments on several threads, each with a decryptor and
// data shard files of its own, and writes every piece at its place in `out`;
// segments are taken in order, so the threads wait on the board together. As
// decrypt_stream but not in order: the error of the first failing segment
// stands, and what later segments wrote is the caller's to remove with the file.
Result<void> decrypt_segments(const codec::FileKey& key, const codec::HeaderBytes& head, std::uint64_t plaintext_len,
                              ShardBoard& board, const Fd& out, const std::filesystem::path& out_path) {
  const std::uint64_t count = codec::segment_count(plaintext_len);
  std::atomic<std::uint64_t> next{0};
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
      std::vector<std::uint8_t> buf;
      for (std::uint64_t i = next.fetch_add(1); i < count && !failed_before(i); i = next.fetch_add(1)) {
        const codec::SegmentSpan span = *codec::segment_span(plaintext_len, i);
        buf.resize(static_cast<std::size_t>(span.len) + codec::kTagSize);
        if (auto r = files.read(buf, span.offset); !r) {
          return fail(i, r.error());
        }
        if (auto r = dec->decrypt_segment_in_place(i, buf); !r) {
          return fail(i, AppError::codec(r.error()));
        }
        const core::ByteView piece(buf.data(), static_cast<std::size_t>(span.len));
        const std::uint64_t at = i * codec::kSegmentSize;
        if (auto r = write_all_at(out, piece, at, out_path); !r) {
          return fail(i, r.error());
        }
        start_writeback(out, at, piece.size());
      }
    } catch (const std::exception& e) {
      fail(0, AppError::storage(e.what()));
    }
  };
  const std::size_t threads =
      upload::parallelism(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxDecryptThreads)));
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back(work);
    }
    work();
  }
  if (first_error) {
    return std::move(first_error->second);
  }
  return {};
}

}  // namespace

ShardBoard::ShardBoard(std::uint32_t k, std::uint64_t shard_len, std::filesystem::path work_dir)
    : k_(k), shard_len_(shard_len), work_dir_(std::move(work_dir)) {}

void ShardBoard::add(std::uint32_t index, std::filesystem::path path) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    shards_.emplace(index, std::move(path));
  }
  changed_.notify_all();
}

void ShardBoard::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

Result<std::filesystem::path> ShardBoard::data_shard(std::uint32_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || shards_.contains(index); });
  if (auto it = shards_.find(index); it != shards_.end()) {
    return it->second;
  }
  if (!restored_ && !restoring_) {
    // The shards no longer change once closed; the restoration reads them unlocked.
    restoring_ = true;
    lock.unlock();
    Result<std::vector<std::filesystem::path>> made = AppError::storage(std::string(kShardsMissing));
    try {
      made = data_files(k_, shard_len_, shards_, work_dir_);
    } catch (const std::exception& e) {
      made = AppError::storage(e.what());
    }
    lock.lock();
    restored_.emplace(std::move(made));
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return restored_.has_value(); });
  if (!*restored_) {
    return restored_->error();
  }
  return (**restored_).at(index);
}

Result<std::uint64_t> rebuild(ShardBoard& board, const core::Bytes32& file_key, const std::filesystem::path& out_path) {
  const std::uint32_t k = board.k();
  const std::uint64_t shard_len = board.shard_len();
  if (k == 0 || shard_len == 0) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  const std::uint64_t data_len = std::uint64_t{k} * shard_len;
  if (data_len < codec::kHeaderSize) {
    return AppError::storage(std::string(kShorterThanHeader));
  }
  // The header tells how much of the data is the stream.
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
  VELNAR_TRY_ASSIGN(Fd out, open_file(out_path, O_WRONLY | O_CREAT | O_EXCL));
  codec::FileKey key{};
  std::copy(file_key.begin(), file_key.end(), key.begin());
  Result<void> written = decrypt_segments(key, header_bytes, header->plaintext_len, board, out, out_path);
  key.fill(0);
  VELNAR_TRY(written);
  if (::fsync(out.get()) != 0) {
    return io_error(out_path);
  }
  return header->plaintext_len;
}

Result<std::uint64_t> rebuild(const RebuildInput& in) {
  ShardBoard board(in.k, in.shard_len, in.work_dir);
  for (const auto& [index, path] : in.shards) {
    board.add(index, path);
  }
  board.close();
  return rebuild(board, in.key, in.out);
}

}  // namespace velnar::node::download
