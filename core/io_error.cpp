/*
 * Builds I/O errors from errno values or from kinds that have no OS number, and turns them into
 * text. Both are held as a std::error_code, and the code's category decides how its number is
 * read. display gives the full message with its context, while kind_description gives a short
 * phrase that does not depend on the system's own wording.
 */
#include "core/io_error.hpp"

#include <cerrno>

namespace velnar::core {
namespace {

const char* kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::UnexpectedEof:
      return "unexpected end of file";
    case IoKind::InvalidData:
      return "invalid data";
    case IoKind::WriteZero:
      return "write zero";
    case IoKind::Other:
      return "other error";
  }
  // Reached by numbers that match no enumerator, such as 0, because a category can be asked for
  // the message of any int.
  return "other error";
}

// Lets an IoKind travel in a std::error_code, with kind_text as the source of its messages.
class IoKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velnar.io"; }
  std::string message(int value) const override { return kind_text(static_cast<IoKind>(value)); }
};

// Categories compare by identity. Both standard ones are accepted because from_errno uses the
// generic category, while codes made elsewhere may carry the system one.
bool is_os_error(const std::error_code& code) {
  return code.category() == std::generic_category() || code.category() == std::system_category();
}

// The kind of an OS error number, worded as the node's file errors always are.
const char* errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return "entity not found";
    // Two numbers share one description, so the text cannot be mapped back to a single errno.
    case EACCES:
    case EPERM:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ENOTCONN:
      return "not connected";
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    case EPIPE:
      return "broken pipe";
    case EEXIST:
      return "entity already exists";
    // Where the two names have the same value, a separate case for EWOULDBLOCK would be a
    // duplicate label and would not compile.
    case EAGAIN:  // also EWOULDBLOCK
      return "operation would block";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE:
      return "stale network file handle";
    case EINVAL:
      return "invalid input parameter";
    case ETIMEDOUT:
      return "timed out";
    case ENOSPC:
      return "no storage space";
    case ESPIPE:
      return "seek on unseekable file";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EFBIG:
      return "file too large";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case EDEADLK:
      return "deadlock";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case ENAMETOOLONG:
      return "invalid filename";
    case E2BIG:
      return "argument list too long";
    case EINTR:
      return "operation interrupted";
    case ENOSYS:
      return "unsupported";
    case ENOMEM:
      return "out of memory";
    case EINPROGRESS:
      return "in progress";
    default:
      return "uncategorized error";
  }
}

}  // namespace

const std::error_category& io_kind_category() {
  // One static object serves every caller. Category comparison goes by address, so a second
  // instance would make equal kinds compare unequal.
  static const IoKindCategory category;
  return category;
}

std::string IoError::display() const {
  // The number is added for OS codes alone; for another category it would look like an errno.
  std::string base = is_os_error(code) ? code.message() + " (os error " + std::to_string(code.value()) + ")"
                                       : code.message();
  return context.empty() ? base : context + ": " + base;
}

std::string IoError::kind_description() const {
  if (code.category() == io_kind_category()) {
    return code.message();
  }
  // Other categories must be turned away before errno_kind, which would read their value 2 as
  // ENOENT.
  if (!is_os_error(code)) {
    return "other error";
  }
  return errno_kind(code.value());
}

IoError IoError::from_errno(int err, std::string context) {
  return IoError{std::error_code(err, std::generic_category()), std::move(context)};
}

// IoKind starts at 1, so these codes are never zero, the value that std::error_code treats as no
// error.
IoError IoError::of_kind(IoKind kind, std::string context) {
  return IoError{std::error_code(static_cast<int>(kind), io_kind_category()), std::move(context)};
}

}  // namespace velnar::core
