// The node's time source: whole Unix seconds through an injected Clock.
// Implementations are shared between threads; SystemClock has no state and
// may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>

namespace velnar::node::clock {

// Current time as whole seconds since 1970-01-01T00:00:00Z.
class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix seconds (the fraction of the current second dropped); never fails.
  virtual std::uint64_t now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  std::uint64_t now() const override;
};

// Whole seconds from the epoch to `t`, rounded down; 0 when `t` is before the epoch.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace velnar::node::clock
