// Strict JSON reader: parses text into a position-annotated tree (JsonValue)
// and reads typed records from it (read_json<T>, ObjectReader). Duplicate keys
// and trailing text are refused; errors carry "at line L column C".
// JsonValue is a plain value (safe to share read-only between threads); an
// ObjectReader is a short-lived, single-threaded view over one value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace velnar::core {

// 1-based line and byte column of a character in the parsed text; {0, 0} for
// values that were not parsed from text (built or converted).
struct JsonPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
  friend auto operator<=>(const JsonPosition&, const JsonPosition&) = default;
};

// How deep arrays and objects may nest (the outermost counts as 1); every
// reader of outside text refuses deeper nesting.
inline constexpr int kMaxJsonDepth = 128;

// Why a text was refused although it is JSON as such: a key repeated in one
// object, or nesting deeper than kMaxJsonDepth. None for every other fault.
enum class JsonLimit : std::uint8_t { None, RepeatedKey, Depth };

struct JsonError {
  std::string message;  // e.g. "missing field `k`"
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  JsonLimit limit = JsonLimit::None;

  // "{message} at line {line} column {column}", or the bare message when the
  // position is unknown (line 0).
  std::string display() const;
  JsonPosition position() const { return {line, column}; }

  static JsonError at(std::string message, JsonPosition pos) {
    return JsonError{std::move(message), pos.line, pos.column};
  }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <typename T>
using JsonResult = tl::expected<T, JsonError>;

class JsonValue;

// An object member's key with the positions of its opening and closing quote.
struct JsonKey {
  std::string text;
  JsonPosition begin;
  JsonPosition end;
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  // Unsigned: a non-negative integer within u64. Signed: a negative integer
  // within i64 (and "-0"). Float: a fraction or an exponent. BigInteger: an
  // integer outside both ranges (its f64 value is kept).
  enum class NumberKind : std::uint8_t { Unsigned, Signed, Float, BigInteger };

  JsonValue() = default;  // null

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue number_u64(std::uint64_t n);
  static JsonValue number_i64(std::int64_t n);
  static JsonValue number_f64(double d);
  // A number from its JSON text; none when the text is not a JSON number.
  static std::optional<JsonValue> number_text(std::string_view text);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items);
  // Members in the given order; keys are not checked for repeats here
  // (ObjectReader still refuses a repeated field).
  static JsonValue object(std::vector<std::pair<std::string, JsonValue>> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Preconditions: the matching kind.
  bool as_bool() const { return bool_; }
  NumberKind number_kind() const { return number_kind_; }
  std::uint64_t as_u64() const { return u64_; }  // Unsigned
  std::int64_t as_i64() const { return i64_; }    // Signed
  double as_f64() const { return f64_; }          // any number
  // The decoded string of a String; the JSON text of a Number as written.
  const std::string& text() const { return text_; }

  // Array items, or object member values (parallel to keys()).
  std::span<const JsonValue> items() const { return items_; }
  std::span<const JsonKey> keys() const { return keys_; }
  std::size_t size() const { return items_.size(); }
  // First member with this key; null when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  // First and last character of the value in the text.
  JsonPosition begin() const { return begin_; }
  JsonPosition end() const { return end_; }

  // How the value appears in an "invalid type" message: "null",
  // "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map".
  std::string unexpected() const;

 private:
  friend class JsonParser;

  Kind kind_ = Kind::Null;
  NumberKind number_kind_ = NumberKind::Unsigned;
  bool bool_ = false;
  std::uint64_t u64_ = 0;
  std::int64_t i64_ = 0;
  double f64_ = 0;
  JsonPosition begin_;
  JsonPosition end_;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<JsonKey> keys_;
};

// Parses one JSON text (RFC 8259): white space is allowed only around the
// value (a NUL byte is no end of text but a fault), a key repeated in one
// object is "duplicate field `k`", nesting deeper than kMaxJsonDepth is
// "recursion limit exceeded". Errors carry the position of the fault.
JsonResult<JsonValue> parse_json(std::string_view text);

// Converts a built nlohmann value (positions unknown). Object members keep
// the value's own order. Nesting deeper than kMaxJsonDepth is refused as by
// parse_json (the conversion recurses, so it never goes deeper).
JsonResult<JsonValue> from_nlohmann(const nlohmann::json& value);

// The value as nlohmann's tree (object keys sorted, numbers by kind: a
// BigInteger becomes a float, "-0" the integer 0).
nlohmann::json to_nlohmann(const JsonValue& value);

// Outside text for code that works on nlohmann values: parse_json's rules
// (repeated keys, NUL bytes and deep nesting refused), then to_nlohmann.
JsonResult<nlohmann::json> parse_json_nlohmann(std::string_view text);

// ---- Message helpers (the texts every reader uses) ----

// "invalid type: {value.unexpected()}, expected {expected}" at value.end().
JsonError invalid_type(const JsonValue& value, std::string_view expected);
// "invalid value: {what}, expected {expected}" at value.end().
JsonError invalid_value(const JsonValue& value, std::string_view what, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "" for none.
std::string one_of(std::span<const std::string_view> names);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "there are no variants").
std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants);
// "unknown field `x`, expected one of ..." (or "there are no fields").
std::string unknown_field(std::string_view got, std::span<const std::string_view> fields);

