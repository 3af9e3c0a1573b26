/*
 * Builds the text of one log event in a single string, without time stamp or trailing newline.
 * format_event pads the level name, passes target, message and field names through append_escaped,
 * and sends each field value to the writer for its variant type. Text values are first scanned by
 * needs_quotes, which uses the same decoder and escape test as append_escaped, so the two must
 * change together.
 */
#include "node/shared/telemetry/log.hpp"

#include <charconv>
#include <cstdio>
#include <type_traits>

namespace velnar::node::telemetry {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when invalid.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  // Reads the first byte unchecked, so `s` must not be empty; both callers loop only while an
  // index is inside the text.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length. The bytes C0 AF decode to 0x2F,
    // below 0x80, so the overlong form is refused after the loop.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six low bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Characters that could end a line, move the cursor or reorder what a reader sees.
bool must_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_code_point_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<std::size_t>(n));
}

// Appends `text` with the dangerous characters escaped; inside quotes '"' and '\' too.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text.substr(i), cp);
    if (len == 0) {
      // Only one byte is consumed after a failed decode, so a valid character right behind it is
      // still recognised. C0 AF therefore becomes two escapes, \xc0\xaf.
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    if (must_escape(cp)) {
      append_code_point_escape(out, cp);
    } else if (quoted && (cp == '"' || cp == '\\')) {
      // Without this backslash a quote inside the value would look like its closing quote.
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
}

bool needs_quotes(std::string_view text) {
  if (text.empty()) {
    return true;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b <= 0x20 || b == 0x7F || b >= 0x80 || b == '"' || b == '=' || b == '\\') {
      // Non-ASCII text is quoted only when some of it will be escaped.
      if (b >= 0x80) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(text.substr(i), cp);
        if (len != 0 && !must_escape(cp)) {
          // The loop's own ++i covers the last byte. Landing on a continuation byte instead would
          // fail to decode and force quotes on harmless text such as "Tiếng_Việt".
          i += len - 1;
          continue;
        }
      }
      return true;
    }
  }
  return false;
}

void append_text_value(std::string& out, std::string_view text) {
  if (needs_quotes(text)) {
    out += '"';
    append_escaped(out, text, true);
    out += '"';
  } else {
    // Copied raw because needs_quotes has already found nothing in it to escape.
    out += text;
  }
}

template <typename N>
void append_number(std::string& out, N value) {
  // 32 characters hold any 64-bit integer (at most 20) and the shortest round-trip form of a
  // double (at most 24).
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(32 + target.size() + message.size() + fields.size() * 24);
  const auto name = level_name(level);
  // Pads "WARN" and "INFO" with one space. The comparison keeps the unsigned subtraction from
  // wrapping should a name grow past five characters.
  out.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
  out += name;
  out += ' ';
  append_escaped(out, target, false);
  out += ": ";
  append_escaped(out, message, false);
  for (const Field& f : fields) {
    out += ' ';
    append_escaped(out, f.name(), false);
    out += '=';
    // The branch is chosen at compile time for each alternative. bool needs its own branch ahead
    // of the numbers, because std::to_chars does not accept it.
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
            append_text_value(out, v);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += v ? "true" : "false";
          } else {
            append_number(out, v);
          }
        },
        f.value());
  }
  return out;
}

}  // namespace velnar::node::telemetry
