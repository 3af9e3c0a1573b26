#include "core/io_error.hpp"

#include <cerrno>

namespace velnar::core {

std::string IoError::display() const {
  std::string base = code.message() + " (os error " + std::to_string(code.value()) + ")";
  return context.empty() ? base : context + ": " + base;
}

std::string IoError::kind_description() const {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) {
    return "other error";
  }
  switch (code.value()) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case EINTR:
      return "operation interrupted";
    case EAGAIN:
      return "operation would block";
    case EINVAL:
      return "invalid input parameter";
    case ENOSPC:
      return "no storage space";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case ETIMEDOUT:
      return "timed out";
    case EPIPE:
      return "broken pipe";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EADDRINUSE:
      return "address in use";
    case EFBIG:
      return "file too large";
    case ENAMETOOLONG:
      return "filename too long";
    case EXDEV:
      return "cross-device link or rename";
    case ENOMEM:
      return "out of memory";
    case ENODATA:
      return "unexpected end of file";
    default:
      return "uncategorized error";
  }
}

IoError IoError::from_errno(int err, std::string context) {
  return IoError{std::error_code(err, std::generic_category()), std::move(context)};
}

}  // namespace velnar::core
