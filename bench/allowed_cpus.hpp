// The CPUs this process may run on: its sched_getaffinity mask, which under
// `taskset` or a container's cpuset is smaller than the machine
// (hardware_concurrency() counts the machine). Benchmarks that run "on every
// core" or print figures "per core" size their threads by it.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace velnar::bench {

// The number of CPUs in the affinity mask, at least 1; the machine's count if
// the mask cannot be read.
inline unsigned allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace velnar::bench
