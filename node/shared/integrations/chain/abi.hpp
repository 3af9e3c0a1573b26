// The Solidity contract ABI: selectors and event topics, a tuple writer for
// calldata, and a bounds-checked tuple reader for answers and log data.
// Writers and readers are single-threaded values; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/hash.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/u256.hpp"

namespace velnar::node::chain {

using core::Address;
using core::Bytes32;
using core::ByteView;
using core::Hash;
using Selector = std::array<std::uint8_t, 4>;

// The first four bytes of keccak256(signature), e.g. "balanceOf(address)".
Selector selector_of(std::string_view signature);
// keccak256(signature): an event's topic 0.
Hash event_topic(std::string_view signature);

// Why an answer or a log did not decode. `signature` names the function or
// event ("getSlot(uint64,uint32)"); `detail` is a short technical line.
struct AbiError {
  enum class Kind : std::uint8_t { TopicCount, SignatureMismatch, Data };
  Kind kind = Kind::Data;
  std::string signature;
  std::string detail;

  // "getSlot(uint64,uint32): cannot decode: <detail>".
  std::string text() const;
  friend bool operator==(const AbiError&, const AbiError&) = default;
};

template <typename T>
using AbiResult = tl::expected<T, AbiError>;

// The chain error (kind Chain) carrying the decoding error's text.
AppError to_app_error(const AbiError& error);

// How strictly a reader checks what the ABI leaves loose. Strict (the
// default) refuses a narrow value with bits beyond its type, a bool other
// than 0 or 1, non-zero padding, misaligned offsets and bytes left over after
// the tuple. Lenient cuts narrow values to their width, reads any non-zero
// word as true, and ignores padding and trailing bytes; bounds are checked
// either way.
struct DecodeRules {
  bool exact_widths = true;
  bool exact_size = true;
};
inline constexpr DecodeRules kStrict{true, true};
inline constexpr DecodeRules kLenient{false, false};

// Builds one ABI tuple: head words in order, dynamic tails after the head.
class AbiWriter {
 public:
  AbiWriter& uint(const U256& value);
  AbiWriter& uint(std::uint64_t value) { return uint(U256(U128{value})); }
  AbiWriter& int64(std::int64_t value);
  AbiWriter& boolean(bool value) { return uint(std::uint64_t{value ? 1u : 0u}); }
  AbiWriter& address(const Address& value) { return word(core::address_word(value)); }
  AbiWriter& bytes32(const Bytes32& value) { return word(value); }
  AbiWriter& bytes(ByteView value);
  AbiWriter& string(std::string_view value);
  AbiWriter& bytes32_array(std::span<const Bytes32> values);
  AbiWriter& uint64_array(std::span<const std::uint64_t> values);
  AbiWriter& uint32_array(std::span<const std::uint32_t> values);
  // A nested tuple: in place when all its members are static, else as a tail.
  AbiWriter& tuple(const AbiWriter& inner);

  // The tuple's encoding, and the selector followed by it (calldata).
  Bytes encode() const;
  Bytes calldata(const Selector& selector) const;

 private:
  struct Slot {
    Bytes32 word{};
    bool dynamic = false;
    Bytes tail;  // dynamic: the tail's bytes; static tuple: its words
    std::size_t static_words = 1;
  };
  AbiWriter& word(const Bytes32& value);
  AbiWriter& dynamic(Bytes tail);
  std::vector<Slot> slots_;
};

// Reads one ABI tuple of `head_words` head words from the start of `data`.
// Errors are sticky: the first failure is kept, later reads give zero values,
// and finish() reports it. A reader refers to `data` and, for a nested
// reader, to its parent: both must outlive it. Lengths and offsets are checked
// against the buffer before anything is allocated.
class AbiReader {
 public:
  AbiReader(ByteView data, std::size_t head_words, DecodeRules rules = kStrict);
  AbiReader(const AbiReader&) = delete;
  AbiReader& operator=(const AbiReader&) = delete;

  U256 uint256();
  std::uint64_t uint64() { return narrow(64); }
  std::uint32_t uint32() { return static_cast<std::uint32_t>(narrow(32)); }
  std::uint8_t uint8() { return static_cast<std::uint8_t>(narrow(8)); }
  std::int64_t int64();
  bool boolean();
  // Any non-zero word is true, whatever the rules.
  bool any_nonzero();
  Address address();
  Bytes32 bytes32();
  Bytes bytes();
  std::string string();
  std::vector<Bytes32> bytes32_array();
  std::vector<std::uint64_t> uint64_array();
  std::vector<std::uint32_t> uint32_array();
  // A dynamic nested tuple of `head_words` head words, read through its offset.
  AbiReader tuple(std::size_t head_words);

  bool ok() const { return !state_->error; }
  // Nothing, or the first error (with the exact-size check of a root reader).
  tl::expected<void, std::string> finish();

 private:
  struct State {
    std::size_t max_end = 0;
    std::optional<std::string> error;
  };
  AbiReader(const AbiReader& parent, std::size_t base, std::size_t head_words);

  std::optional<Bytes32> next_word();
  std::uint64_t narrow(int bits);
  void fail(std::string detail);
  void touch(std::size_t end);
  // The absolute position of a tail's length word, checked; none on failure.
  std::optional<std::size_t> tail_start();
  // A length word at `pos` for elements of `element_size` bytes; none on failure.
  std::optional<std::size_t> tail_length(std::size_t pos, std::size_t element_size);
  std::optional<ByteView> byte_tail();

  ByteView data_;  // the whole buffer of the root tuple
  std::size_t base_ = 0;
  std::size_t head_words_ = 0;
  std::size_t next_ = 0;
  DecodeRules rules_;
  State own_;
  State* state_;
};

// Reads a log topic as an indexed value; `exact_widths` as in DecodeRules.
std::optional<std::uint64_t> topic_uint64(const Bytes32& topic, bool exact_widths);
std::optional<Address> topic_address(const Bytes32& topic, bool exact_widths);

}  // namespace velnar::node::chain
