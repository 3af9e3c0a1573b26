/*
 * Turns work units into one published percentage and times the steps. bounds_of gives each step a
 * slice of 0..10000, begin enters a slice and publishes its start, and add interpolates inside it
 * from shared atomic counters. The bounds must be set before begin, because add reads them without
 * a lock. step_ms derives durations from the start times alone, and finish logs them.
 */
#include "node/features/upload/meter.hpp"

#include <algorithm>
#include <limits>

#include "core/u128.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::upload {
namespace {

constexpr std::uint64_t kScale = 10000;

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

// Weights {1, 1, 1, 1} give r = 4 and bounds 0, 2500, 5000, 7500, 10000. With four zero weights r
// is 1 and the quotients are 0, so the last step spans the whole scale.
Meter::Bounds bounds_of(const std::array<std::uint64_t, 4>& weights) {
  const std::uint64_t r = std::max<std::uint64_t>(
      1, add_sat(add_sat(weights[0], weights[1]), add_sat(weights[2], weights[3])));
  Meter::Bounds out{};
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < 3; ++s) {
    sum = add_sat(sum, weights[s]);
    // The product is taken in 128 bits, as a large sum times 10000 would overflow 64.
    const core::U128 q = core::U128{sum} * kScale / r;
    out[s + 1] = q > kScale ? kScale : static_cast<std::uint64_t>(q);
  }
  out[4] = kScale;
  return out;
}

void Meter::begin(Step step, std::uint64_t total) {
  const auto s = static_cast<std::uint32_t>(step);
  // A step begun twice keeps its first start time, so its duration covers both runs.
  if (!starts_[s]) {
    starts_[s] = Clock::now();
  }
  // Only this thread writes these; the order keeps a concurrent add from
  // mixing the new step with the old count for long.
  done_.store(0, std::memory_order_relaxed);
  // At least 1, because add divides by it.
  total_.store(std::max<std::uint64_t>(total, 1), std::memory_order_relaxed);
  step_.store(s, std::memory_order_release);
  control_.publish(bounds_[s] / 100);
}

void Meter::add(std::uint64_t units) {
  const std::uint64_t done = done_.fetch_add(units, std::memory_order_relaxed) + units;
  const std::uint32_t s = std::min<std::uint32_t>(step_.load(std::memory_order_acquire), 3);
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  const std::uint64_t lo = bounds_[s];
  const std::uint64_t hi = std::max(bounds_[s + 1], lo);
  // In a slice from 2500 to 5000, 50 of 200 units give 2500 + 50 * 2500 / 200 = 3125, published as
  // 31. Capping done at total keeps extra units from running into the next slice.
  const core::U128 value = core::U128{lo} + core::U128{std::min(done, total)} * (hi - lo) / total;
  control_.publish(static_cast<std::uint64_t>(value) / 100);
}

std::array<std::optional<std::uint64_t>, 4> Meter::step_ms() const {
  std::array<std::optional<std::uint64_t>, 4> out;
  const auto now = Clock::now();
  for (std::size_t s = 0; s < 4; ++s) {
    if (!starts_[s]) {
      continue;
    }
    auto end = now;
    // A step ends where the next started one begins, skipping steps that never ran; the last one
    // runs until now.
    for (std::size_t t = s + 1; t < 4; ++t) {
      if (starts_[t]) {
        end = *starts_[t];
        break;
      }
    }
    out[s] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - *starts_[s]).count());
  }
  return out;
}

void Meter::finish() const {
  constexpr std::string_view kTarget = "velnar_node::upload";
  constexpr std::string_view kMessage = "thời gian từng bước chuẩn bị file";
  if (!telemetry::enabled(telemetry::Level::Info, kTarget)) {
    return;
  }
  const auto ms = step_ms();
  static constexpr std::array<std::string_view, 4> kNames = {"pack_ms", "encrypt_ms", "erasure_ms",
                                                             "fingerprint_ms"};
  // emit takes a fixed list: the started steps go first, then one call
  // per list length.
  std::array<log::Field, 4> fields = {log::Field(kNames[0], std::uint64_t{0}), log::Field(kNames[1], std::uint64_t{0}),
                                      log::Field(kNames[2], std::uint64_t{0}), log::Field(kNames[3], std::uint64_t{0})};
  std::size_t count = 0;
  for (std::size_t s = 0; s < 4; ++s) {
    if (ms[s]) {
      fields[count++] = log::Field(kNames[s], *ms[s]);
    }
  }
  switch (count) {
    case 0: telemetry::emit(telemetry::Level::Info, kTarget, kMessage, {}); break;
    case 1: telemetry::emit(telemetry::Level::Info, kTarget, kMessage, {fields[0]}); break;
    case 2: telemetry::emit(telemetry::Level::Info, kTarget, kMessage, {fields[0], fields[1]}); break;
    case 3: telemetry::emit(telemetry::Level::Info, kTarget, kMessage, {fields[0], fields[1], fields[2]}); break;
    default:
      telemetry::emit(telemetry::Level::Info, kTarget, kMessage, {fields[0], fields[1], fields[2], fields[3]});
      break;
  }
}

}  // namespace velnar::node::upload
