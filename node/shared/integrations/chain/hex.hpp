// Hexadecimal texts of byte strings, addresses and 32-byte values: read with
// an optional "0x"/"0X" and digits of either case, written as "0x" and
// lower-case digits. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"

namespace velnar::node::chain {

using Bytes = std::vector<std::uint8_t>;

// "0x" followed by two lower-case hex digits per byte ("0x" for no bytes).
std::string to_hex(core::ByteView bytes);

// The bytes of an even number of hex digits, "0x"/"0X" optional; none for an
// odd count or a character that is not a hex digit.
std::optional<Bytes> from_hex(std::string_view text);

// Exactly 40 (address) or 64 (32-byte value) hex digits, "0x"/"0X" optional.
std::optional<core::Address> parse_address(std::string_view text);
std::optional<core::Bytes32> parse_bytes32(std::string_view text);

}  // namespace velnar::node::chain
