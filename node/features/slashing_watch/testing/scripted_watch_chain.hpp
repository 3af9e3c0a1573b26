// ScriptedWatchChain: a WatchChain whose answers a test sets per check; every
// call is counted and every report recorded, and a report can be held back
// to show overlapping passes. For tests only; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "node/features/slashing_watch/watch_chain.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::slashing_watch::testing {

class ScriptedWatchChain final : public WatchChain {
 public:
  using Check = std::tuple<std::string, std::uint64_t, std::uint64_t>;

  // ---- Script (guarded by the mutex) ----
  std::optional<std::string> address = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
  Timing times{0, 300, 600};
  std::uint64_t due = 1;            // slots due for every check not in `not_due`
  std::set<Check> not_due;
  mutable std::set<Check> proven_checks;
  std::optional<AppError> due_error;
  std::optional<AppError> report_error;
  std::chrono::milliseconds report_delay{0};
  mutable std::mutex mutex;

  std::vector<Check> reports() const {
    std::lock_guard lock(mutex);
    return reports_;
  }
  int calls() const { return calls_.load(); }

  Task<Result<std::string>> my_address() const override {
    ++calls_;
    std::lock_guard lock(mutex);
    if (!address) {
      co_return AppError::rule(ErrorCode::Locked, "No wallet to sign the transaction: create, import or connect one first.");
    }
    co_return *address;
  }
  Task<Result<Timing>> timing() const override {
    ++calls_;
    std::lock_guard lock(mutex);
    co_return times;
  }
  Task<Result<bool>> proven(std::string, std::string provider, std::uint64_t period,
                            std::uint64_t step) const override {
    ++calls_;
    std::lock_guard lock(mutex);
    co_return proven_checks.contains({provider, period, step});
  }
  Task<Result<std::uint64_t>> due_slots(std::string, std::string provider, std::uint64_t period,
                                        std::uint64_t step) const override {
    ++calls_;
    std::lock_guard lock(mutex);
    if (due_error) {
      co_return *due_error;
    }
    co_return not_due.contains({provider, period, step}) ? 0 : due;
  }
  Task<Result<std::string>> report_missed(std::string, std::string provider, std::uint64_t period,
                                          std::uint64_t step) const override {
    ++calls_;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      if (report_error) {
        co_return *report_error;
      }
      delay = report_delay;
    }
    if (delay.count() > 0) {
      co_await runtime::sleep_for(delay);
    }
    std::lock_guard lock(mutex);
    reports_.emplace_back(provider, period, step);
    // Like the market: a reported check counts as proven from then on.
    proven_checks.insert({provider, period, step});
    co_return "0x" + std::string(63, 'c') + std::to_string(reports_.size() % 10);
  }

 private:
  mutable std::vector<Check> reports_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace velnar::node::slashing_watch::testing
