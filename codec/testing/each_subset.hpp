// each_subset(n, k, f): calls f with every size-k subset of 0..n-1, in
// lexicographic order, as a sorted vector.
#pragma once

#include <cstddef>
#include <numeric>
#include <vector>

namespace velnar::codec::testing {

template <typename F>
void each_subset(std::size_t n, std::size_t k, F&& f) {
  std::vector<std::size_t> pick(k);
  std::iota(pick.begin(), pick.end(), 0);
  for (;;) {
    f(pick);
    std::size_t i = k;
    while (i > 0 && pick[i - 1] == n - k + i - 1) {
      --i;
    }
    if (i == 0) {
      return;
    }
    ++pick[i - 1];
    for (std::size_t j = i; j < k; ++j) {
      pick[j] = pick[j - 1] + 1;
    }
  }
}

}  // namespace velnar::codec::testing
