// One reader for request records: a record is described once as a list of
// fields (key, member, rule) and read from an object (members in key order)
// or an array (fields in declaration order) with the messages the command
// interface shows. A RecordReader is a short-lived, single-threaded view; the
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"

namespace velnar::core {

// How one field is read.
enum class FieldRule : std::uint8_t {
  Value,   // read_json<M>; required, or, for a std::optional member, absent or null gives none
  Flag,    // a bool: absent gives false, null is refused; may be left out of an array in last place
  Secret,  // a text or list of texts (optional too): a wrong value is named by its kind alone
};

// The record as a whole.
struct RecordRules {
  std::string_view name;  // "struct R": the expected type of a whole argument of the wrong kind
  // A whole argument of the wrong kind is named by its kind alone.
  bool hide_values = false;
  // Array form: an optional field in last place may be left out, as a flag may.
  bool optional_last_may_be_left_out = false;
  // Object form: any repeated key, field or not, fails before anything else.
  // Otherwise a repeated field fails as that field's value would.
  bool refuse_any_repeat = false;
};

// One field of a record: `member` may belong to a base of the record.
template <typename Owner, typename Member>
struct FieldEntry {
  std::string_view key;
  Member Owner::*member;
  FieldRule rule;
};

template <typename Owner, typename Member>
constexpr FieldEntry<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member, FieldRule::Value};
}
template <typename Owner>
constexpr FieldEntry<Owner, bool> flag(std::string_view key, bool Owner::*member) {
  return {key, member, FieldRule::Flag};
}
template <typename Owner, typename Member>
constexpr FieldEntry<Owner, Member> secret(std::string_view key, Member Owner::*member) {
  return {key, member, FieldRule::Secret};
}

// How a value is named when it may be a secret: "null", "boolean",
// "integer", "floating point", "string", "sequence", "map".
std::string kind_word(const JsonValue& value);

// Secret reads: a wrong value or item is "invalid type: {kind}, expected a
// string" (or "a sequence"), never echoed.
JsonResult<std::string> read_secret(const JsonValue& v, JsonTag<std::string>);
JsonResult<std::vector<std::string>> read_secret(const JsonValue& v, JsonTag<std::vector<std::string>>);

// The first key of `object` that stands twice, in byte order of the keys, as
// "duplicate field `k`" at its second place; success when none repeats.
JsonResult<void> refuse_repeated_keys(const JsonValue& object);

// Reads one record; ask for the fields in declaration order:
//
//   RecordReader r(value, {.name = "struct R"}, 2);
//   r.read(out.password, "password", FieldRule::Secret);
//   r.read(out.replace, "replace", FieldRule::Flag);
//   return r.result(std::move(out));
//
// Object form: members that are not fields are skipped; the member sorting
// first whose value fails wins over any missing field, and of the missing
// required fields the first declared is named. Array form: the i-th field is
// the i-th element, and the first element that fails wins; too few is
// "invalid length N, expected struct R with M elements" (a flag in last place
// may be left out), too many "invalid length N, expected fewer elements in
// array". Any other value is "invalid type: ..., expected struct R".
// Messages carry no position. The value must outlive the reader.
class RecordReader {
 public:
  RecordReader(const JsonValue& value, const RecordRules& rules, std::size_t field_count);

  // Reads the next field into `into` (left as it is when absent or failed).
  template <typename T>
  void read(T& into, std::string_view key, FieldRule rule = FieldRule::Value) {
    if constexpr (IsOptional<T>::value) {
      const JsonValue* v = take(key, Presence::Optional);
      if (v == nullptr || v->is_null()) {
        into.reset();
        return;
      }
      typename T::value_type inner{};
      if (decode(*v, inner, key, rule)) {
        into = std::move(inner);
      }
    } else {
      const JsonValue* v = take(key, rule == FieldRule::Flag ? Presence::Flag : Presence::Required);
      if (v != nullptr) {
        decode(*v, into, key, rule);
      }
    }
  }

  // Records a failure of the caller's own check of `key`'s value.
  void fail(std::string_view key, JsonError error);

  // The failure that wins, or success.
  JsonResult<void> finish();

  // `record` when every read succeeded, else the failure that wins.
  template <typename T>
  JsonResult<T> result(T record) {
    if (auto done = finish(); !done) {
      return tl::unexpected(std::move(done).error());
    }
    return record;
  }

 private:
  enum class Presence : std::uint8_t { Required, Optional, Flag };

  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  template <typename T>
  bool decode(const JsonValue& v, T& into, std::string_view key, FieldRule rule) {
    JsonResult<T> got = [&] {
      if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
        if (rule == FieldRule::Secret) {
          return read_secret(v, JsonTag<T>{});
        }
      }
      return read_json<T>(v);
    }();
    if (!got) {
      fail(key, std::move(got).error());
      return false;
    }
    into = std::move(*got);
    return true;
  }

  // The field's value, or null when absent (absence of a required field, a
  // short array and a repeated member are recorded here).
  const JsonValue* take(std::string_view key, Presence presence);

  const JsonValue* value_;
  std::string name_;
  std::size_t field_count_;
  bool optional_last_may_be_left_out_;
  std::size_t next_ = 0;  // fields asked for so far
  bool usable_ = false;
  std::optional<JsonError> type_error_;                              // whole value, or a repeated key
  std::optional<std::pair<std::string, JsonError>> member_error_;    // object form: by key
  std::optional<JsonError> missing_;                                 // object form: first declared
  std::optional<JsonError> element_error_;                           // array form: first element
};

// Reads a Record described by its fields, given in declaration order:
//
//   return read_record<R>(v, {.name = "struct R", .hide_values = true},
//                         secret("password", &R::password), flag("replace", &R::replace));
template <typename Record, typename... Fields>
JsonResult<Record> read_record(const JsonValue& v, const RecordRules& rules, const Fields&... fields) {
  RecordReader r(v, rules, sizeof...(Fields));
  Record out;
  (r.read(out.*fields.member, fields.key, fields.rule), ...);
  return r.result(std::move(out));
}

}  // namespace velnar::core
