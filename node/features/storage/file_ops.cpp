/*
 * Wraps blocking system calls so that failures come back as values built from errno and a path or
 * context text; only the destructor of Fd drops a close error.
 */
#include "node/features/storage/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velnar::node::storage::file_ops {

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int Fd::close() {
  // The member becomes -1 before the close, so the destructor cannot close the same number again,
  // even if this close fails.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

IoResult write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& context) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(core::IoError::from_errno(errno, context));
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) {
      return tl::unexpected(core::IoError::of_kind(core::IoKind::WriteZero, context));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which open would reject; it means the current
  // folder.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(core::IoError::from_errno(errno, dir.string()));
  }
  Fd guard(fd);
  if (::fsync(fd) != 0) {
    return tl::unexpected(core::IoError::from_errno(errno, dir.string()));
  }
  return {};
}

IoResult unlink_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(core::IoError::from_errno(errno, path.string()));
  }
  return {};
}

}  // namespace velnar::node::storage::file_ops
