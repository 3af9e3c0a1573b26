// One function or event of a compiled contract's ABI, as the generated
// compiled_abi.hpp lists them, and a compile-time lookup over such a list.
// Plain constexpr values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velnar::node::chain {

struct AbiEntry {
  enum class Kind : std::uint8_t { Function, Event };
  Kind kind = Kind::Function;
  std::string_view signature;  // "getSlot(uint64,uint32)"
  std::string_view outputs;    // a function's output types: "bytes32,uint64,..."
  std::uint32_t indexed = 0;   // an event's indexed parameters: bit i for parameter i
  bool anonymous = false;
};

// The entry of `kind` with `signature`, or none. A copy rather than a pointer:
// GCC's sanitizers keep a pointer's null test out of constant expressions.
template <std::size_t N>
constexpr std::optional<AbiEntry> find_abi_entry(const std::array<AbiEntry, N>& contract, AbiEntry::Kind kind,
                                                 std::string_view signature) {
  for (const AbiEntry& e : contract) {
    if (e.kind == kind && e.signature == signature) {
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace velnar::node::chain
