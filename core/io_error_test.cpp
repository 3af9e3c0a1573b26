/*
 * Checks the texts and the equality of IoError for OS numbers, for IoKind codes and for a code
 * from an unrelated category. Errors are built through the two factory functions, or directly
 * where a category they don't use is needed.
 */
#include "core/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

namespace velnar::core {
namespace {

TEST(IoError, KindDescriptions) {
  struct Case {
    IoError error;
    std::string want;
  };
  // EIO and ENODATA stand for numbers without an entry of their own. The system_category row must
  // read like its generic twin, and the future_errc row shows that a foreign code is not looked up
  // as an errno.
  const std::vector<Case> cases = {
      {IoError::from_errno(ENOENT), "entity not found"},
      {IoError::from_errno(EACCES), "permission denied"},
      {IoError::from_errno(EPERM), "permission denied"},
      {IoError::from_errno(EEXIST), "entity already exists"},
      {IoError::from_errno(ENOSPC), "no storage space"},
      {IoError::from_errno(EROFS), "read-only filesystem or storage medium"},
      {IoError::from_errno(EISDIR), "is a directory"},
      {IoError::from_errno(ENAMETOOLONG), "invalid filename"},
      {IoError::from_errno(EXDEV), "cross-device link or rename"},
      {IoError::from_errno(EWOULDBLOCK), "operation would block"},
      {IoError::from_errno(EIO), "uncategorized error"},
      {IoError::from_errno(ENODATA), "uncategorized error"},
      {IoError{std::error_code(ENOENT, std::system_category()), {}}, "entity not found"},
      {IoError::of_kind(IoKind::UnexpectedEof), "unexpected end of file"},
      {IoError::of_kind(IoKind::InvalidData), "invalid data"},
      {IoError::of_kind(IoKind::Other), "other error"},
      {IoError{std::make_error_code(std::future_errc::broken_promise), {}}, "other error"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its full message.
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.error.kind_description(), c.want);
  }
}

// The OS texts come from the C library, so their expected wording and numbers are those of the
// platform.
TEST(IoError, Display) {
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES, "/data/a.shard").display(), "/data/a.shard: Permission denied (os error 13)");
  EXPECT_EQ(IoError::of_kind(IoKind::UnexpectedEof).display(), "unexpected end of file");
  EXPECT_EQ(IoError::of_kind(IoKind::UnexpectedEof, "tree").display(), "tree: unexpected end of file");
  EXPECT_EQ(IoError::of_kind(IoKind::WriteZero), IoError::of_kind(IoKind::WriteZero));
  // WriteZero has the value 3, so both codes hold the same number and differ only in category.
  EXPECT_NE(IoError::of_kind(IoKind::WriteZero), IoError::from_errno(static_cast<int>(IoKind::WriteZero)));
}

}  // namespace
}  // namespace velnar::core
