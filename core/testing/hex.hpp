// Lower-case hex of bytes, for test expectations.
#pragma once

#include <string>

#include "core/hash.hpp"

namespace velnar::core::testing {

inline std::string hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace velnar::core::testing
