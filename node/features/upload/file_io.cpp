/*
 * Wraps POSIX descriptors and calls so that callers get either a finished result or a
 * core::IoError. Files are opened through open_file, which returns an owning Fd, while the read
 * and write loops take the bare descriptor and leave its ownership alone. Those loops carry on
 * after short transfers and EINTR, so a caller sees only completion, the end of the file or an
 * error. BufferedWriter sits on write_all and owns its Fd, but destroying it does not flush, so a
 * flush must come last.
 */
#include "node/features/upload/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velnar::node::upload::internal {
namespace {

core::IoError os_error(const std::filesystem::path& path) { return core::IoError::from_errno(errno, path.string()); }

Stamp stamp_from(const struct stat& st) {
  Stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

// The self-check matters: without it reset would close the descriptor that is about to be kept.
// Otherwise the old one is closed first and other is left at -1, so that two objects do not own
// one number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    // With -1 stored, a repeated call or the destructor after it does nothing; closing the same
    // number twice could hit a file opened since.
    fd_ = -1;
  }
}

IoResult<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return tl::unexpected(os_error(path));
  }
  return Fd(fd);
}

IoResult<Fd> create_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link in the last component an error rather than a file to truncate. O_RDWR
  // lets the data be read back through the same descriptor.
  auto fd = open_file(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd) {
    // An existing file keeps its mode through O_TRUNC; the staging files hold
    // the user's data, so they are the owner's alone whatever was there.
    if (::fchmod(fd->get(), 0600) != 0) {
      return tl::unexpected(os_error(path));
    }
  }
  return fd;
}

IoResult<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno));
    }
    if (n == 0) {
      return tl::unexpected(core::IoError::of_kind(core::IoKind::UnexpectedEof));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno));
    }
    if (n == 0) {
      return tl::unexpected(core::IoError::of_kind(core::IoKind::WriteZero));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno));
    }
    if (n == 0) {
      return tl::unexpected(core::IoError::of_kind(core::IoKind::WriteZero));
    }
    // Span and offset advance together: if 60 of 100 bytes at 4096 go out, the next call writes 40
    // at 4156.
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<Stamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return tl::unexpected(core::IoError::from_errno(errno));
  }
  return stamp_from(st);
}

IoResult<Stamp> stamp_at(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    return tl::unexpected(os_error(path));
  }
  return stamp_from(st);
}

IoResult<void> BufferedWriter::write(std::span<const std::uint8_t> data) {
  // 8000 buffered bytes plus 300 make 8300, over 8192, so the buffer goes out first and the 300
  // then start a new one. Flushing before a direct write keeps the bytes in call order.
  if (buf_.size() + data.size() <= kCapacity) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  if (auto r = flush(); !r) {
    return r;
  }
  if (data.size() >= kCapacity) {
    return write_all(fd_.get(), data);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

IoResult<void> BufferedWriter::flush() {
  if (buf_.empty()) {
    return {};
  }
  auto r = write_all(fd_.get(), buf_);
  // Cleared on failure too, since write_all may have written part of it and a second flush would
  // repeat those bytes.
  buf_.clear();
  return r;
}

IoResult<void> create_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    // EEXIST also comes back when a file has this name, so the stat after the loop checks that the
    // end result is a folder, through links if need be.
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) {
      continue;
    }
    return tl::unexpected(os_error(at));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(os_error(path));
  }
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(core::IoError::from_errno(ENOTDIR, path.string()));
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t len) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

IoResult<void> sync_dir(const std::filesystem::path& path) {
  auto fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    return tl::unexpected(fd.error());
  }
  if (::fsync(fd->get()) != 0) {
    return tl::unexpected(os_error(path));
  }
  return {};
}

}  // namespace velnar::node::upload::internal
