// An operating-system I/O failure as a value: the error code and what was
// being done. Used by leaf sources and every file operation. Plain value.
#pragma once

#include <string>
#include <system_error>

namespace velnar::core {

struct IoError {
  std::error_code code;
  std::string context;  // e.g. the path or operation; may be empty

  // "No such file or directory (os error 2)", prefixed by the context when set.
  std::string display() const;
  // Short English description of the error's kind: "entity not found",
  // "permission denied", "unexpected end of file", ...
  std::string kind_description() const;

  static IoError from_errno(int err, std::string context = {});
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace velnar::core
