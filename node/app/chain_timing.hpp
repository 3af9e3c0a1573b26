// ChainTiming and its set-once cell: the market's genesis time, period length
// and proof window, held by the Node for the rest of its run once a reader has
// filled it. get() needs no lock; initialisation is exclusive through the
// cell's permit, which the filling task holds while it reads the chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::app {

struct ChainTiming {
  std::uint64_t genesis = 0;
  std::uint64_t period_len = 0;
  std::uint64_t window_len = 0;
  friend bool operator==(const ChainTiming&, const ChainTiming&) = default;
};

class TimingCell {
 public:
  // The value once set; never cleared.
  std::optional<ChainTiming> get() const {
    if (!set_.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    return value_;
  }
  // The initialisation permit: one holder at a time, in arrival order.
  Task<runtime::AsyncMutex::Guard> permit() { return permit_.lock(); }
  // Sets the value; only while holding the permit, and only once.
  void set(ChainTiming value) {
    if (set_.load(std::memory_order_acquire)) {
      return;
    }
    value_ = value;
    set_.store(true, std::memory_order_release);
  }

 private:
  runtime::AsyncMutex permit_;
  // Written once under the permit before set_ is released; read after set_.
  ChainTiming value_;
  std::atomic<bool> set_{false};
};

}  // namespace velnar::node::app
