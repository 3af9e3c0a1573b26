/*
 * Parses JSON text strictly into JsonValue trees that remember where each value began and ended,
 * and reads typed values out of them with errors that point into the text. parse_json runs a
 * recursive-descent parser that stops at the first fault; depth and repeated keys are checked on
 * the way. The json_read overloads then convert single values, and ObjectReader hands out an
 * object's fields, collecting one error that finish reports. Trees can also be built in code or
 * converted to and from nlohmann::json, and then their values carry no text positions.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace velnar::core {

namespace {

constexpr std::string_view kTooDeep = "recursion limit exceeded";
// Objects with more keys than this check repeats through a hash set.
constexpr std::size_t kLinearKeyCheck = 16;

// to_chars without a precision writes the shortest digits that read back as the same double. A
// whole number such as 5 comes out as "5", so ".0" is added to keep it a float when parsed again;
// infinities and NaN are left as they are.
std::string shortest_double(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) {
    s += ".0";
  }
  return s;
}

// A string quoted and escaped as the "invalid type" texts show it.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The unsigned copy keeps bytes from 0x80 up from turning negative and passing the test for
    // control characters. Those bytes are copied as they stand, so UTF-8 text stays whole.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Splits the code point into groups of six bits, lowest last, behind a lead byte that gives the
// length. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
// The caller must pass neither a surrogate nor a value above 0x10FFFF, as nothing here checks for
// them.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[0] (which is >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which fit
  // in one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) {
      return 0;
    }
    if (c == 0xE0 && b(1) < 0xA0) {
      return 0;  // overlong
    }
    if (c == 0xED && b(1) >= 0xA0) {
      return 0;  // surrogate
    }
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) {
      return 0;
    }
    // A second byte below 0x90 would encode a value under U+10000, which has a shorter form.
    if (c == 0xF0 && b(1) < 0x90) {
      return 0;
    }
    // F4 90 would be U+110000, just past the last code point.
    if (c == 0xF4 && b(1) >= 0x90) {
      return 0;
    }
    return 4;
  }
  // Reached by a continuation byte without a lead, by C0 and C1, and by F5 to FF.
  return 0;
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Classifies and converts a number's text (already checked against the grammar).
bool fill_number(std::string_view t, JsonValue::NumberKind& kind, std::uint64_t& u, std::int64_t& i, double& d) {
  bool negative = !t.empty() && t[0] == '-';
  // The spelling decides the kind, not the value: 1.0 and 1e2 are floats although both are whole.
  bool integer = t.find_first_of(".eE") == std::string_view::npos;
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (integer) {
    // The sign is dropped and the magnitude read as unsigned, because the magnitude of the lowest
    // int64, 2^63, does not fit in an int64.
    std::string_view digits = negative ? t.substr(1) : t;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    bool fits = ec == std::errc() && p == digits.data() + digits.size();
    if (fits && !negative) {
      kind = JsonValue::NumberKind::Unsigned;
      u = n;
      d = static_cast<double>(n);
      return true;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (fits && negative && n <= kMinMagnitude) {
      kind = JsonValue::NumberKind::Signed;
      // 2^63 is handled apart, since it has no positive int64 to negate. -5 takes the other
      // branch, with n = 5.
      i = n == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
      // Negating the double, not the integer, lets "-0" keep its sign as -0.0.
      d = -static_cast<double>(n);
      return true;
    }
    // Too large for both integer types, such as 18446744073709551616 or -9223372036854775809. The
    // code goes on to store the nearest double, and the exact digits survive only in the value's
    // text.
    kind = JsonValue::NumberKind::BigInteger;
  } else {
    kind = JsonValue::NumberKind::Float;
  }
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    std::size_t e = t.find_first_of("eE");
    // from_chars reports both directions with the same error and leaves d unchanged, so the sign
    // of the exponent tells them apart: 1e-400 becomes 0.0, -1e-400 becomes -0.0, and 1e400 is
    // refused.
    if (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-') {
      d = negative ? -0.0 : 0.0;
      return true;
    }
    return false;
  }
  return ec == std::errc() && p == last;
}

}  // namespace

// ---- Parser ----

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  // Accepts exactly one value with optional whitespace around it. Empty or blank text fails inside
  // parse_value as an early end.
  JsonResult<JsonValue> run() {
    skip_ws();
    JsonValue v;
    if (auto r = parse_value(v, 0); !r) {
      return tl::unexpected(std::move(r).error());
    }
    skip_ws();
    if (i_ < s_.size()) {
      return tl::unexpected(JsonError::at("trailing characters", at(i_)));
    }
    return v;
  }

 private:
  using Status = JsonResult<void>;

  // Columns start at 1 and count bytes, so a two-byte character moves the column by two. The index
  // must lie on the current line. That holds because only skip_ws steps over a newline, and a raw
  // newline inside a string is refused.
  JsonPosition at(std::size_t index) const {
    return {line_, static_cast<std::uint32_t>(index - line_start_ + 1)};
  }
  // Points at the last byte of the text, not one past it: "[1," gives column 3. If the last line
  // is empty, the column is 0.
  JsonPosition eof_pos() const { return {line_, static_cast<std::uint32_t>(s_.size() - line_start_)}; }
  tl::unexpected<JsonError> err(std::string_view msg, std::size_t index) const {
    return tl::unexpected(JsonError::at(std::string(msg), at(index)));
  }
  tl::unexpected<JsonError> too_deep(std::size_t index) const {
    JsonError e = JsonError::at(std::string(kTooDeep), at(index));
    // The limit field lets a caller tell this from a syntax error without comparing message texts.
    e.limit = JsonLimit::Depth;
    return tl::unexpected(std::move(e));
  }
  tl::unexpected<JsonError> eof(std::string_view msg) const {
    return tl::unexpected(JsonError::at(std::string(msg), eof_pos()));
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // Only "\n" starts a new line; "\r" is plain whitespace, so "\r\n" counts once.
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // Expects whitespace to be skipped already. The depth is the number of containers around the
  // value, and it grows only on entering an array or object, so scalars at the deepest allowed
  // level still parse.
  Status parse_value(JsonValue& v, int depth) {
    if (i_ >= s_.size()) {
      return eof("EOF while parsing a value");
    }
    // Recorded before the parsers below move i_.
    v.begin_ = at(i_);
    char c = s_[i_];
    switch (c) {
      case 'n': return parse_ident(v, "null", JsonValue::Kind::Null, false);
      case 't': return parse_ident(v, "true", JsonValue::Kind::Bool, true);
      case 'f': return parse_ident(v, "false", JsonValue::Kind::Bool, false);
      case '"':
        v.kind_ = JsonValue::Kind::String;
        return parse_string(v.text_, v.end_);
      case '[': return parse_array(v, depth + 1);
      case '{': return parse_object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          return parse_number(v);
        }
        return err("expected value", i_);
    }
  }

  // Compares letter by letter so that the error points at the first wrong one: "nul" at the end of
  // the text is an early end, while "nux" fails at the x. What follows the word is not looked at
  // here; in "nullx" the x is refused by the code that reads next.
  Status parse_ident(JsonValue& v, std::string_view word, JsonValue::Kind kind, bool b) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) {
        return eof("EOF while parsing a value");
      }
      if (s_[i_ + k] != word[k]) {
        return err("expected ident", i_ + k);
      }
    }
    i_ += word.size();
    v.kind_ = kind;
    v.bool_ = b;
    // End positions are those of the last character of a value, not one past it.
    v.end_ = at(i_ - 1);
    return {};
  }

  // Walks the number by the JSON grammar before converting anything, because from_chars alone
  // would accept forms that JSON forbids, such as 01 or "1.".
  Status parse_number(JsonValue& v) {
    std::size_t start = i_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    // A number broken off by the end of the text, like "1e+", is reported as an early end; a wrong
    // character in its place is an invalid number.
    auto bad = [&]() -> Status {
      if (i_ >= s_.size()) {
        return eof("EOF while parsing a value");
      }
      return err("invalid number", i_);
    };
    if (s_[i_] == '-') {
      ++i_;
    }
    if (!digit(i_)) {
      return bad();
    }
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone, so 01 fails at the 1, while 0.1 and 0e1 go on.
      if (digit(i_)) {
        return err("invalid number", i_);
      }
    } else {
      while (digit(i_)) {
        ++i_;
      }
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit(i_)) {
        return bad();
      }
      while (digit(i_)) {
        ++i_;
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        ++i_;
      }
      if (!digit(i_)) {
        return bad();
      }
      while (digit(i_)) {
        ++i_;
      }
    }
    v.kind_ = JsonValue::Kind::Number;
    // Keeps the exact spelling, which error messages quote and which holds the digits that a
    // double would lose.
    v.text_ = std::string(s_.substr(start, i_ - start));
    v.end_ = at(i_ - 1);
    if (!fill_number(v.text_, v.number_kind_, v.u64_, v.i64_, v.f64_)) {
      return err("number out of range", i_ - 1);
    }
    return {};
  }

  // At the opening quote; leaves i_ after the closing quote.
  Status parse_string(std::string& out, JsonPosition& end) {
    ++i_;
    out.clear();
    while (true) {
      if (i_ >= s_.size()) {
        return eof("EOF while parsing a string");
      }
      // As unsigned, bytes from 0x80 up compare above 0x20 and reach the UTF-8 check instead of
      // looking like control characters.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        end = at(i_);
        ++i_;
        return {};
      }
      // This also refuses a raw newline, which the line count relies on.
      if (c < 0x20) {
        return err("control character (\\u0000-\\u001F) found while parsing a string", i_);
      }
      if (c == '\\') {
        if (auto r = parse_escape(out); !r) {
          return r;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // A multi-byte character is checked and copied as a whole, so the stored text is valid
      // UTF-8.
      std::size_t n = utf8_sequence(s_.substr(i_));
      if (n == 0) {
        return err("invalid unicode code point", i_);
      }
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  // At the backslash.
  Status parse_escape(std::string& out) {
    ++i_;
    if (i_ >= s_.size()) {
      return eof("EOF while parsing a string");
    }
    // Steps past the letter at once, which is why the error for an unknown escape points at i_ -
    // 1.
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return err("invalid escape", i_ - 1);
    }
    // Reads exactly four digits. On a bad one i_ still stands on it, so the error names that
    // character.
    auto hex4 = [&]() -> JsonResult<std::uint32_t> {
      std::uint32_t cp = 0;
      for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) {
          return eof("EOF while parsing a string");
        }
        int h = hex_digit(s_[i_]);
        if (h < 0) {
          return err("invalid escape", i_);
        }
        cp = cp * 16 + static_cast<std::uint32_t>(h);
        ++i_;
      }
      return cp;
    };
    auto first = hex4();
    if (!first) {
      return tl::unexpected(std::move(first).error());
    }
    std::uint32_t cp = *first;
    // A trailing surrogate has no meaning without a leading one before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return err("invalid unicode code point", i_ - 1);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
        if (i_ >= s_.size()) {
          return eof("EOF while parsing a string");
        }
        return err("lone leading surrogate in hex escape", i_);
      }
      i_ += 2;
      auto second = hex4();
      if (!second) {
        return tl::unexpected(std::move(second).error());
      }
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return err("lone leading surrogate in hex escape", i_ - 1);
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  Status parse_array(JsonValue& v, int depth) {
    // Checked before going further down, so hostile or broken nesting ends in an error and the
    // recursion stays bounded. An array at exactly kMaxJsonDepth is still accepted.
    if (depth > kMaxJsonDepth) {
      return too_deep(i_);
    }
    v.kind_ = JsonValue::Kind::Array;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) {
      return eof("EOF while parsing a list");
    }
    if (s_[i_] == ']') {
      // The position is taken from the old index, the bracket itself, and then i_ moves past it.
      v.end_ = at(i_++);
      return {};
    }
    while (true) {
      JsonValue item;
      if (auto r = parse_value(item, depth); !r) {
        return r;
      }
      v.items_.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) {
        return eof("EOF while parsing a list");
      }
      if (s_[i_] == ']') {
        v.end_ = at(i_++);
        return {};
      }
      if (s_[i_] != ',') {
        return err("expected `,` or `]`", i_);
      }
      ++i_;
      skip_ws();
      // Without this check "[1,]" would reach parse_value and fail as a missing value. If the text
      // ends after the comma, parse_value reports the early end.
      if (i_ < s_.size() && s_[i_] == ']') {
        return err("trailing comma", i_);
      }
    }
  }

  Status parse_object(JsonValue& v, int depth) {
    if (depth > kMaxJsonDepth) {
      return too_deep(i_);
    }
    v.kind_ = JsonValue::Kind::Object;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) {
      return eof("EOF while parsing an object");
    }
    if (s_[i_] == '}') {
      v.end_ = at(i_++);
      return {};
    }
    // Stays empty for small objects, which check_repeat searches directly.
    std::unordered_set<std::string> seen;
    while (true) {
      if (i_ >= s_.size()) {
        return eof("EOF while parsing an object");
      }
      if (s_[i_] != '"') {
        return err("key must be a string", i_);
      }
      JsonKey key;
      key.begin = at(i_);
      if (auto r = parse_string(key.text, key.end); !r) {
        return r;
      }
      // Runs before the value is parsed, so a repeated key is reported even when its value is
      // faulty too. It also needs the key not yet to be in keys_, or each key would match itself.
      if (auto r = check_repeat(v, seen, key); !r) {
        return r;
      }
      skip_ws();
      if (i_ >= s_.size()) {
        return eof("EOF while parsing an object");
      }
      if (s_[i_] != ':') {
        return err("expected `:`", i_);
      }
      ++i_;
      skip_ws();
      JsonValue item;
      if (auto r = parse_value(item, depth); !r) {
        return r;
      }
      // Keys and items are added together once the value has parsed, so keys_[i] always belongs to
      // items_[i].
      v.keys_.push_back(std::move(key));
      v.items_.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) {
        return eof("EOF while parsing an object");
      }
      if (s_[i_] == '}') {
        v.end_ = at(i_++);
        return {};
      }
      if (s_[i_] != ',') {
        return err("expected `,` or `}`", i_);
      }
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        return err("trailing comma", i_);
      }
    }
  }

  static Status check_repeat(const JsonValue& v, std::unordered_set<std::string>& seen, const JsonKey& key) {
    bool repeated = false;
    if (v.keys_.size() < kLinearKeyCheck) {
      repeated = std::any_of(v.keys_.begin(), v.keys_.end(), [&](const JsonKey& k) { return k.text == key.text; });
    } else {
      // True only on the first use, since the set is never emptied again.
      if (seen.empty()) {
        for (const JsonKey& k : v.keys_) {
          seen.insert(k.text);
        }
      }
      repeated = !seen.insert(key.text).second;
    }
    if (repeated) {
      JsonError e = JsonError::at("duplicate field `" + key.text + "`", key.end);
      e.limit = JsonLimit::RepeatedKey;
      return tl::unexpected(std::move(e));
    }
    return {};
  }

  // Borrowed text that must stay alive while the parser runs.
  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Index of the first byte of the current line. It changes together with line_, and the column is
  // the distance from it.
  std::size_t line_start_ = 0;
};

JsonResult<JsonValue> parse_json(std::string_view text) { return JsonParser(text).run(); }

// ---- JsonError / JsonValue ----

std::string JsonError::display() const {
  if (line == 0) {
    return message;
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// Fills the double and the text as well, as the parser does, so that every accessor works on a
// built value. Above 2^53 the double may be rounded.
JsonValue JsonValue::number_u64(std::uint64_t n) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.number_kind_ = NumberKind::Unsigned;
  v.u64_ = n;
  v.f64_ = static_cast<double>(n);
  v.text_ = std::to_string(n);
  return v;
}

JsonValue JsonValue::number_i64(std::int64_t n) {
  // Zero and positive numbers become Unsigned, the kind the parser gives them, so readers see one
  // form whichever way a value was made.
  if (n >= 0) {
    return number_u64(static_cast<std::uint64_t>(n));
  }
  JsonValue v;
  v.kind_ = Kind::Number;
  v.number_kind_ = NumberKind::Signed;
  v.i64_ = n;
  v.f64_ = static_cast<double>(n);
  v.text_ = std::to_string(n);
  return v;
}

// The kind is Float even for a whole number, so 5 gets the text "5.0" and the integer readers
// refuse it.
JsonValue JsonValue::number_f64(double d) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.number_kind_ = NumberKind::Float;
  v.f64_ = d;
  v.text_ = shortest_double(d);
  return v;
}

// Runs the full parser, so the number must follow the JSON grammar; "+1" and "abc" give no value,
// while surrounding whitespace is dropped. A number too large for 64 bits keeps its digits this
// way.
std::optional<JsonValue> JsonValue::number_text(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_number()) {
    return std::nullopt;
  }
  return std::move(*v);
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

// Takes the pairs apart into the parallel key and item lists, in the order given. Repeated keys
// are not looked for here, which is why ObjectReader checks for them itself.
JsonValue JsonValue::object(std::vector<std::pair<std::string, JsonValue>> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.keys_.reserve(members.size());
  v.items_.reserve(members.size());
  for (auto& [k, item] : members) {
    v.keys_.push_back(JsonKey{std::move(k), {}, {}});
    v.items_.push_back(std::move(item));
  }
  return v;
}

// Returns the first match, or null for a missing key and for a value that is not an object. The
// pointer leads into this value's items and is good only while they are unchanged.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) {
    return nullptr;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].text == key) {
      return &items_[i];
    }
  }
  return nullptr;
}

// Names the value for "invalid type" messages. Numbers appear as they were written, so 1e2 reads
// "floating point `1e2`".
std::string JsonValue::unexpected() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      if (number_kind_ == NumberKind::Float) {
        return "floating point `" + text_ + "`";
      }
      return "integer `" + text_ + "`";
    case Kind::String: return "string " + debug_quote(text_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

namespace {

JsonResult<JsonValue> convert(const nlohmann::json& value, int depth) {
  using T = nlohmann::json::value_t;
  const bool nested = value.type() == T::array || value.type() == T::object || value.type() == T::binary;
  // Counts nesting as the parser does, so a tree refused here would be refused as text too. The
  // error carries no position, because there is no text to point into.
  if (nested && depth + 1 > kMaxJsonDepth) {
    JsonError e{std::string(kTooDeep)};
    e.limit = JsonLimit::Depth;
    return tl::unexpected(std::move(e));
  }
  switch (value.type()) {
    case T::null:
    case T::discarded: return JsonValue::null();
    case T::boolean: return JsonValue::boolean(value.get<bool>());
    case T::number_unsigned: return JsonValue::number_u64(value.get<std::uint64_t>());
    case T::number_integer: return JsonValue::number_i64(value.get<std::int64_t>());
    case T::number_float: return JsonValue::number_f64(value.get<double>());
    case T::string: return JsonValue::string(value.get<std::string>());
    case T::array: {
      std::vector<JsonValue> items;
      items.reserve(value.size());
      for (const auto& item : value) {
        auto converted = convert(item, depth + 1);
        if (!converted) {
          return converted;
        }
        items.push_back(std::move(*converted));
      }
      return JsonValue::array(std::move(items));
    }
    case T::object: {
      std::vector<std::pair<std::string, JsonValue>> members;
      members.reserve(value.size());
      // With nlohmann's default object type, members come in key order, not in the order they were
      // inserted.
      for (const auto& [k, item] : value.items()) {
        auto converted = convert(item, depth + 1);
        if (!converted) {
          return converted;
        }
        members.emplace_back(k, std::move(*converted));
      }
      return JsonValue::object(std::move(members));
    }
    // JSON has no byte strings, so binary data becomes an array of numbers from 0 to 255; its
    // subtype is dropped.
    case T::binary: {
      std::vector<JsonValue> items;
      for (std::uint8_t b : value.get_binary()) {
        items.push_back(JsonValue::number_u64(b));
      }
      return JsonValue::array(std::move(items));
    }
  }
  return JsonValue::null();
}

}  // namespace

JsonResult<JsonValue> from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

// Recurses without a depth check of its own. Parsed trees are bounded by kMaxJsonDepth, but one
// assembled in code is only as shallow as its builder made it.
nlohmann::json to_nlohmann(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return nullptr;
    case JsonValue::Kind::Bool: return value.as_bool();
    case JsonValue::Kind::Number:
      switch (value.number_kind()) {
        case JsonValue::NumberKind::Unsigned: return value.as_u64();
        case JsonValue::NumberKind::Signed: return value.as_i64();
        // Takes floats and integers beyond 64 bits; the latter become the nearest double and lose
        // their exact digits.
        default: return value.as_f64();
      }
    case JsonValue::Kind::String: return value.text();
    case JsonValue::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(value.size());
      for (const JsonValue& item : value.items()) {
        out.push_back(to_nlohmann(item));
      }
      return out;
    }
    case JsonValue::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (std::size_t i = 0; i < value.size(); ++i) {
        // emplace does not replace an existing key, so the first of several equal keys wins, as in
        // find.
        members.emplace(value.keys()[i].text, to_nlohmann(value.items()[i]));
      }
      return out;
    }
  }
  return nullptr;
}

// Uses the parser above, not nlohmann's, so the same limits, key check and error positions apply.
JsonResult<nlohmann::json> parse_json_nlohmann(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    return tl::unexpected(std::move(parsed).error());
  }
  return to_nlohmann(*parsed);
}

// ---- Messages ----

JsonError invalid_type(const JsonValue& value, std::string_view expected) {
  // Points at the last character of the value, the place where a reader going through the text
  // would know its type.
  return JsonError::at("invalid type: " + value.unexpected() + ", expected " + std::string(expected), value.end());
}

JsonError invalid_value(const JsonValue& value, std::string_view what, std::string_view expected) {
  return JsonError::at("invalid value: " + std::string(what) + ", expected " + std::string(expected), value.end());
}

// Gives "`a`", "`a` or `b`" or "one of `a`, `b`, `c`" for one, two or three names. An empty list
// gives an empty string, so the two callers below word that case themselves.
std::string one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) {
    return {};
  }
  if (names.size() == 1) {
    return quoted(names[0]);
  }
  if (names.size() == 2) {
    return quoted(names[0]) + " or " + quoted(names[1]);
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  out += variants.empty() ? "there are no variants" : "expected " + one_of(variants);
  return out;
}

std::string unknown_field(std::string_view got, std::span<const std::string_view> fields) {
  std::string out = "unknown field `" + std::string(got) + "`, ";
  out += fields.empty() ? "there are no fields" : "expected " + one_of(fields);
  return out;
}

// ---- Scalars ----

namespace {

// A float is a wrong type even if it is whole, while an integer that does not fit is a wrong
// value: read as u8, 1.0 gives "invalid type" and 300 gives "invalid value: integer `300`,
// expected u8".
template <typename Int>
JsonResult<Int> read_unsigned(const JsonValue& v, std::string_view name) {
  if (!v.is_number()) {
    return tl::unexpected(invalid_type(v, name));
  }
  switch (v.number_kind()) {
    case JsonValue::NumberKind::Float: return tl::unexpected(invalid_type(v, name));
    case JsonValue::NumberKind::Unsigned:
      // The range is checked before the cast, which would otherwise wrap 300 to 44. Too large a
      // value falls through to the error shared with negative and oversized integers.
      if (v.as_u64() <= std::numeric_limits<Int>::max()) {
        return static_cast<Int>(v.as_u64());
      }
      [[fallthrough]];
    default: return tl::unexpected(invalid_value(v, "integer `" + v.text() + "`", name));
  }
}

template <typename Int>
JsonResult<Int> read_signed(const JsonValue& v, std::string_view name) {
  if (!v.is_number() || v.number_kind() == JsonValue::NumberKind::Float) {
    return tl::unexpected(invalid_type(v, name));
  }
  if (v.number_kind() == JsonValue::NumberKind::Unsigned &&
      v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    return static_cast<Int>(v.as_u64());
  }
  // Signed values are never positive here, because the parser and number_i64 file positive ones as
  // Unsigned, so the lower bound is enough.
  if (v.number_kind() == JsonValue::NumberKind::Signed && v.as_i64() >= std::numeric_limits<Int>::min()) {
    return static_cast<Int>(v.as_i64());
  }
  return tl::unexpected(invalid_value(v, "integer `" + v.text() + "`", name));
}

}  // namespace

// The tag argument picks the overload, since C++ cannot choose one by return type alone.
JsonResult<bool> json_read(const JsonValue& v, JsonTag<bool>) {
  if (!v.is_bool()) {
    return tl::unexpected(invalid_type(v, "a boolean"));
  }
  return v.as_bool();
}

JsonResult<std::uint8_t> json_read(const JsonValue& v, JsonTag<std::uint8_t>) {
  return read_unsigned<std::uint8_t>(v, "u8");
}
JsonResult<std::uint16_t> json_read(const JsonValue& v, JsonTag<std::uint16_t>) {
  return read_unsigned<std::uint16_t>(v, "u16");
}
JsonResult<std::uint32_t> json_read(const JsonValue& v, JsonTag<std::uint32_t>) {
  return read_unsigned<std::uint32_t>(v, "u32");
}
JsonResult<std::uint64_t> json_read(const JsonValue& v, JsonTag<std::uint64_t>) {
  return read_unsigned<std::uint64_t>(v, "u64");
}
JsonResult<std::int32_t> json_read(const JsonValue& v, JsonTag<std::int32_t>) {
  return read_signed<std::int32_t>(v, "i32");
}
JsonResult<std::int64_t> json_read(const JsonValue& v, JsonTag<std::int64_t>) {
  return read_signed<std::int64_t>(v, "i64");
}

// Accepts integers as well as floats. Large integers give the nearest double.
JsonResult<double> json_read(const JsonValue& v, JsonTag<double>) {
  if (!v.is_number()) {
    return tl::unexpected(invalid_type(v, "f64"));
  }
  return v.as_f64();
}

JsonResult<std::string> json_read(const JsonValue& v, JsonTag<std::string>) {
  if (!v.is_string()) {
    return tl::unexpected(invalid_type(v, "a string"));
  }
  return v.text();
}

// Copies the whole subtree, so the result does not depend on the tree it came from.
JsonResult<JsonValue> json_read(const JsonValue& v, JsonTag<JsonValue>) { return v; }

// Returns the index of the name in variants, so the caller's list must be in the order of its own
// values. Both "name" and {"name": null} are accepted; an object with no members or several is an
// invalid type.
JsonResult<std::size_t> read_unit_variant(const JsonValue& v, std::span<const std::string_view> variants,
                                          std::string_view expected) {
  auto index_of = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) {
        return i;
      }
    }
    return std::nullopt;
  };
  if (v.is_string()) {
    if (auto i = index_of(v.text())) {
      return *i;
    }
    return tl::unexpected(JsonError::at(unknown_variant(v.text(), variants), v.end()));
  }
  if (v.is_object() && v.size() == 1) {
    const JsonKey& key = v.keys()[0];
    auto i = index_of(key.text);
    if (!i) {
      return tl::unexpected(JsonError::at(unknown_variant(key.text, variants), key.end));
    }
    // The name is checked first, so an unknown variant is reported as such whatever its value is.
    if (!v.items()[0].is_null()) {
      return tl::unexpected(invalid_type(v.items()[0], "unit variant"));
    }
    return *i;
  }
  return tl::unexpected(invalid_type(v, expected));
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const JsonValue& value, std::string_view expected, std::size_t field_count,
                           Options options)
    : value_(&value), expected_(expected), field_count_(field_count), options_(options) {
  // The reader keeps a pointer to the value, which must therefore outlive it. For an object, used_
  // holds one flag per member so that finish can find those nobody asked for.
  if (value.is_object()) {
    usable_ = true;
    used_.assign(value.size(), false);
  } else if (value.is_array() && options.allow_array) {
    usable_ = true;
    array_ = true;
  } else {
    // The fault is stored and not returned. Lookups on an unusable reader give null, and finish
    // reports the error.
    fail(invalid_type(value, expected_));
  }
  names_.reserve(field_count);
}

const JsonValue* ObjectReader::field(std::string_view name) { return lookup(name, false); }

const JsonValue* ObjectReader::required_value(std::string_view name) { return lookup(name, true); }

const JsonValue* ObjectReader::lookup(std::string_view name, bool required) {
  // Recorded even if the field turns out to be absent, because finish lists these names as the
  // expected ones.
  names_.emplace_back(name);
  if (!usable_) {
    return nullptr;
  }
  if (array_) {
    // In an array, fields go by position and the name is ignored, so callers must ask for them in
    // the order of the elements. With [1, 2] and three required fields, the third call fails with
    // "invalid length 2".
    if (next_item_ < value_->size()) {
      return &value_->items()[next_item_++];
    }
    if (required) {
      fail(JsonError::at("invalid length " + std::to_string(value_->size()) + ", expected " + expected_ + " with " +
                             std::to_string(field_count_) + " elements",
                         value_->end()));
    }
    return nullptr;
  }
  auto keys = value_->keys();
  const JsonValue* found = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].text != name) {
      continue;
    }
    used_[i] = true;
    // The scan goes on after the first match to catch a second one, which a tree built in code can
    // contain.
    if (found == nullptr) {
      found = &value_->items()[i];
    } else {
      fail(JsonError::at("duplicate field `" + std::string(name) + "`", keys[i].end));
      break;
    }
  }
  if (found == nullptr && required) {
    // A missing field has no place of its own, so the error points at the end of the object, where
    // its absence is certain.
    fail(JsonError::at("missing field `" + std::string(name) + "`", value_->end()));
  }
  return found;
}

// Keeps one error. If a missing field is noted at column 20 and a wrong type then turns up at
// column 8, the second replaces the first. An error without a position neither replaces another
// nor gives way, because the two cannot be ordered.
void ObjectReader::fail(JsonError error) {
  if (!error_) {
    error_ = std::move(error);
    return;
  }
  // Keep the fault that comes first in the text, as a streaming reader would.
  if (error.position().known() && error_->position().known() && error.position() < error_->position()) {
    error_ = std::move(error);
  }
}

// Must be called after every field has been asked for: a member not looked up by then counts as
// unknown, and an array element not taken counts as too many.
JsonResult<void> ObjectReader::finish() {
  if (usable_ && !array_ && options_.deny_unknown) {
    for (std::size_t i = 0; i < used_.size(); ++i) {
      if (!used_[i]) {
        std::vector<std::string_view> names(names_.begin(), names_.end());
        const JsonKey& key = value_->keys()[i];
        fail(JsonError::at(unknown_field(key.text, names), key.end));
        // One is enough, since members stand in text order and fail would keep the earliest
        // anyway.
        break;
      }
    }
  }
  if (usable_ && array_ && next_item_ < value_->size()) {
    // Points at the start of the first element left over, not at the end of the array.
    fail(JsonError::at("invalid length " + std::to_string(value_->size()) + ", expected " + expected_ + " with " +
                           std::to_string(field_count_) + " elements",
                       value_->items()[next_item_].begin()));
  }
  if (error_) {
    return tl::unexpected(*error_);
  }
  return {};
}

}  // namespace velnar::core
