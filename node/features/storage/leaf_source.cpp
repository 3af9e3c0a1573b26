/*
 * Serves a file as 32-byte leaves by number, with zeros for whatever lies past its end. The length
 * is taken once at opening, and each read uses it to split the request into bytes to fetch and
 * bytes to zero. Reads give their own offset, so they can come in any order. The object owns its
 * descriptor, and a moved-from one holds -1 and closes nothing.
 */
#include "node/features/storage/leaf_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace velnar::node::storage {
namespace {

// Leaf numbers from here on would overflow 32 * number.
constexpr std::uint64_t kLeafLimit = std::uint64_t{1} << 59;

}  // namespace

tl::expected<FileLeafSource, core::IoError> FileLeafSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(core::IoError::from_errno(errno, path.string()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return tl::unexpected(core::IoError::from_errno(err, path.string()));
  }
  return FileLeafSource(fd, static_cast<std::uint64_t>(st.st_size), path.string());
}

FileLeafSource::FileLeafSource(FileLeafSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_), path_(std::move(other.path_)) {}

FileLeafSource& FileLeafSource::operator=(FileLeafSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLeafSource::~FileLeafSource() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

tl::expected<void, core::IoError> FileLeafSource::read_leaves(std::uint64_t start, std::uint64_t count,
                                                              std::vector<std::uint8_t>& out) {
  // At 2^59 leaves the byte count would be 2^64 and wrap to 0.
  if (count >= kLeafLimit) {
    out.clear();
    return tl::unexpected(core::IoError{std::make_error_code(std::errc::invalid_argument), "Too many leaves requested."});
  }
  const std::uint64_t total = count * 32;
  // The buffer is reused between calls: only the part that no read fills is
  // zeroed, so a large batch is not written twice.
  out.resize(total);
  std::uint64_t take = 0;
  // The limit is tested before start is multiplied. With 100 bytes, start 2 and count 3, total is
  // 96 and take is 36, leaving 60 bytes to zero. A start at or past the end reads nothing and
  // succeeds with all zeros.
  if (start < kLeafLimit && start * 32 < length_) {
    take = std::min(total, length_ - start * 32);
  }
  std::uint64_t done = 0;
  while (done < take) {
    const ssize_t n = ::pread(fd_, out.data() + done, take - done, static_cast<off_t>(start * 32 + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno, path_));
    }
    // The file became shorter after opening; this is an error, not padding.
    if (n == 0) {
      return tl::unexpected(core::IoError::of_kind(core::IoKind::UnexpectedEof, path_));
    }
    done += static_cast<std::uint64_t>(n);
  }
  if (take < total) {
    std::memset(out.data() + take, 0, total - take);
  }
  return {};
}

}  // namespace velnar::node::storage
