// A clock for tests that moves only when told to.
// Thread-safe: set, advance and now may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "node/shared/clock/clock.hpp"

namespace velnar::node::clock::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start = 0) : now_(start) {}

  std::uint64_t now() const override { return now_.load(std::memory_order_acquire); }
  void set(std::uint64_t seconds) { now_.store(seconds, std::memory_order_release); }
  // Moves the clock forward by `seconds` and returns the new time.
  std::uint64_t advance(std::uint64_t seconds) {
    return now_.fetch_add(seconds, std::memory_order_acq_rel) + seconds;
  }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace velnar::node::clock::testing
