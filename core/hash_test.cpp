#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velnar::core {
namespace {

std::string hex(const Hash& h) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : h) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

ByteView bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Keccak256, EmptyInput) {
  EXPECT_EQ(hex(keccak256({})), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Keccak256, Selector) {
  // transfer(address,uint256) -> a9059cbb
  EXPECT_EQ(hex(keccak256(bytes("transfer(address,uint256)"))).substr(0, 8), "a9059cbb");
}

}  // namespace
}  // namespace velnar::core
