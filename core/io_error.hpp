// An operating-system I/O failure as a value: the error code and what was
// being done. Used by leaf sources and every file operation. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace velnar::core {

// I/O failures that carry no OS error number, such as a file ending early.
enum class IoKind : std::uint8_t { UnexpectedEof = 1, InvalidData, WriteZero, Other };

// The category of IoKind codes; its messages are the kind descriptions.
const std::error_category& io_kind_category();

struct IoError {
  std::error_code code;
  std::string context;  // e.g. the path or operation; may be empty

  // "No such file or directory (os error 2)" for an OS error, the kind's
  // description ("unexpected end of file") for an IoKind code; prefixed by
  // "<context>: " when the context is set.
  std::string display() const;
  // Short English description of the error's kind: "entity not found",
  // "permission denied", "unexpected end of file", ...
  std::string kind_description() const;

  static IoError from_errno(int err, std::string context = {});
  static IoError of_kind(IoKind kind, std::string context = {});
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace velnar::core
