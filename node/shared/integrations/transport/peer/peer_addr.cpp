/*
 * Turns an endpoint address into JSON text and back. Writing emits the node id as lower-case hex,
 * then the relay URLs, then the socket addresses, as one-member objects in a list. Reading parses
 * the text, picks the value that holds the address, and checks the id and each list entry on the
 * way down; the first bad list entry ends the reading of that list. Custom entries are checked but
 * not stored, so a parsed address that is written again no longer has them.
 */
#include "node/shared/integrations/transport/peer/peer_addr.hpp"

#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/shared/http/url.hpp"

namespace velnar::node::transport {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
// Used just for the unknown-variant error. read_addrs compares against its own literals, so a new
// kind has to be added in both places.
constexpr std::array<std::string_view, 3> kAddrKinds = {"Relay", "Ip", "Custom"};

std::string hex_plain(const NodeId& id) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : id) {
    // High nibble first: byte 0xa7 gives 10 and 7, so "a7".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

// 64 lower-case hex digits only: upper-case digits are not a node id.
std::optional<NodeId> decode_hex_lower(std::string_view s) {
  if (s.size() != 64) {
    return std::nullopt;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  NodeId out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(s[2 * i]);
    const int lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // The shift binds tighter than the OR, so "a7" becomes 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// RFC 4648 base-32 without padding, letters of either case; 52 characters carry
// 260 bits, of which the last 4 must be zero.
std::optional<NodeId> decode_base32(std::string_view s) {
  if (s.size() != 52) {
    return std::nullopt;
  }
  NodeId out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : s) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    }
    if (v < 0) {
      return std::nullopt;
    }
    // At most 7 bits are left over from earlier characters, so acc never holds more than 12 bits
    // here and cannot overflow.
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The length check bounds n: 52 characters give 260 bits, which is 32 whole bytes, so the
      // index stops at 31.
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
      // Drops the bits just written. Without this they would stay in acc and make the final zero
      // test fail.
      acc &= (1u << bits) - 1;
    }
  }
  // After 51 characters 7 bits are pending; the last one makes 12, of which 8 are written and 4
  // remain. Those 4 are zero only if the last character is worth 0 or 16, that is 'a' or 'q' in
  // either case. This gives each id a single base-32 spelling, apart from letter case.
  if (n != 32 || acc != 0) {
    return std::nullopt;
  }
  return out;
}

core::JsonError addr_error(const core::JsonValue& at, std::string message) {
  return core::JsonError::at(std::move(message), at.end());
}

core::JsonResult<std::optional<std::string>> read_relay(const core::JsonValue& v) {
  if (!v.is_string()) {
    return tl::unexpected(core::invalid_type(v, "a relay URL"));
  }
  Result<http::Url> url = http::parse_url(v.text());
  if (!url) {
    return tl::unexpected(addr_error(v, "invalid relay URL: " + url.error().text()));
  }
  // Rebuilt from the parsed URL rather than copied from the input, so the stored text may differ
  // from what was sent. The optional is always filled on success, which lets read_addrs
  // dereference twice.
  return std::optional<std::string>(url->origin() + url->target);
}

core::JsonResult<quic::SocketAddr> read_ip(const core::JsonValue& v) {
  if (!v.is_string()) {
    return tl::unexpected(core::invalid_type(v, "a socket address"));
  }
  std::optional<quic::SocketAddr> addr = quic::SocketAddr::parse(v.text());
  if (!addr) {
    return tl::unexpected(core::invalid_value(v, "string \"" + v.text() + "\"", "a socket address"));
  }
  return *addr;
}

// A custom transport address: {"id": u64, "data": bytes}. Read to check it, then dropped.
core::JsonResult<void> read_custom(const core::JsonValue& v) {
  core::ObjectReader r(v, "struct CustomAddr", 2, {.allow_array = true});
  (void)r.required<std::uint64_t>("id");
  if (const core::JsonValue* data = r.required_value("data")) {
    if (data->is_string()) {
      // Bytes in a human-readable form; any text is taken.
    } else {
      (void)r.accept(core::read_json<std::vector<std::uint8_t>>(*data));
    }
  }
  return r.finish();
}

