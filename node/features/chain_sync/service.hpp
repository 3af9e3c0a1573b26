// ChainSyncService, the chain index: it mirrors the market contract into the
// node's database one window of blocks per step, records the node's own
// orders, file keys and cancellations, and answers every read of the market
// from its tables. Shared by reference counting; the reads and recording
// operations may run from any task at once, `step` and `sync_transfers` only
// from the index loop's task. A caller keeps the service alive while one of
// its operations runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/integrations/chain/sync_source.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::chain_sync {

// "The chain sync cursor is corrupted."
inline constexpr std::string_view kCorruptCursor = "The chain sync cursor is corrupted.";

class ChainSyncService {
 public:
  ChainSyncService(db::Pool pool, std::shared_ptr<const clock::Clock> clock, std::uint64_t start_block);
  ChainSyncService(const ChainSyncService&) = delete;
  ChainSyncService& operator=(const ChainSyncService&) = delete;

  // The index clock in Unix seconds, saturated at 2^63 - 1.
  std::int64_t now() const;
  // True while the last step's window ended more than one window before the head.
  bool lagging() const { return lagging_.load(std::memory_order_acquire); }
  // The change counter: raised by one after a step whose window held a log,
  // after each recording operation and for each decoded wallet transfer.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  const db::Pool& pool() const { return pool_; }
  // The last block the index has read (start_block - 1 before the first
  // step); Storage kCorruptCursor for a damaged cursor.
  Task<Result<std::uint64_t>> read_cursor() const;
  std::uint64_t start_block() const { return start_block_; }

  // ---- the index step ----

  // Indexes the next window of at most 5000 blocks after the cursor: stores
  // the window's known events, re-reads the offers of hosts named by offer
  // events and every slot of each touched or live order, then moves the
  // cursor to the window's end. Answers the blocks the cursor advanced (0
  // when the head is not above it). Any failure ends the step with that error
  // and leaves the cursor, so the next step repeats the whole window; a
  // corrupt cursor is the Storage error kCorruptCursor.
  Task<Result<std::uint64_t>> step(std::shared_ptr<const chain::SyncSource> source);

  // Scans at most `limit` windows of the payment token's Transfer logs of
  // `account`, stores them as "Transfer" events and moves the account's
  // transfer cursor; answers the blocks the cursor advanced.
  Task<Result<std::uint64_t>> sync_transfers(std::shared_ptr<const chain::SyncSource> source, core::Address token,
                                             core::Address account, std::uint32_t limit);

  // ---- recording operations: each raises the version once all its
  // statements succeeded; a failed statement ends it with its error ----

  // An order the node placed: its terms (placed now; an indexed order keeps
  // its placing time), its manifest and one open slot per root with a leaf count.
  // With keep_indexed, an order the index already holds keeps its row whole
  // (for records made of fallback values that must not replace the chain's).
  Task<Result<void>> record_placed(NewOrder order, bool keep_indexed = false);
  // The order's file key, stored as given.
  Task<Result<void>> record_public(std::uint64_t order_id, std::string file_key);
  // The order's open slots become cancelled; matched slots keep their status.
  Task<Result<void>> record_cancelled(std::uint64_t order_id);

  // ---- reads: one statement each; an absent row is none or an empty list ----

  // Every offer whose active flag is set, in no defined order.
  Task<Result<std::vector<OfferRow>>> active_offers() const;
  // The provider's offer, active or not; the address is matched as given.
  Task<Result<std::optional<OfferRow>>> offer(std::string provider) const;
  // Ids of 2^63 and more are looked up as 2^63 - 1.
  Task<Result<std::optional<OrderRow>>> order(std::uint64_t order_id) const;
  // The owner's orders (address in any letter case), highest id first.
  Task<Result<std::vector<OrderRow>>> orders_by_owner(std::string owner) const;
  Task<Result<std::vector<OrderRow>>> all_orders() const;
  // The order's slots by index.
  Task<Result<std::vector<SlotRow>>> slots(std::uint64_t order_id) const;
  // The slots a host holds (address in any letter case), by order, then slot.
  Task<Result<std::vector<SlotRow>>> slots_of_provider(std::string provider) const;
  // Events newest first, at most `limit`: of that name (exact) when given,
  // where the party (any letter case) is owner or provider when given, with
  // ts >= since.
  Task<Result<std::vector<EventRow>>> events(std::optional<std::string> name, std::optional<std::string> party,
                                             std::int64_t since, std::int64_t limit) const;
  // The events of that name about one order, whoever their parties are (a
  // payment names only its host), newest first, at most `limit`.
  Task<Result<std::vector<EventRow>>> order_events(std::string name, std::uint64_t order_id,
                                                   std::int64_t limit) const;

 private:
  void bump_version() { version_.fetch_add(1, std::memory_order_acq_rel); }

  const db::Pool pool_;
  const std::shared_ptr<const clock::Clock> clock_;
  const std::uint64_t start_block_;
  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> lagging_{false};
};

// A service with version 0 and lagging false; only constructs.
std::shared_ptr<ChainSyncService> build(db::Pool pool, std::shared_ptr<const clock::Clock> clock,
                                        std::uint64_t start_block);

}  // namespace velnar::node::chain_sync
