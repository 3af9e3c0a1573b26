// Meter: the progress meter of one preparation. Four steps (pack, encrypt,
// erasure, fingerprint) share the scale 0..10000 between five boundaries; the
// running step's units move the published percentage. begin and finish are
// called by the preparing thread only; add may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "node/features/upload/prepare_control.hpp"

namespace velnar::node::upload {

enum class Step : std::uint8_t { Pack = 0, Encrypt = 1, Erasure = 2, Fingerprint = 3 };

class Meter {
 public:
  using Bounds = std::array<std::uint64_t, 5>;

  // A meter that raises `control`'s progress; boundaries all 0 until set.
  explicit Meter(PrepareControl control) : control_(std::move(control)) {}
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  const PrepareControl& control() const { return control_; }

  // Boundary s is where step s starts on the 0..10000 scale. Set before the
  // first begin.
  void set_bounds(const Bounds& bounds) { bounds_ = bounds; }
  const Bounds& bounds() const { return bounds_; }

  // Moves to `step` with `total` units (at least 1) and publishes its start.
  void begin(Step step, std::uint64_t total);
  // Counts done units of the current step and publishes the progress.
  void add(std::uint64_t units);
  // Logs at INFO how long each started step took.
  void finish() const;

  // The step durations in milliseconds, none for a step that never started.
  std::array<std::optional<std::uint64_t>, 4> step_ms() const;

 private:
  using Clock = std::chrono::steady_clock;

  const PrepareControl control_;
  Bounds bounds_{};
  std::atomic<std::uint32_t> step_{0};
  std::atomic<std::uint64_t> total_{1};
  std::atomic<std::uint64_t> done_{0};
  std::array<std::optional<Clock::time_point>, 4> starts_;
};

// The boundaries of weights w0..w3: 0, then the running sums scaled to
// 10000 over max(1, sum) (saturating; a quotient beyond 64 bits is 10000),
// and 10000.
Meter::Bounds bounds_of(const std::array<std::uint64_t, 4>& weights);

}  // namespace velnar::node::upload