// ---- Typed reads ----

template <typename T>
struct JsonTag {};

// Scalars. Integers must be integer numbers within range: a fraction or an
// exponent is "invalid type: floating point `1.5`, expected u16"; a sign or a
// value out of range is "invalid value: integer `70000`, expected u16". f64
// takes any number.
JsonResult<bool> json_read(const JsonValue& v, JsonTag<bool>);
JsonResult<std::uint8_t> json_read(const JsonValue& v, JsonTag<std::uint8_t>);
JsonResult<std::uint16_t> json_read(const JsonValue& v, JsonTag<std::uint16_t>);
JsonResult<std::uint32_t> json_read(const JsonValue& v, JsonTag<std::uint32_t>);
JsonResult<std::uint64_t> json_read(const JsonValue& v, JsonTag<std::uint64_t>);
JsonResult<std::int32_t> json_read(const JsonValue& v, JsonTag<std::int32_t>);
JsonResult<std::int64_t> json_read(const JsonValue& v, JsonTag<std::int64_t>);
JsonResult<double> json_read(const JsonValue& v, JsonTag<double>);
JsonResult<std::string> json_read(const JsonValue& v, JsonTag<std::string>);
// The value itself, unread (for callers that interpret it on their own).
JsonResult<JsonValue> json_read(const JsonValue& v, JsonTag<JsonValue>);
// null gives none; anything else is read as T.
template <typename T>
JsonResult<std::optional<T>> json_read(const JsonValue& v, JsonTag<std::optional<T>>);
// A JSON array, every item read as T.
template <typename T>
JsonResult<std::vector<T>> json_read(const JsonValue& v, JsonTag<std::vector<T>>);

// Reads a T. Own types plug in with an overload
//   JsonResult<MyType> json_read(const core::JsonValue&, core::JsonTag<MyType>);
// declared in MyType's namespace (found by argument-dependent lookup).
template <typename T>
JsonResult<T> read_json(const JsonValue& v) {
  return json_read(v, JsonTag<T>{});
}

// Parses text and reads a T from it; the whole text must be the one value.
template <typename T>
JsonResult<T> read_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    return tl::unexpected(std::move(parsed).error());
  }
  return read_json<T>(*parsed);
}

template <typename T>
JsonResult<std::optional<T>> json_read(const JsonValue& v, JsonTag<std::optional<T>>) {
  if (v.is_null()) {
    return std::optional<T>();
  }
  auto r = read_json<T>(v);
  if (!r) {
    return tl::unexpected(std::move(r).error());
  }
  return std::optional<T>(std::move(*r));
}

