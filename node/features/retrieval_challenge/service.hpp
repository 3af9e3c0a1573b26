// RetrievalChallengeService: the renter's checks of a host that may no longer
// serve a stored shard. `check` probes a short random run of leaves off chain
// and opens a retrieval challenge on the market when every probe fails;
// `report_overdue` settles the renter's open challenges past their deadline,
// reporting unanswered ones; `run_deadlines` is the loop around it. Shared by
// reference counting; every operation may run from any task at once, and the
// settlements run one at a time under the service's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}
namespace velnar::node::wallet {
class WalletService;
}

namespace velnar::node::retrieval_challenge {

class ChallengeChain;
class SegmentProbe;

inline constexpr std::string_view kSlotNotMatched = "This slot is not matched.";
inline constexpr std::string_view kAnsweredOffchain = "answered_offchain";
inline constexpr std::string_view kOpened = "opened";
inline constexpr std::string_view kCooldown = "cooldown";

// The result of a check.
struct ChallengeOut {
  std::string outcome;                        // kAnsweredOffchain, kOpened or kCooldown
  std::optional<std::uint64_t> challenge_id;  // only when opened
  std::uint64_t leaf_start = 0;
  std::uint32_t leaf_count = 0;
  friend bool operator==(const ChallengeOut&, const ChallengeOut&) = default;
};

// One of the renter's challenge rows.
struct ChallengeRecord {
  std::int64_t challenge_id = 0;
  std::int64_t order_id = 0;
  std::int64_t slot = 0;
  std::int64_t leaf_start = 0;
  std::int64_t leaf_count = 0;
  std::int64_t deadline = 0;  // 0 until the market's deadline is known
  std::string state;          // "open", "answered" or "missed"
  std::int64_t updated_at = 0;
  friend bool operator==(const ChallengeRecord&, const ChallengeRecord&) = default;
};

// The probed run of leaves: up to 4 leaves at a uniform start inside a shard
// of `leaf_count` leaves (negative as 0); one leaf at 0 for an empty shard.
struct LeafRun {
  std::uint64_t start = 0;
  std::uint32_t count = 0;
  friend bool operator==(const LeafRun&, const LeafRun&) = default;
};
LeafRun leaf_run(std::int64_t leaf_count, std::uint64_t random);

// How many probes a check makes and the pause between two: 2 and 10 s when
// step (at least 1) times the period is below an hour, else 3 and 30 s.
struct AttemptPlan {
  int attempts = 0;
  std::chrono::seconds pause{0};
  friend bool operator==(const AttemptPlan&, const AttemptPlan&) = default;
};
AttemptPlan attempt_plan(std::int64_t step, std::uint64_t period_len);

// Whether `data` is exactly `count` leaves that verify at start.. against
// `root` in a tree of `leaf_count` leaves with the multiproof `proof`.
bool segment_valid(const core::Hash& root, std::uint64_t leaf_count, std::uint64_t start, std::uint32_t count,
                   std::span<const std::uint8_t> data, std::span<const core::Hash> proof);

struct ChallengeOptions {
  bool retry_pause = true;  // false: no pause between probes (tests)
  // Longest wait for one probe's answer; a silent host counts as failed.
  std::chrono::milliseconds probe_timeout{15'000};
};

class RetrievalChallengeService {
 public:
  RetrievalChallengeService(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                            std::shared_ptr<const ChallengeChain> chain, std::shared_ptr<SegmentProbe> probe,
                            std::shared_ptr<wallet::WalletService> wallet, std::shared_ptr<const clock::Clock> clock,
                            ChallengeOptions options);

  // Probes the host of the order's matched slot and opens a challenge when
  // every probe fails. NotFound kSlotNotMatched; the errors of the index
  // reads, the period read, `open` (but a refusal naming a cooldown, which is
  // the outcome kCooldown) and of the row insert. Once `open` answers, the
  // row is written (deadline 0 when the read-back fails) and the outcome is
  // kOpened. Takes up to the plan's pauses plus one probe timeout per attempt.
  Task<Result<ChallengeOut>> check(std::uint64_t order_id, std::uint32_t slot);

  // The renter's challenge rows, highest id first. Db error.
  Task<Result<std::vector<ChallengeRecord>>> list() const;

  // Adopts the indexed challenges of the wallet's orders that have no row,
  // then settles every open row past its deadline (a 0 deadline is read from
  // the market first): answered, missed, or reported missed now. Answers how
  // many it reported; the first chain or database error ends the pass.
  // Passes run one at a time.
  Task<Result<std::uint64_t>> report_overdue();

  // The clock's seconds, saturated at 2^63 - 1.
  std::int64_t now() const;

 private:
  Task<Result<void>> adopt_indexed();
  Task<Result<std::uint64_t>> settle_overdue();

  const db::Pool pool_;
  const std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  const std::shared_ptr<const ChallengeChain> chain_;
  const std::shared_ptr<SegmentProbe> probe_;
  const std::shared_ptr<wallet::WalletService> wallet_;
  const std::shared_ptr<const clock::Clock> clock_;
  const ChallengeOptions options_;
  runtime::AsyncMutex settle_lock_;  // held across one whole report_overdue
};

// The shared service; only constructs.
std::shared_ptr<RetrievalChallengeService> build(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                                 std::shared_ptr<const ChallengeChain> chain,
                                                 std::shared_ptr<SegmentProbe> probe,
                                                 std::shared_ptr<wallet::WalletService> wallet,
                                                 std::shared_ptr<const clock::Clock> clock,
                                                 ChallengeOptions options = {});

// The deadline loop: report_overdue at once and then every `interval` until
// `token` is cancelled; a failed pass is logged at WARN.
Task<void> run_deadlines(std::shared_ptr<RetrievalChallengeService> service, std::chrono::milliseconds interval,
                         runtime::CancelToken token);

}  // namespace velnar::node::retrieval_challenge
