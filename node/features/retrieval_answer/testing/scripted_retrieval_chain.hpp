// ScriptedRetrievalChain: a RetrievalChain whose answers a test sets. Opened
// challenges are listed by block; every log query's window and every answer
// are recorded, and an answer marks the challenge answered like the contract.
// For tests only; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/features/retrieval_answer/ports/retrieval_chain.hpp"

namespace velnar::node::retrieval_answer::testing {

// Stands in for the market in memory: tests fill the public script fields, and the overridden
// calls read them under one mutex. The block-to-ids map feeds the log query and the id-to-record
// map feeds the lookup, and neither fills the other, so a test sets both for a challenge to be
// listed and then found. A successful answer is recorded and written back into the record map,
// where the next lookup sees it.
struct SentAnswer {
  std::string key;
  std::uint64_t challenge_id = 0;
  std::vector<std::uint8_t> leaves;
  std::vector<core::Bytes32> proof;
};

class ScriptedRetrievalChain final : public RetrievalChain {
 public:
  ScriptedRetrievalChain() { me_addr.fill(0x11); }

  // ---- Script (guarded by the mutex) ----
  std::optional<AppError> me_error;
  core::Address me_addr{};
  std::uint64_t head = 0;
  // Challenge ids opened per block, in log order.
  std::map<std::uint64_t, std::vector<std::uint64_t>> opened;
  // Log queries whose window starts at this block fail.
  std::optional<std::uint64_t> failing_window;
  std::map<std::uint64_t, ChainChallenge> challenges;
  std::optional<AppError> answer_error;
  // Public so that a test can hold it while changing the script under running tasks. It is not
  // recursive: release it before calling any method here, since each of them locks it. No
  // coroutine below awaits while holding it.
  mutable std::mutex mutex;

  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows() const {
    std::lock_guard lock(mutex);
    return windows_;
  }
  std::vector<SentAnswer> answers() const {
    std::lock_guard lock(mutex);
    return answers_;
  }
  int head_reads() const {
    std::lock_guard lock(mutex);
    return head_reads_;
  }

  // ---- RetrievalChain ----
  Result<core::Address> me() const override {
    std::lock_guard lock(mutex);
    if (me_error) {
      return tl::unexpected(*me_error);
    }
    return me_addr;
  }
  Task<Result<std::uint64_t>> head_block() const override {
    std::lock_guard lock(mutex);
    ++head_reads_;
    co_return head;
  }
  Task<Result<std::vector<std::uint64_t>>> opened_challenges(core::Address, std::uint64_t first_block,
                                                             std::uint64_t last_block) const override {
    std::lock_guard lock(mutex);
    windows_.emplace_back(first_block, last_block);
    // An empty failing_window equals no block, so nothing fails by default. The window is recorded
    // before this check, so failed queries also show up in windows().
    if (failing_window == first_block) {
      co_return AppError::chain("The log query failed.");
    }
    std::vector<std::uint64_t> ids;
    // Both ends are inclusive: with blocks 5, 8 and 12 scripted, the window 5 to 8 yields the ids
    // of 5 and 8. A window whose first block is past its last yields none.
    for (auto it = opened.lower_bound(first_block); it != opened.end() && it->first <= last_block; ++it) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
    }
    co_return ids;
  }
  Task<Result<std::optional<ChainChallenge>>> get_challenge(std::uint64_t challenge_id) const override {
    std::lock_guard lock(mutex);
    auto it = challenges.find(challenge_id);
    if (it == challenges.end()) {
      // An unknown id is a success holding an empty optional, not an error.
      co_return std::optional<ChainChallenge>();
    }
    co_return std::optional<ChainChallenge>(it->second);
  }
  Task<Result<std::string>> answer_retrieval(std::string business_key, std::uint64_t challenge_id,
                                             std::vector<std::uint8_t> leaves,
                                             std::vector<core::Bytes32> proof) const override {
    std::lock_guard lock(mutex);
    // Checked before anything is recorded, so a failed answer leaves both answers() and the
    // challenge's status untouched.
    if (answer_error) {
      co_return tl::unexpected(*answer_error);
    }
    answers_.push_back(SentAnswer{business_key, challenge_id, std::move(leaves), std::move(proof)});
    // The cast is needed because the method is const and the map is not mutable, so the object
    // itself must not be declared const. An id missing from the script gets a default record here,
    // which later lookups then find.
    const_cast<ScriptedRetrievalChain*>(this)->challenges[challenge_id].status = 1;
    co_return "0x" + std::string(64, 'd');
  }

 private:
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> windows_;
  mutable std::vector<SentAnswer> answers_;
  mutable int head_reads_ = 0;
};

}  // namespace velnar::node::retrieval_answer::testing
