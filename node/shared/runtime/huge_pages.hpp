// prefer_huge_pages: asks the kernel to back a large, not yet touched buffer with
// transparent huge pages, so filling it takes a few hundred page faults instead
// of one per 4 KiB. Only advice: nothing changes where it is not supported.
// fault_in: takes those page faults ahead, on another thread than the filler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velnar::node::runtime {

// Below this size the advice is not worth a system call.
inline constexpr std::size_t kHugePageAdviceMin = 4u << 20;

// Advises the 2 MiB-aligned part of [data, data + size).
void prefer_huge_pages(void* data, std::size_t size);

// Faults the pages of [data, data + size) in, writable, without changing what
// they hold, so a later write there takes no page fault. False where the
// system cannot (nothing happened then). Blocking: for the blocking pool.
bool fault_in(void* data, std::size_t size);

}  // namespace velnar::node::runtime
