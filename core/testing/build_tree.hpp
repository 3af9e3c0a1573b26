// build(data, cache_height): the tree over bytes held in memory, failing the
// test if it cannot be built.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "core/leaf_source.hpp"
#include "core/merkle.hpp"

namespace velnar::core::testing {

inline Tree build(ByteView data, std::uint32_t cache_height) {
  SliceSource source(data);
  auto tree = Tree::build(source, leaf_count(data.size()), cache_height);
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

}  // namespace velnar::core::testing
