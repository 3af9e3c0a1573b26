// Small POSIX file helpers of the preparation: an owned descriptor, an
// 8192-byte buffered writer, a file's identity stamp, and owner-only folder
// creation. Each object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "core/io_error.hpp"

namespace velnar::node::upload::internal {

template <typename T>
using IoResult = tl::expected<T, core::IoError>;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; the error names the path.
IoResult<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
// A new or truncated owner-only (0600) file for writing and reading back.
IoResult<Fd> create_file(const std::filesystem::path& path);

// Reads exactly buf.size() bytes at `offset`; UnexpectedEof when the file ends first.
IoResult<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);
// Reads up to buf.size() bytes from the current position; fewer only at the end.
IoResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf);
IoResult<void> write_all(int fd, std::span<const std::uint8_t> data);
// Writes all of `data` at `offset`, leaving the file position alone, so that
// several threads may write disjoint ranges of one file.
IoResult<void> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// What says a file is still the one that was opened: device, inode, length,
// and modification and change times.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool same_file(const Stamp& o) const { return dev == o.dev && ino == o.ino; }
  bool same_content(const Stamp& o) const {
    return same_file(o) && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};
IoResult<Stamp> stamp_of(int fd);
// stat(2) of a path, following links unless `follow` is false.
IoResult<Stamp> stamp_at(const std::filesystem::path& path, bool follow);

// Buffers small writes in 8192 bytes; a write at least that long goes
// straight to the file after the buffer. The caller flushes before closing.
class BufferedWriter {
 public:
  static constexpr std::size_t kCapacity = 8192;
  explicit BufferedWriter(Fd fd) : fd_(std::move(fd)) { buf_.reserve(kCapacity); }

  IoResult<void> write(std::span<const std::uint8_t> data);
  IoResult<void> flush();
  int fd() const { return fd_.get(); }
  Fd& file() { return fd_; }

 private:
  Fd fd_;
  std::vector<std::uint8_t> buf_;
};

// Creates the folder and its missing parents as owner-only (0700) folders;
// folders that exist are left as they are.
IoResult<void> create_private_dirs(const std::filesystem::path& path);

// Starts writing back the dirty pages of [offset, offset + len) without
// waiting, so that a later fsync finds less to do. Only a hint: errors show
// at the fsync.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t len);

// fsync(2) of a folder, so renames and new names in it survive a crash.
IoResult<void> sync_dir(const std::filesystem::path& path);

}  // namespace velnar::node::upload::internal
