// is_http_url: the parts of the WHATWG basic URL parser that decide whether an
// http(s) URL parses. Path, query and fragment never fail for these schemes,
// so only the scheme, the authority, the host and the port are examined.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/config/config.hpp"

namespace velnar::node::config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  // ORing with 0x20 folds 'A'..'F' onto 'a'..'f', so both cases give 10 to 15. The result means
  // nothing for other characters, so callers test is_hex first.
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Forbidden domain code points (ASCII ones; C0 controls and DEL included).
bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) {
    return true;
  }
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so the range starts at 0xC2 and the
    // check after the loop needs no case for n == 1.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) {
        return false;
      }
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. For example, E0 80 80
    // assembles to 0 with n == 2, which is below 0x800.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged. Decoding is a single pass, so
    // "%2541" becomes "%41", and host_parses then refuses the '%' that is left.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The IPv4 number parser: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero, while a single "0" never gets a prefix stripped and is read as
  // decimal.
  if (s.empty()) {
    return 0;
  }
  std::uint64_t n = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    }
    if (d < 0) {
      return std::nullopt;
    }
    n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap lies far above the largest limit in ipv4_parses (2^32), and holding n there keeps
    // the next multiplication within 64 bits however long the input is.
    if (n > 0xFFFFFFFFFFull) {
      n = 0xFFFFFFFFFFull;  // saturate: already out of any range
    }
  }
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // The result has at least one element, so callers may use back(): "" gives one empty part and
  // "a." gives "a" and "". The parts are views into s and must not outlive its buffer.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4". In "1.." the last part is still
  // empty after the pop, and the host is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Catches digits that ipv4_number refuses, such as "09" (not octal). Such a host must go to
  // ipv4_parses and fail there, not pass as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
    return true;
  }
  return ipv4_number(last).has_value();
}

bool ipv4_parses(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return false;
  }
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) {
      return false;
    }
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return false;
    }
  }
  // The last number fills all the bytes the earlier ones leave: with three parts the limit is 1 <<
  // 16, so "1.2.65535" passes and "1.2.65536" fails. One to four parts keep the shift between 32
  // and 8.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// The IPv6 parser, given the text between the brackets.
bool ipv6_parses(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Value of piece just after the "::", or -1 while none has been seen; a second "::" is refused.
  int compress = -1;
  std::size_t i = 0;
  // Reading past the end gives '\0', which is no hex digit, ':' or '.', so lookahead needs no
  // bounds checks of its own.
  auto at = [&](std::size_t k) -> char { return k < s.size() ? s[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') {
      return false;
    }
    i += 2;
    ++piece;
    compress = piece;
  }
  while (i < s.size()) {
    if (piece == 8) {
      return false;
    }
    // The first colon of an inner "::" was consumed with the group before it, so a colon here is
    // the second one. It takes up a piece itself.
    if (at(i) == ':') {
      if (compress != -1) {
        return false;
      }
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + hex_value(at(i));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) {
        return false;
      }
      // The digits just read as hex are really the first decimal number of a dotted IPv4 tail, so
      // step back and read them again. The tail fills two pieces, hence the limit of 6 below.
      i -= static_cast<std::size_t>(length);
      if (piece > 6) {
        return false;
      }
      int numbers_seen = 0;
      while (i < s.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return false;
          }
        }
        if (!is_digit(at(i))) {
          return false;
        }
        while (is_digit(at(i))) {
          int n = at(i) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) {
            return false;
          }
          ++i;
        }
        // Two decimal numbers share one 16-bit piece: 192 then 168 gives 192 * 256 + 168 = 49320.
        // That is why piece advances only after the second and fourth.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return false;
      }
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon may not end the address: "1:" fails here, while "1::" goes on to the
      // compression branch.
      if (i >= s.size()) {
        return false;
      }
    } else if (i < s.size()) {
      // The group stopped at something other than a colon or the end, such as the fifth digit of
      // "12345".
      return false;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Without "::" exactly eight pieces are needed; with it fewer will do, and the loop has already
  // refused more.
  if (compress == -1 && piece != 8) {
    return false;
  }
  return true;
}

// The host parser for a special scheme.
bool host_parses(std::string_view input) {
  if (input.empty()) {
    return false;
  }
  if (input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return false;
    }
    return ipv6_parses(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the forbidden-character check, so "a%2Fb" is refused for its '/' while
  // "ex%61mple" passes.
  std::string domain = percent_decode(input);
  if (!valid_utf8(domain)) {
    return false;
  }
  // Domain to ASCII: ASCII is lower-cased; non-ASCII labels are taken as
  // they are (their mapping cannot make a forbidden ASCII character appear).
  std::string ascii;
  for (char c : domain) {
    ascii += lower(c);
  }
  if (ascii.empty()) {
    return false;
  }
  for (char c : ascii) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && forbidden_domain_byte(u)) {
      return false;
    }
  }
  if (ends_in_a_number(ascii)) {
    return ipv4_parses(ascii);
  }
  return true;
}

}  // namespace

bool is_http_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
    text.remove_prefix(1);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
    text.remove_suffix(1);
  }
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      s += c;
    }
  }
  if (s.empty() || !is_alpha(s[0])) {
    return false;
  }
  std::size_t i = 0;
  std::string scheme;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    scheme += lower(s[i]);
    ++i;
  }
  if (i >= s.size() || s[i] != ':') {
    return false;  // no scheme and no base URL
  }
  if (scheme != "http" && scheme != "https") {
    return false;
  }
  ++i;
  // Special authority (ignore) slashes: any run of '/' and '\'.
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
    ++i;
  }
  std::size_t end = i;
  while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') {
    ++end;
  }
  std::string_view authority = std::string_view(s).substr(i, end - i);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) {
      return false;  // credentials without a host
    }
  }
  // Host until a ':' outside brackets, then the port.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address, so "[::1]:80" splits at the colon after ']'.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    char c = authority[k];
    if (c == '[') {
      in_brackets = true;
    } else if (c == ']') {
      in_brackets = false;
    } else if (c == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) {
    return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) {
        return false;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        return false;
      }
    }
  }
  return host_parses(host);
}

}  // namespace velnar::node::config
