/*
 * Wraps two madvise requests, each compiled in only where its flag is defined, and fits the
 * caller's range to the alignment each one needs.
 */
#include "node/shared/runtime/huge_pages.hpp"

#include <sys/mman.h>

namespace velnar::node::runtime {

void prefer_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (data == nullptr || size < kHugePageAdviceMin) {
    return;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inward: 4 MiB starting 1 MiB past a boundary leaves one whole 2 MiB page to advise.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

bool fault_in(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  if (data == nullptr || size == 0) {
    return true;
  }
  // Rounds down because madvise rejects a start that is not page-aligned.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(kPage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)data;
  (void)size;
  return false;
#endif
}

}  // namespace velnar::node::runtime
