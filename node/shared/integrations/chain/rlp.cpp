/*
 * Writes and reads RLP, the length-prefixed encoding Ethereum uses for transactions. `RlpList`
 * gathers already encoded items in its payload and adds the list prefix only in `encode`. Reading
 * goes through one header parser that rejects non-minimal forms, so a value has a single accepted
 * encoding; nested lists are opened one level at a time by passing an item's payload to
 * `rlp_items`.
 */
#include "node/shared/integrations/chain/rlp.hpp"

namespace velnar::node::chain {
namespace {

// Up to 55 the length is added to the prefix byte. Beyond that the prefix holds the number of
// length bytes: a string of 1024 bytes starts with b9 04 00, that is 0xb7 + 2 and then 1024 in
// big-endian.
void append_length(Bytes& out, std::size_t length, std::uint8_t short_base, std::uint8_t long_base) {
  if (length <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + length));
    return;
  }
  std::uint8_t be[8];
  int n = 0;
  for (std::size_t v = length; v != 0; v >>= 8) {
    be[n++] = static_cast<std::uint8_t>(v & 0xff);
  }
  out.push_back(static_cast<std::uint8_t>(long_base + n));
  // The bytes were collected lowest first, so they are written out in reverse.
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(be[i]);
  }
}

void append_string(Bytes& out, core::ByteView value) {
  // A single byte below 0x80 is its own encoding. The byte 0x80 itself needs a prefix and becomes
  // 81 80.
  if (value.size() == 1 && value[0] < 0x80) {
    out.push_back(value[0]);
    return;
  }
  append_length(out, value.size(), 0x80, 0xb7);
  out.insert(out.end(), value.begin(), value.end());
}

struct Header {
  bool is_list = false;
  std::size_t header_size = 0;
  std::size_t payload_size = 0;
};

tl::expected<Header, std::string> read_header(core::ByteView in) {
  if (in.empty()) {
    return tl::unexpected(std::string("empty input"));
  }
  const std::uint8_t b = in[0];
  Header h;
  if (b < 0x80) {
    h.header_size = 0;
    h.payload_size = 1;
    return h;
  }
  h.is_list = b >= 0xc0;
  const std::uint8_t base = h.is_list ? 0xc0 : 0x80;
  const std::size_t tag = b - base;
  if (tag <= 55) {
    h.header_size = 1;
    h.payload_size = tag;
    if (!h.is_list && tag == 1 && in.size() >= 2 && in[1] < 0x80) {
      return tl::unexpected(std::string("a byte below 0x80 wrapped as a string"));
    }
  } else {
    const std::size_t n = tag - 55;
    // This bound has to hold before `in[1]` and the length bytes are read.
    if (n > 8 || in.size() < 1 + n) {
      return tl::unexpected(std::string("truncated length"));
    }
    if (in[1] == 0) {
      return tl::unexpected(std::string("length with a leading zero"));
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (length > (SIZE_MAX >> 8)) {
        return tl::unexpected(std::string("length too large"));
      }
      length = (length << 8) | in[1 + i];
    }
    if (length <= 55) {
      return tl::unexpected(std::string("long form for a short length"));
    }
    h.header_size = 1 + n;
    h.payload_size = length;
  }
  // Written as a subtraction because adding a huge payload size could wrap around. The header is
  // known to fit by now, so the difference cannot go below zero, and callers can add the two sizes
  // without overflow.
  if (h.payload_size > in.size() - h.header_size) {
    return tl::unexpected(std::string("truncated item"));
  }
  return h;
}

}  // namespace

RlpList& RlpList::bytes(core::ByteView value) {
  append_string(payload_, value);
  return *this;
}

RlpList& RlpList::uint(const U256& value) {
  const core::Bytes32 be = value.to_be();
  std::size_t first = 0;
  // Integers carry no leading zeros: 1024 becomes the two bytes 04 00, and zero becomes the empty
  // string, encoded as 80.
  while (first < be.size() && be[first] == 0) {
    ++first;
  }
  return bytes(core::ByteView(be).subspan(first));
}

RlpList& RlpList::list(const RlpList& inner) { return raw(inner.encode()); }

// Appends the bytes unchanged, so they must already be complete RLP items.
RlpList& RlpList::raw(core::ByteView encoded) {
  payload_.insert(payload_.end(), encoded.begin(), encoded.end());
  return *this;
}

Bytes RlpList::encode() const {
  Bytes out;
  // Nine is the longest prefix: one byte plus up to eight length bytes.
  out.reserve(payload_.size() + 9);
  append_length(out, payload_.size(), 0xc0, 0xf7);
  out.insert(out.end(), payload_.begin(), payload_.end());
  return out;
}

Bytes rlp_bytes(core::ByteView value) {
  Bytes out;
  append_string(out, value);
  return out;
}

tl::expected<RlpItem, std::string> rlp_decode(core::ByteView encoded) {
  auto h = read_header(encoded);
  if (!h) {
    return tl::unexpected(h.error());
  }
  if (h->header_size + h->payload_size != encoded.size()) {
    return tl::unexpected(std::string("bytes after the item"));
  }
  return RlpItem{h->is_list, encoded.subspan(h->header_size, h->payload_size)};
}

tl::expected<std::vector<RlpItem>, std::string> rlp_items(core::ByteView payload) {
  std::vector<RlpItem> items;
  while (!payload.empty()) {
    auto h = read_header(payload);
    if (!h) {
      return tl::unexpected(h.error());
    }
    items.push_back(RlpItem{h->is_list, payload.subspan(h->header_size, h->payload_size)});
    // Each item takes at least one byte, so the loop always moves on and ends.
    payload = payload.subspan(h->header_size + h->payload_size);
  }
  return items;
}

tl::expected<U256, std::string> rlp_uint(const RlpItem& item) {
  if (item.is_list) {
    return tl::unexpected(std::string("a list where an integer belongs"));
  }
  if (item.payload.size() > 32) {
    return tl::unexpected(std::string("integer wider than 256 bits"));
  }
  if (!item.payload.empty() && item.payload[0] == 0) {
    return tl::unexpected(std::string("integer with a leading zero"));
  }
  core::Bytes32 be{};
  // Right-aligns the value: 04 00 lands in bytes 30 and 31. An empty payload copies nothing and
  // reads as zero. The width check above keeps the start inside the array.
  std::copy(item.payload.begin(), item.payload.end(), be.end() - static_cast<std::ptrdiff_t>(item.payload.size()));
  return U256::from_be(be);
}

tl::expected<std::uint64_t, std::string> rlp_uint64(const RlpItem& item) {
  auto v = rlp_uint(item);
  if (!v) {
    return tl::unexpected(v.error());
  }
  if (!v->fits_u64()) {
    return tl::unexpected(std::string("integer wider than 64 bits"));
  }
  return static_cast<std::uint64_t>(v->lo);
}

}  // namespace velnar::node::chain
