// Recursive length prefix (RLP) encoding of byte strings, integers and lists,
// and a canonical-only reader for checking encodings. Writers are
// single-threaded values; the reader functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/u256.hpp"

namespace velnar::node::chain {

// Builds the payload of one RLP list; encode() adds the list's header.
class RlpList {
 public:
  RlpList& bytes(core::ByteView value);
  // An integer: big-endian without leading zeros (zero is the empty string).
  RlpList& uint(const U256& value);
  RlpList& uint(std::uint64_t value) { return uint(U256(U128{value})); }
  RlpList& list(const RlpList& inner);
  // Already encoded items, appended as they are.
  RlpList& raw(core::ByteView encoded);

  Bytes encode() const;

 private:
  Bytes payload_;
};

// The RLP encoding of one byte string.
Bytes rlp_bytes(core::ByteView value);

// One decoded item: a byte string, or a list whose payload holds its items.
struct RlpItem {
  bool is_list = false;
  core::ByteView payload;
};

// The single item that makes up all of `encoded`; refuses non-canonical
// headers (a long form that fits the short one, a length with leading zeros,
// a lone byte below 0x80 wrapped as a string), truncation and trailing bytes.
tl::expected<RlpItem, std::string> rlp_decode(core::ByteView encoded);
// The items of a list's payload, in order (not descending into sub-lists).
tl::expected<std::vector<RlpItem>, std::string> rlp_items(core::ByteView payload);
// A string item read as a canonical integer (no leading zero byte).
tl::expected<U256, std::string> rlp_uint(const RlpItem& item);
tl::expected<std::uint64_t, std::string> rlp_uint64(const RlpItem& item);

}  // namespace velnar::node::chain
