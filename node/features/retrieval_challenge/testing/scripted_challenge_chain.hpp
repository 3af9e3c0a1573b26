// ScriptedChallengeChain: a ChallengeChain whose answers a test sets, keeping
// challenges like the market does (an opened one is open until answered or
// reported). Every open and report is recorded; a report can be held back to
// show overlapping passes. For tests only; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/features/retrieval_challenge/ports/challenge_chain.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::retrieval_challenge::testing {

class ScriptedChallengeChain final : public ChallengeChain {
 public:
  struct Opened {
    std::uint64_t order = 0;
    std::uint32_t slot = 0;
    std::uint64_t start = 0;
    std::uint32_t count = 0;
  };

  // ---- Script (guarded by the mutex) ----
  std::uint64_t period = 600;
  std::optional<AppError> period_error;
  std::optional<AppError> open_error;
  mutable std::uint64_t next_id = 7;
  std::uint64_t deadline_after_open = 1'700'003'600;
  // Read-backs of `challenge` that fail before the reads succeed again.
  mutable int failing_reads = 0;
  // Fails every read once this many reads have succeeded (none: never).
  std::optional<int> reads_before_failure;
  std::optional<AppError> report_error;
  std::chrono::milliseconds report_delay{0};
  mutable std::map<std::uint64_t, ChallengeState> challenges;
  mutable std::mutex mutex;

  std::vector<Opened> opened() const {
    std::lock_guard lock(mutex);
    return opened_;
  }
  std::vector<std::uint64_t> reports() const {
    std::lock_guard lock(mutex);
    return reports_;
  }
  int reads() const { return reads_.load(); }
  int calls() const { return calls_.load(); }

  Task<Result<std::uint64_t>> period_len() const override {
    ++calls_;
    std::lock_guard lock(mutex);
    if (period_error) {
      co_return *period_error;
    }
    co_return period;
  }
  Task<Result<std::uint64_t>> open(std::uint64_t order_id, std::uint32_t slot, std::uint64_t first_leaf,
                                   std::uint32_t leaf_count) const override {
    ++calls_;
    std::lock_guard lock(mutex);
    if (open_error) {
      co_return *open_error;
    }
    opened_.push_back(Opened{order_id, slot, first_leaf, leaf_count});
    const std::uint64_t id = next_id++;
    challenges[id] = ChallengeState{deadline_after_open, 0};
    co_return id;
  }
  Task<Result<ChallengeState>> challenge(std::uint64_t challenge_id) const override {
    ++calls_;
    std::lock_guard lock(mutex);
    if (failing_reads > 0) {
      --failing_reads;
      co_return AppError::chain("The challenge read failed.");
    }
    if (reads_before_failure && reads_ >= *reads_before_failure) {
      co_return AppError::chain("The challenge read failed.");
    }
    ++reads_;
    auto it = challenges.find(challenge_id);
    co_return it == challenges.end() ? ChallengeState{} : it->second;
  }
  Task<Result<std::string>> report_missed(std::uint64_t challenge_id) const override {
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
    reports_.push_back(challenge_id);
    // Like the market: a second report of one challenge is refused.
    ChallengeState& state = challenges[challenge_id];
    if (state.status == 2) {
      co_return AppError::chain("execution reverted: not open");
    }
    state.status = 2;
    co_return std::string("0x") + std::string(64, 'b');
  }

 private:
  mutable std::vector<Opened> opened_;
  mutable std::vector<std::uint64_t> reports_;
  mutable std::atomic<int> reads_{0};
  mutable std::atomic<int> calls_{0};
};

}  // namespace velnar::node::retrieval_challenge::testing
