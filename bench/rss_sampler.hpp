// Memory growth of a process over one benchmark run: its current resident set
// (VmRSS of /proc/<pid>/status) read at the start and then every `period` (1 ms
// unless told) on a thread of its own; growth() is the largest reading less the
// first. Unlike the process's lifetime peak (VmHWM, ru_maxrss) it shows what
// this run added, whatever ran before it. Works for a child process too, given
// its pid. For this process the allocator first hands back the memory it keeps
// from earlier runs, which would otherwise hide this run's own.
#pragma once

#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace velnar::bench {

// Resident size of `pid` (0 = this process) in MiB, or -1 once it is gone.
inline double resident_mib(pid_t pid = 0) {
  const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) {
      break;
    }
  }
  std::fclose(f);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

// Returns the allocator's free memory to the system, so that the resident set
// is what is in use.
inline void release_free_heap() { malloc_trim(0); }

class RssSampler {
 public:
  explicit RssSampler(pid_t pid = 0, std::chrono::milliseconds period = std::chrono::milliseconds(1))
      : pid_(pid), base_(first_reading(pid)), peak_(base_) {
    thread_ = std::thread([this, period] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(period);
      }
    });
  }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }

  // MiB: the largest resident size seen so far less the one at construction.
  double growth() {
    sample();
    return base_ < 0 ? 0.0 : std::max(0.0, peak_.load() - base_);
  }

 private:
  static double first_reading(pid_t pid) {
    if (pid == 0) {
      release_free_heap();
    }
    return resident_mib(pid);
  }

  void sample() {
    const double r = resident_mib(pid_);
    double p = peak_.load();
    while (r > p && !peak_.compare_exchange_weak(p, r)) {
    }
  }

  const pid_t pid_;
  const double base_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velnar::bench
