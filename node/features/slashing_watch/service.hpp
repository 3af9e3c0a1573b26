// SlashingWatchService: the renter's reporter of hosts' missed proofs. Each
// pass walks the wallet's matched slots, takes every check whose proof window
// has closed, asks the market whether the host proved it, and reports each
// miss once, leaving a marker row in `outbox`. Shared by reference counting;
// passes may be started from any task, and they run one at a time under the
// service's lock, which also guards the in-memory set of settled checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/schedule.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/async_mutex.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {
class ChainSyncService;
}

namespace velnar::node::slashing_watch {

class WatchChain;

// The most recent checks of `schedule` (at most 10) whose proof window has
// closed by `now`, oldest first; all arithmetic saturating.
std::vector<std::uint64_t> closed_checks(const core::Schedule& schedule, std::uint64_t now, std::uint64_t genesis,
                                         std::uint64_t period_len, std::uint64_t window);

// "missed_proof:{provider}:{period}:{step}", the marker's business key.
std::string missed_proof_key(const std::string& provider, std::uint64_t period, std::uint64_t step);

class SlashingWatchService {
 public:
  SlashingWatchService(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                       std::shared_ptr<const WatchChain> chain, std::shared_ptr<const clock::Clock> clock);

  // One pass; answers the misses it reported. The errors of the address,
  // timing, index and marker reads, of due_slots, proven and the marker
  // insert end the pass (reports already sent stay sent); a failed report is
  // logged and tried again next pass. Waits for a pass already running.
  Task<Result<std::uint64_t>> tick();

 private:
  using Check = std::tuple<std::string, std::uint64_t, std::uint64_t>;  // provider, period, step

  Task<Result<std::uint64_t>> pass();

  const db::Pool pool_;
  const std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  const std::shared_ptr<const WatchChain> chain_;
  const std::shared_ptr<const clock::Clock> clock_;
  runtime::AsyncMutex pass_lock_;  // held across one whole pass
  std::set<Check> handled_;        // under pass_lock_: checks that need nothing more
};

// The shared service with an empty set of settled checks; only constructs.
std::shared_ptr<SlashingWatchService> build(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                            std::shared_ptr<const WatchChain> chain,
                                            std::shared_ptr<const clock::Clock> clock);

// The watch loop: a pass at once and then every `interval` until `token` is
// cancelled; a failed pass is logged at DEBUG.
Task<void> run_watch(std::shared_ptr<SlashingWatchService> service, std::chrono::milliseconds interval,
                     runtime::CancelToken token);

}  // namespace velnar::node::slashing_watch
