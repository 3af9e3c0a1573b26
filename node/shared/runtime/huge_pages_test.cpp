#include "node/shared/runtime/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velnar::node::runtime {
namespace {

// Faulting pages in ahead of a writer must leave what they hold alone: the
// bytes already written (on the same pages too) and the capacity not yet used.
TEST(FaultIn, KeepsWhatThePagesHoldAndTakesAnyRange) {
  std::vector<std::uint8_t> buf;
  buf.reserve(std::size_t{9} << 20);
  prefer_huge_pages(buf.data(), buf.capacity());
  buf.resize(5000);
  for (std::size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  // Unaligned ranges: the written head's page, the unused capacity behind it.
  EXPECT_TRUE(fault_in(buf.data() + 3, 10));
  EXPECT_TRUE(fault_in(buf.data() + 4097, buf.capacity() - 4097));
  for (std::size_t i = 0; i < buf.size(); ++i) {
    ASSERT_EQ(buf[i], static_cast<std::uint8_t>(i * 31 + 7)) << i;
  }
  buf.resize(buf.capacity(), 0x5a);
  EXPECT_EQ(buf.back(), 0x5a);
  EXPECT_TRUE(fault_in(nullptr, 0));
}

}  // namespace
}  // namespace velnar::node::runtime
