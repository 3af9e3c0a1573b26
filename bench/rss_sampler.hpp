// Memory growth of a process over one benchmark run: its current resident set
// (/proc/<pid>/statm) read at the start and then every `period` (1 ms unless
// told) on a thread of its own; growth() is the largest reading less the first. Unlike the
// process's lifetime peak (VmHWM, ru_maxrss) it shows what this run added,
// whatever ran before it. Works for a child process too, given its pid.
#pragma once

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
  const std::string path = pid == 0 ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return -1;
  }
  long pages = 0;
  long resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (got != 2) {
    return -1;
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class RssSampler {
 public:
  explicit RssSampler(pid_t pid = 0, std::chrono::milliseconds period = std::chrono::milliseconds(1))
      : pid_(pid), base_(resident_mib(pid)), peak_(base_) {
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
    return std::max(0.0, peak_.load() - base_);
  }

 private:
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