template <typename T>
JsonResult<std::vector<T>> json_read(const JsonValue& v, JsonTag<std::vector<T>>) {
  if (!v.is_array()) {
    return tl::unexpected(invalid_type(v, "a sequence"));
  }
  std::vector<T> out;
  out.reserve(v.size());
  for (const JsonValue& item : v.items()) {
    auto r = read_json<T>(item);
    if (!r) {
      return tl::unexpected(std::move(r).error());
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads an enum written as one of its lower-case texts, or as an object whose
// single key is that text and whose value is null. Returns the index into
// `variants`. `expected` names the enum in type errors ("enum ProverMode").
JsonResult<std::size_t> read_unit_variant(const JsonValue& v, std::span<const std::string_view> variants,
                                          std::string_view expected);

// Reads one record. Fields are asked for in declaration order:
//
//   ObjectReader r(value, "struct Layout", 4, {.allow_array = true});
//   Layout l;
//   l.k = r.required<std::uint32_t>("k");
//   l.extra = r.value_or<std::uint64_t>("extra", 0);
//   if (auto done = r.finish(); !done) return tl::unexpected(done.error());
//
// From an object: keys in any order, unknown keys skipped (refused with
// deny_unknown), a repeated field is "duplicate field `k`", an absent required
// field is "missing field `k`". From an array (allow_array): the i-th field
// asked for is the i-th item; fields missing at the end take their defaults,
// a required one gives "invalid length N, expected struct X with M elements",
// extra items "invalid length N, expected struct X with M elements" too.
// A value of another kind is "invalid type: ..., expected struct X".
//
// A failed read returns T{} and is remembered; finish() returns the error
// that comes first in the text (the first asked for when positions are
// unknown). The value must outlive the reader.
class ObjectReader {
 public:
  struct Options {
    bool allow_array = false;
    bool deny_unknown = false;
  };

  ObjectReader(const JsonValue& value, std::string_view expected, std::size_t field_count, Options options);
  ObjectReader(const JsonValue& value, std::string_view expected, std::size_t field_count)
      : ObjectReader(value, expected, field_count, Options{}) {}

  // True when reading from an array.
  bool is_array() const { return array_; }
  bool ok() const { return !error_.has_value(); }

  // The raw value of a field, marked read; null when absent. Repeats and
  // missing-ness are handled as for the typed calls (a required absent field
  // is reported by required_value).
  const JsonValue* field(std::string_view name);
  const JsonValue* required_value(std::string_view name);

  template <typename T>
  T required(std::string_view name) {
    const JsonValue* v = required_value(name);
    return v == nullptr ? T{} : accept(read_json<T>(*v));
  }

  // Absent gives none; present (null included) is read as T.
  template <typename T>
  std::optional<T> optional(std::string_view name) {
    const JsonValue* v = field(name);
    if (v == nullptr) {
      return std::nullopt;
    }
    return take_optional(read_json<T>(*v));
  }

  // Absent or null gives none.
  template <typename T>
  std::optional<T> nullable(std::string_view name) {
    const JsonValue* v = field(name);
    if (v == nullptr || v->is_null()) {
      return std::nullopt;
    }
    return take_optional(read_json<T>(*v));
  }

  // Absent gives `fallback`; present (null included) is read as T.
  template <typename T>
  T value_or(std::string_view name, T fallback) {
    const JsonValue* v = field(name);
    if (v == nullptr) {
      return fallback;
    }
    return accept(read_json<T>(*v));
  }

  // Records an error of the caller's own (kept if it comes first).
  void fail(JsonError error);

  // The value of a read done by the caller (e.g. of a raw field()), or T{}
  // with the error recorded.
  template <typename T>
  T accept(JsonResult<T> r) {
    if (!r) {
      fail(std::move(r).error());
      return T{};
    }
    return std::move(*r);
  }

  // The first error, or (after the checks for unknown keys and extra array
  // items) success.
  JsonResult<void> finish();

 private:
  template <typename T>
  std::optional<T> take_optional(JsonResult<T> r) {
    if (!r) {
      fail(std::move(r).error());
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }
  // Finds the field, marks it read, records a repeat (and, when required, absence).
  const JsonValue* lookup(std::string_view name, bool required);

  const JsonValue* value_;
  std::string expected_;
  std::size_t field_count_;
  Options options_;
  bool array_ = false;
  bool usable_ = false;  // the value is an object (or an allowed array)
  std::size_t next_item_ = 0;
  std::vector<bool> used_;
  std::vector<std::string> names_;
  std::optional<JsonError> error_;
};

}  // namespace velnar::core
