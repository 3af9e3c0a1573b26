// The reader of command requests: one record from a command's JSON argument,
// as an object (members in key order) or an array (fields in declaration
// order), with the messages the interface shows. A RecordReader is a
// short-lived, single-threaded view; the functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_reader.hpp"
#include "node/api/commands/argument.hpp"
#include "node/api/commands/parse.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::api::commands {

// Reads one record; ask for the fields in declaration order:
//
//   RecordReader r(value, "struct R", 2);
//   R out;
//   out.password = r.secret_text("password");
//   out.replace = r.flag("replace");
//   return r.result(std::move(out));
//
// Object form: members that are not fields are skipped; the member sorting
// first whose value fails wins over any missing field, and of the missing
// required fields the first declared is named. Array form: the i-th field is
// the i-th element; too few is "invalid length N, expected struct R with M
// elements" (a flag in the last place may be left out), too many "invalid
// length N, expected fewer elements in array". Any other value is
// "invalid type: ..., expected struct R". Messages carry no position.
class RecordReader {
 public:
  // `hide_values`: a whole argument of the wrong kind is named by its kind
  // alone (for records that carry secrets).
  RecordReader(const core::JsonValue& value, std::string_view name, std::size_t field_count,
               bool hide_values = false);

  // A required field read as T (core's json_read, own overloads included).
  template <typename T>
  T required(std::string_view field) {
    const core::JsonValue* v = take(field, Presence::Required);
    return v == nullptr ? T{} : accept<T>(field, core::read_json<T>(*v));
  }

  // An optional field: absent or null gives none.
  template <typename T>
  std::optional<T> optional(std::string_view field) {
    const core::JsonValue* v = take(field, Presence::Optional);
    if (v == nullptr || v->is_null()) {
      return std::nullopt;
    }
    return std::optional<T>(accept<T>(field, core::read_json<T>(*v)));
  }

  // A boolean defaulting to false when absent (null is refused).
  bool flag(std::string_view field);

  // Text and lists of texts holding secrets: a wrong value is named by its
  // kind alone ("invalid type: string, expected a sequence"), never echoed.
  std::string secret_text(std::string_view field);
  std::optional<std::string> optional_secret_text(std::string_view field);
  std::vector<std::string> secret_words(std::string_view field);
  std::optional<std::vector<std::string>> optional_secret_words(std::string_view field);

  // Records a failure of the caller's own check of `field`'s value.
  void fail(std::string_view field, core::JsonError error);

  // The failure that wins, or success.
  core::JsonResult<void> finish();

  // `record` when every read succeeded, else the failure that wins.
  template <typename T>
  core::JsonResult<T> result(T record) {
    if (auto done = finish(); !done) {
      return tl::unexpected(std::move(done).error());
    }
    return record;
  }

 private:
  enum class Presence { Required, Optional, Flag };

  template <typename T>
  T accept(std::string_view field, core::JsonResult<T> got) {
    if (!got) {
      fail(field, std::move(got).error());
      return T{};
    }
    return std::move(*got);
  }
  // The field's value, or null when absent (absence of a required field,
  // a short array and a repeated member are recorded here).
  const core::JsonValue* take(std::string_view field, Presence presence);

  const core::JsonValue* value_;
  std::string name_;
  std::size_t field_count_;
  std::size_t next_ = 0;  // fields asked for so far
  bool usable_ = false;
  std::optional<core::JsonError> type_error_;
  std::optional<std::pair<std::string, core::JsonError>> member_error_;  // object form: by key
  std::optional<core::JsonError> missing_;                               // object form: first declared
  std::optional<core::JsonError> element_error_;                         // array form: first element
};

// How a value is named when it may be a secret: "null", "boolean",
// "integer", "floating point", "string", "sequence", "map".
std::string kind_word(const core::JsonValue& value);

// A reader failure as Invalid "Invalid request: {message}.".
AppError invalid_request(const core::JsonError& error);

// Reads a record with `read` (core::JsonValue -> core::JsonResult<T>); a
// refused argument text, like a failed read, is invalid_request.
template <typename T, typename Read>
Result<T> read_request(const Argument& args, Read&& read) {
  if (!args.read()) {
    return invalid_request(args.read().error());
  }
  core::JsonResult<T> got = read(*args.read());
  if (!got) {
    return invalid_request(got.error());
  }
  return std::move(*got);
}

}  // namespace velnar::node::api::commands