// Adds entries to the caller's address as it goes, so on an error the entries before the bad one
// are already in it.
core::JsonResult<void> read_addrs(const core::JsonValue& v, quic::EndpointAddr& into) {
  if (!v.is_array()) {
    return tl::unexpected(core::invalid_type(v, "a sequence"));
  }
  for (const core::JsonValue& item : v.items()) {
    if (!item.is_object()) {
      return tl::unexpected(core::invalid_type(item, "enum TransportAddr"));
    }
    // Must come before the [0] accesses below: an empty object has no first key, and is reported
    // as length 0.
    if (item.size() != 1) {
      return tl::unexpected(addr_error(
          item, "invalid length " + std::to_string(item.size()) + ", expected a transport address with one member"));
    }
    const core::JsonKey& key = item.keys()[0];
    const core::JsonValue& value = item.items()[0];
    if (key.text == "Relay") {
      auto url = read_relay(value);
      if (!url) {
        return tl::unexpected(std::move(url).error());
      }
      into.relay_urls.insert(std::move(**url));
    } else if (key.text == "Ip") {
      auto addr = read_ip(value);
      if (!addr) {
        return tl::unexpected(std::move(addr).error());
      }
      into.direct.insert(*addr);
    } else if (key.text == "Custom") {
      auto custom = read_custom(value);
      if (!custom) {
        return tl::unexpected(std::move(custom).error());
      }
    } else {
      return tl::unexpected(core::JsonError::at(core::unknown_variant(key.text, kAddrKinds), key.end));
    }
  }
  return {};
}

core::JsonResult<quic::EndpointAddr> read_endpoint_addr(const core::JsonValue& v) {
  core::ObjectReader r(v, "struct EndpointAddr", 2, {.allow_array = true});
  quic::EndpointAddr out;
  if (const core::JsonValue* id = r.required_value("id")) {
    out.id = r.accept(read_node_id(*id));
  }
  if (const core::JsonValue* addrs = r.required_value("addrs")) {
    // A failed read can leave out partly filled. It is a local, returned only once finish() has
    // succeeded.
    if (auto read = read_addrs(*addrs, out); !read) {
      r.fail(std::move(read).error());
    }
  }
  if (auto done = r.finish(); !done) {
    return tl::unexpected(std::move(done).error());
  }
  return out;
}

}  // namespace

core::JsonResult<NodeId> read_node_id(const core::JsonValue& value) {
  constexpr std::string_view kExpected = "a node id (64 lower-case hex digits or 52 base-32 characters)";
  if (!value.is_string()) {
    return tl::unexpected(core::invalid_type(value, kExpected));
  }
  // The two forms differ in length, 64 against 52, so no text fits both and the order of the
  // attempts does not affect the result.
  std::optional<NodeId> id = decode_hex_lower(value.text());
  if (!id) {
    id = decode_base32(value.text());
  }
  if (!id) {
    return tl::unexpected(core::invalid_value(value, "string \"" + value.text() + "\"", kExpected));
  }
  // Well-formed text is not enough: the 32 decoded bytes must also pass as a public key, whichever
  // form they came in.
  if (!is_ed25519_public_key(*id)) {
    return tl::unexpected(core::invalid_value(value, "string \"" + value.text() + "\"", "an Ed25519 public key"));
  }
  return *id;
}

Result<std::string> write_addr_json(const quic::EndpointAddr& addr) {
  std::string out;
  // The fixed text and the id take 84 characters, which fit in the 96; 48 per entry is an
  // estimate, and longer entries just make the string grow.
  out.reserve(96 + 48 * (addr.relay_urls.size() + addr.direct.size()));
  out += "{\"id\":\"";
  out += hex_plain(addr.id);
  out += "\",\"addrs\":[";
  bool first = true;
  // Shared by both loops, so the first socket address gets a comma if a relay came before it and
  // none if there were no relays.
  auto comma = [&] {
    if (!first) {
      out += ',';
    }
    first = false;
  };
  try {
    // std::set keeps the relay texts ascending and each once.
    for (const std::string& url : addr.relay_urls) {
      comma();
      out += "{\"Relay\":";
      // dump() adds the quotes and escapes, and throws when the text is not valid UTF-8; the catch
      // turns that into an error result.
      out += nlohmann::json(url).dump();
      out += '}';
    }
  } catch (const nlohmann::json::exception& e) {
    return net(AppError::network(e.what()));
  }
  // SocketAddr's ordering: IPv4 before IPv6, then address bytes, then port.
  for (const quic::SocketAddr& ip : addr.direct) {
    comma();
    out += "{\"Ip\":\"";
    out += ip.to_string();
    out += "\"}";
  }
  out += "]}";
  return out;
}

Result<quic::EndpointAddr> parse_peer(std::string_view text) {
  core::JsonResult<core::JsonValue> root = core::parse_json(text);
  if (!root) {
    return net(root.error());
  }
  // Points into root, which therefore has to stay alive until the address has been read.
  const core::JsonValue* value = &*root;
  if (root->is_object()) {
    // The address may be the root itself or sit under this key. When the key is present its value
    // is used, and the root's other members are not looked at.
    if (const core::JsonValue* inner = root->find("iroh")) {
      value = inner;
    }
  }
  core::JsonResult<quic::EndpointAddr> addr = read_endpoint_addr(*value);
  if (!addr) {
    return net(addr.error());
  }
  return std::move(*addr);
}

}  // namespace velnar::node::transport
