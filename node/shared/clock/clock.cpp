#include "node/shared/clock/clock.hpp"

namespace velnar::node::clock {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return 0;
  }
  // Truncation towards zero is rounding down here, the duration being non-negative.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t SystemClock::now() const { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace velnar::node::clock
