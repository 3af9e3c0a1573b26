// filled(byte), address_filled(byte): a word and an address of one repeated
// byte, the recognisable values of the ABI tests.
#pragma once

#include <cstdint>

#include "core/hash.hpp"

namespace velnar::node::chain::testing {

inline core::Bytes32 filled(std::uint8_t byte) {
  core::Bytes32 w;
  w.fill(byte);
  return w;
}

inline core::Address address_filled(std::uint8_t byte) {
  core::Address a;
  a.fill(byte);
  return a;
}

}  // namespace velnar::node::chain::testing
