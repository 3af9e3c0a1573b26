// Argument: a command's one JSON argument as its request reader sees it, a
// value (null when the caller gave none) or the strict reader's refusal of the
// caller's text, which a command that reads a record answers with. A plain
// value, moved into the command; safe to read from any one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"

namespace velnar::node::api::commands {

class Argument {
 public:
  // No argument: null.
  Argument() = default;
  Argument(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Argument(core::JsonValue value) : read_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A value built in code (tools, tests): converted, nesting limited as text is.
  Argument(const nlohmann::json& value);  // NOLINT(google-explicit-constructor)

  // The caller's text, read strictly. Empty, blank or unreadable text (not
  // JSON; a NUL byte is no end of text) is no argument; JSON refused for a
  // repeated key or nesting deeper than core::kMaxJsonDepth is kept as that
  // refusal (core::JsonLimit), never taken in part.
  static Argument from_text(std::string_view text);
  // A refusal of the caller's text (from_text's, or a caller's own reading).
  static Argument refused(core::JsonError error);

  // The caller gave no argument (or JSON null); false for a refused text.
  bool is_null() const { return read_ && read_->is_null(); }
  // The value, or the reader's refusal.
  const core::JsonResult<core::JsonValue>& read() const { return read_; }

 private:
  core::JsonResult<core::JsonValue> read_;
};

}  // namespace velnar::node::api::commands
