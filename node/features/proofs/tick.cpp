// One proof cycle (tick) and the proof loop (run_proofs): the due owners are
// proved, closed checks settled, and every matched shard's slot followed to
// its release. A cycle runs inside the loop's task, one at a time, and awaits
// its chain calls one after another; it may be dropped at any wait, and what
// it already wrote (outbox rows, shard states, cache entries) stays.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/schedule.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/outbox/outbox_table.hpp"
#include "node/shared/runtime/cancel_token.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::proofs {
namespace asio = boost::asio;
namespace {

using core::add_saturating;
using core::mul_saturating;

// What every stage of one cycle reads.
struct Cycle {
  Timing timing;
  // Read from the clock once per cycle, after the timing read; every stage compares against this
  // one value however long its awaits take.
  std::uint64_t now = 0;
  std::uint64_t period = 0;
};

// A stored step of 0 counts as 1. With 0, all the checks of a schedule would fall on the same
// period.
std::uint64_t step_or_one(std::uint64_t step) { return std::max<std::uint64_t>(step, 1); }

bool all_zero(const core::Bytes32& seed) {
  return std::all_of(seed.begin(), seed.end(), [](std::uint8_t b) { return b == 0; });
}

// Asks the outbox whether the row under this key is confirmed. A failed read comes back as an
// error, not as false, so each caller decides whether it stops the stage.
Task<Result<bool>> confirmed(ProofService service, std::string key) {
  db::Pool pool = service.pool();
  co_return co_await outbox::is_confirmed(std::move(pool), std::move(key));
}

// The period's seed, opening the period when it has none yet.
Task<Result<core::Bytes32>> ensure_seed(ProofService service, std::uint64_t c, TickReport* report) {
  const std::shared_ptr<const ProofChain> chain = service.chain();
  VELNAR_CO_TRY_ASSIGN(core::Bytes32 seed, co_await chain->period_seed(c));
  if (!all_zero(seed)) {
    co_return seed;
  }
  // The key depends on the period alone, for example "open_period:12", so a retry in a later cycle
  // reuses it instead of making a second one.
  std::string key = "open_period:" + std::to_string(c);
  VELNAR_CO_TRY(co_await chain->open_period(std::move(key), c));
  // Set before the seed is read again, so the report shows the opening even if that read fails or
  // still finds no seed.
  report->opened = true;
  VELNAR_CO_TRY_ASSIGN(seed, co_await chain->period_seed(c));
  if (all_zero(seed)) {
    co_return AppError::chain("Period " + std::to_string(c) + " has no sampling seed yet.");
  }
  log::info(kProofsTarget, "đã mở kỳ", {{"period", c}});
  co_return seed;
}

// Proves the due entries one after another and keeps failures local: one owner's error is logged
// and the next entry still runs. The report is a pointer into tick's frame, so this task must be
// awaited there.
Task<void> prove_due(ProofService service, Cycle cycle, std::set<OwnerCheck> due, TickReport* report) {
  // The seeds of this cycle; a failed read is not kept.
  std::map<std::uint64_t, core::Bytes32> seeds;
  for (const OwnerCheck& entry : due) {
    const auto& [owner, c, step] = entry;
    auto cached = seeds.find(c);
    if (cached == seeds.end()) {
      Task<Result<core::Bytes32>> read = ensure_seed(service, c, report);
      Result<core::Bytes32> seed = co_await std::move(read);
      if (!seed) {
        log::warn(kProofsTarget, "không mở được kỳ", {{"period", c}, {"error", seed.error()}});
        // The entry goes into neither the submitted nor the failed list. Nothing was cached, so
        // the next entry of the same period tries to get the seed again.
        continue;
      }
      cached = seeds.emplace(c, *seed).first;
    }
    std::string who = owner;
    Result<std::optional<std::string>> proved = co_await service.prove_owner(cached->second, std::move(who), c, step,
                                                                             cycle.timing);
    if (!proved) {
      log::warn(kProofsTarget, "bằng chứng định kỳ lỗi",
                {{"owner", owner}, {"period", c}, {"step", step}, {"error", proved.error()}});
      report->failed.push_back(entry);
    } else if (*proved) {
      report->submitted.push_back(entry);
    }
  }
}

// The end of check k of a schedule based at b: its next check's window end.
std::uint64_t check_end(const Cycle& cycle, std::uint64_t b, std::uint64_t k, std::uint64_t step, std::uint64_t w) {
  // With genesis 1000, period_len 100, b = 5, step 2 and k = 0, p is 7 and the end is 1700 + w.
  // The sums saturate, so huge values give a far end rather than wrapping round to an early one.
  const std::uint64_t p = add_saturating(b, mul_saturating(add_saturating(k, 1), step));
  return add_saturating(add_saturating(cycle.timing.genesis, mul_saturating(p, cycle.timing.period_len)), w);
}

// Settles closed checks in two passes per order: candidates are found from the shard's own first
// period, then tested again from x, the order's latest first period. A failed chain or outbox read
// returns at once and leaves the remaining orders for a later cycle; a failed settlement send does
// not.
Task<Result<void>> settle(ProofService service, Cycle cycle, std::map<std::uint64_t, HostedShard> orders,
                          TickReport* report) {
  const std::shared_ptr<const ProofChain> chain = service.chain();
  for (const auto& [order, r] : orders) {
    if (!r.first_period) {
      continue;
    }
    const std::uint64_t first = *r.first_period;
    const std::uint64_t step = step_or_one(r.step);
    const std::uint64_t w = window(cycle.timing, step);
    std::vector<std::uint64_t> candidates;
    // The ends never decrease as k grows, so the first check still running ends the search.
    for (std::uint64_t k = 0; k < r.checks && cycle.now >= check_end(cycle, first, k, step, w); ++k) {
      candidates.push_back(k);
    }
    if (candidates.empty()) {
      continue;
    }
    std::uint64_t x = 0;
    const std::optional<OrderFirst> entry = service.order_first(order);
    // A remembered latest first period is consulted for one step: recorded in period 10 with step
    // 3, it serves periods 10 to 12, and from 13 on the value is read afresh.
    if (entry && cycle.period < add_saturating(entry->period, step)) {
      const std::uint64_t x0 = entry->latest_first;
      // There is work only if some candidate has ended counted from x0 and is not yet marked
      // settled for x0. Otherwise the order is skipped without any chain call.
      const bool work = std::any_of(candidates.begin(), candidates.end(), [&](std::uint64_t k) {
        return service.settled_check(order, k) != x0 && cycle.now >= check_end(cycle, x0, k, step, w);
      });
      if (!work) {
        continue;
      }
      // An entry from this very period is used as it is. An older one is good enough to skip an
      // order, but x is read again before anything is settled on it.
      if (cycle.period == entry->period) {
        x = x0;
      } else {
        VELNAR_CO_TRY_ASSIGN(x, co_await service.read_latest_first(order, first, cycle.period, r.slot));
      }
    } else {
      VELNAR_CO_TRY_ASSIGN(x, co_await service.read_latest_first(order, first, cycle.period, r.slot));
    }
    for (const std::uint64_t k : candidates) {
      // Settled marks hold the x they were made for, so a changed x makes the check eligible
      // again. The end is also counted from x: with first 5, x = 6, step 2 and k = 0, the check is
      // a candidate once period 7's window ends but is settled only after period 8's.
      if (service.settled_check(order, k) == x || cycle.now < check_end(cycle, x, k, step, w)) {
        continue;
      }
      VELNAR_CO_TRY_ASSIGN(const core::U128 pool, co_await chain->reward_pool(order, k));
      // An empty pool leaves nothing to share out; the mark spares later cycles this read for as
      // long as x stays the same.
      if (pool == 0) {
        service.set_settled_check(order, k, x);
        continue;
      }
      // x is part of the key, for example "settle_rewards:7:0:12". Without it, a confirmed
      // settlement for an earlier x would pass for this one.
      const std::string key =
          "settle_rewards:" + std::to_string(order) + ":" + std::to_string(k) + ":" + std::to_string(x);
      std::string send_key = key;
      Result<std::string> sent = co_await chain->settle_rewards(std::move(send_key), order, k);
      // A failed send does not end the check: an earlier send under the same key may be confirmed,
      // or the pool may be empty by now, and either one marks it settled below.
      if (sent) {
        report->settled.emplace_back(order, k);
      } else {
        log::debug(kProofsTarget, "không chia được thưởng",
                   {{"order_id", order}, {"check", k}, {"error", sent.error()}});
      }
      VELNAR_CO_TRY_ASSIGN(const bool done, co_await confirmed(service, key));
      if (done) {
        service.set_settled_check(order, k, x);
        continue;
      }
      VELNAR_CO_TRY_ASSIGN(const core::U128 left, co_await chain->reward_pool(order, k));
      // If the pool still holds something and the key is unconfirmed, no mark is set, so a later
      // cycle takes the check up again under the same key.
      if (left == 0) {
        service.set_settled_check(order, k, x);
      }
    }
  }
  co_return Result<void>();
}

// Reports the host's own missed checks of an ended contract based at b.
// Never fails: an unreadable record or outbox row and a chain error skip a check.
Task<void> report_own_misses(ProofService service, HostedShard s, std::uint64_t b, core::Address owner,
                             core::Address me, TickReport* report) {
  const std::shared_ptr<const ProofChain> chain = service.chain();
  const std::uint64_t step = step_or_one(s.step);
  // With b = 10, step 2 and 3 checks, the periods looked at are 10, 12 and 14. Each passes the
  // local record, the outbox and the chain in that order, so the chain is asked only when neither
  // local source settles the matter.
  for (std::uint64_t k = 0; k < s.checks; ++k) {
    const std::uint64_t p = add_saturating(b, mul_saturating(k, step));
    {
      db::Pool pool = service.pool();
      std::string who = s.owner;
      const Result<std::optional<ProofRecord>> rec = co_await repo::get(std::move(pool), std::move(who), p, step);
      // Only an accepted record rules a miss out here. A missing or unreadable record, or one in
      // another state, falls through to the tests below.
      if (rec && *rec && (*rec)->state == ProofState::Accepted) {
        continue;
      }
    }
    // The key names owner, period and step but no order or slot, so contracts that share a check
    // also share one report.
    const std::string key = "report_missed_proof:" + s.owner + ":" + std::to_string(p) + ":" + std::to_string(step);
    const Result<bool> done = co_await confirmed(service, key);
    if (done && *done) {
      continue;
    }
    const Result<bool> proven = co_await chain->proven(owner, me, p, step);
    // A failed read skips the check as well: a miss is reported only when the chain answers that
    // the proof is not there.
    if (!proven || *proven) {
      continue;
    }
    std::string send_key = key;
    const Result<std::string> tx = co_await chain->report_missed_proof(std::move(send_key), owner, me, p, step);
    if (tx) {
      log::info(kProofsTarget, "đã tự kích hoạt xử phạt cho lần kiểm mình trượt",
                {{"owner", s.owner}, {"period", p}, {"step", step}, {"tx", *tx}});
      report->reported_misses.emplace_back(s.owner, p, step);
    } else {
      log::debug(kProofsTarget, "không tự kích hoạt được xử phạt",
                 {{"owner", s.owner}, {"period", p}, {"step", step}, {"error", tx.error()}});
    }
  }
}

Task<Result<void>> release(ProofService service, std::uint64_t order_id, std::uint32_t slot,
                           std::string_view reason, TickReport* report) {
  const std::shared_ptr<const ShardSource> storage = service.storage();
  std::string why(reason);
  // The report entry follows the storage call, so a shard whose release failed is not listed as
  // released.
  VELNAR_CO_TRY(co_await storage->release(order_id, slot, std::move(why)));
  report->released.emplace_back(order_id, slot);
  co_return Result<void>();
}

// The release reason of a slot no longer this host's to keep, if any.
std::optional<std::string_view> over_reason(const ProofService& service, const HostedShard& s, const ChainSlot& slot,
                                            const core::Address& me) {
  // Only a matched slot goes on to the provider comparison; for the other states the status alone
  // decides. Open and unknown slots keep their data.
  switch (slot.status) {
    case offers::SlotStatus::Open:
    case offers::SlotStatus::Unknown:
      return std::nullopt;
    case offers::SlotStatus::Terminated:
      return kReleaseTerminated;
    case offers::SlotStatus::Cancelled:
      return kReleaseNotProvider;
    case offers::SlotStatus::Withdrawn:
      return kReleaseExpired;
    case offers::SlotStatus::Matched:
      break;
  }
  if (slot.provider == me) {
    return std::nullopt;
  }
  // The sender changes when the user switches wallets; the contracts held
  // under the previous address are still this host's to prove and answer
  // for. A slot another host really took has a new first period; without a
  // stored one there is nothing to compare, so the data stays.
  // The cycle runs every few seconds: the warning is given once per slot
  // and state, not once per cycle.
  if (!s.first_period || *s.first_period == slot.first_period) {
    if (service.note_kept_foreign(s.order_id, s.slot, slot.provider, slot.first_period)) {
      log::warn(kProofsTarget, "chỗ đang thuộc địa chỉ khác với ví hiện tại, giữ lại mảnh",
                {{"order_id", s.order_id}, {"slot", s.slot}, {"provider", chain::to_hex(slot.provider)}});
    }
    return std::nullopt;
  }
  return kReleaseNotProvider;
}

// Moves one shard as far as its slot allows: keep it, release it, or, once the contract is over,
// report own misses, withdraw the collateral and then release. An error leaves the remaining steps
// undone, and lifecycle logs it and goes on to the next shard.
Task<Result<void>> lifecycle_one(ProofService service, Cycle cycle, HostedShard s, core::Address me,
                                 TickReport* report) {
  const std::shared_ptr<const ProofChain> chain = service.chain();
  VELNAR_CO_TRY_ASSIGN(const std::optional<ChainSlot> slot, co_await chain->get_slot(s.order_id, s.slot));
  const bool foreign = slot && slot->status == offers::SlotStatus::Matched && slot->provider != me;
  if (!foreign) {
    // Once the slot is absent, no longer matched or back under this address, the note is dropped,
    // so a later change to a foreign address is warned about again.
    service.forget_kept_foreign(s.order_id, s.slot);
  }
  // No slot on the chain is no reason to release; the data stays.
  if (!slot) {
    co_return Result<void>();
  }
  if (slot->status != offers::SlotStatus::Matched || slot->provider != me) {
    const std::optional<std::string_view> reason = over_reason(service, s, *slot, me);
    if (!reason) {
      co_return Result<void>();
    }
    co_return co_await release(service, s.order_id, s.slot, *reason, report);
  }
  // The first period after the last check's span: first period 5, step 2 and 3 checks give checks
  // at 5, 7 and 9 and an end of 11. The slot's first period is used, not the stored one.
  const std::uint64_t end = add_saturating(slot->first_period, mul_saturating(s.step, s.checks));
  // Reaching the end period is not enough; the window that opens with it must have closed too,
  // since the last check runs until then.
  if (cycle.period < end || cycle.now < window_end(cycle.timing, end, s.step)) {
    co_return Result<void>();
  }
  const std::string key = "withdraw_collateral:" + std::to_string(s.order_id) + ":" + std::to_string(s.slot);
  VELNAR_CO_TRY_ASSIGN(const bool done, co_await confirmed(service, key));
  // The withdrawal was confirmed in an earlier cycle that did not get as far as the release, so
  // only the release is left to do.
  if (done) {
    report->withdrawn.emplace_back(s.order_id, s.slot);
    co_return co_await release(service, s.order_id, s.slot, kReleaseExpired, report);
  }
  // Allows one attempt per slot and period, marked before anything is sent. Later cycles in the
  // same period stop here, so a failed withdrawal, and the miss reports before it, wait for the
  // next period.
  if (!service.mark_withdraw_attempt(key + ":" + std::to_string(cycle.period))) {
    co_return Result<void>();
  }
  const Result<core::Address> owner = parse_owner(s.owner);
  // An owner text that does not parse only costs the miss reports; the withdrawal still goes
  // ahead.
  if (owner) {
    // Has to run before the release below, because later cycles follow only matched shards. Failed
    // reports do not hold the withdrawal back.
    Task<void> misses = report_own_misses(service, s, slot->first_period, *owner, me, report);
    co_await std::move(misses);
  }
  std::string send_key = key;
  // On failure the function returns here and the shard stays unreleased, so the data is not given
  // up before the withdrawal call has succeeded.
  VELNAR_CO_TRY(co_await chain->withdraw_collateral(std::move(send_key), s.order_id, s.slot));
  report->withdrawn.emplace_back(s.order_id, s.slot);
  co_return co_await release(service, s.order_id, s.slot, kReleaseExpired, report);
}

Task<void> lifecycle(ProofService service, Cycle cycle, std::vector<HostedShard> shards, TickReport* report) {
  const std::shared_ptr<const ProofChain> chain = service.chain();
  const Result<core::Address> me = co_await chain->me();
  // Without an address of its own the host cannot tell its slots from others', so no shard is
  // followed in this cycle.
  if (!me) {
    co_return;
  }
  for (HostedShard& s : shards) {
    // Copied out because the shard is moved into the call below, while the warning still needs its
    // ids.
    const std::uint64_t order_id = s.order_id;
    const std::uint32_t slot = s.slot;
    Task<Result<void>> one = lifecycle_one(service, cycle, std::move(s), *me, report);
    const Result<void> done = co_await std::move(one);
    if (!done) {
      log::warn(kProofsTarget, "theo dõi hợp đồng lỗi",
                {{"order_id", order_id}, {"slot", slot}, {"error", done.error()}});
    }
  }
}

}  // namespace

Task<Result<TickReport>> ProofService::tick() const {
  // The coroutine works on its own copy from here on. Its body starts only when the task is first
  // awaited, so the service must still exist at that moment.
  const ProofService self = *this;
  TickReport report;
  // 1. The period.
  VELNAR_CO_TRY_ASSIGN(const Timing timing, co_await self.timing());
  const std::uint64_t now = self.clock()->now();
  const std::optional<std::uint64_t> period = period_at(timing, now);
  // Without a current period there is nothing to prove or settle; the report goes back with its
  // period unset.
  if (!period) {
    co_return report;
  }
  report.period = period;
  const Cycle cycle{timing, now, *period};
  // 2. The due owners, each (owner, check, step) once, owners byte by byte.
  const std::shared_ptr<const ShardSource> storage = self.storage();
  VELNAR_CO_TRY_ASSIGN(std::vector<HostedShard> shards, co_await storage->list_matched());
  std::set<OwnerCheck> due;
  std::map<std::uint64_t, HostedShard> orders;
  for (const HostedShard& s : shards) {
    // Keeps the first shard listed for each order. One is enough, as settlement is tracked by
    // order and check, not by slot.
    orders.emplace(s.order_id, s);
    // Such a shard has no schedule to prove, but it stays in the list and its slot is still
    // followed in stage 5.
    if (!s.first_period) {
      continue;
    }
    const std::optional<std::uint64_t> c = due_check(timing, core::Schedule{*s.first_period, s.step, s.checks},
                                                     cycle.period, now);
    if (c) {
      // Two shards of one owner that share a check and step collapse into one entry, so the owner
      // is proved once for both.
      due.emplace(s.owner, *c, s.step);
    }
  }
  // Must be read before the set is moved into prove_due.
  report.due = !due.empty();
  // 3. Proofs.
  Task<void> proofs = prove_due(self, cycle, std::move(due), &report);
  co_await std::move(proofs);
  // 4. Settlement; its first read failure leaves the rest to the next cycle.
  Task<Result<void>> rewards = settle(self, cycle, std::move(orders), &report);
  const Result<void> settled = co_await std::move(rewards);
  if (!settled) {
    log::warn(kProofsTarget, "chia thưởng lỗi", {{"error", settled.error()}});
  }
  // 5. The slots' lifecycle.
  Task<void> follow = lifecycle(self, cycle, std::move(shards), &report);
  co_await std::move(follow);
  // 6.
  co_return report;
}

namespace {

// One cycle unless the token fires first; none when cancelled.
Task<std::optional<Result<TickReport>>> tick_or_cancel(ProofService service, runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other, so a firing token drops the cycle at its
  // current wait. Index 0 is the finished cycle, index 1 the token.
  auto winner = co_await (service.tick() || token.cancelled());
  if (winner.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(winner));
}

}  // namespace

// Runs cycles until the token fires. The pause starts only after a cycle has finished, so cycles
// never overlap and the interval is the cycle's own duration plus the pause.
Task<void> run_proofs(ProofService service, runtime::CancelToken token, std::chrono::steady_clock::duration pause) {
  // The race's cancellation is not thread-safe; a strand keeps both sides on one thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  while (!token.is_cancelled()) {
    Task<std::optional<Result<TickReport>>> race = tick_or_cancel(service, token);
    const std::optional<Result<TickReport>> cycle = co_await runtime::on_strand(strand, std::move(race));
    if (!cycle) {
      co_return;
    }
    // The outer optional tells whether the cycle was cancelled, the inner result whether it
    // failed. A failed cycle is only logged, and the loop tries again after the pause.
    if (!*cycle) {
      log::warn(kProofsTarget, "vòng bằng chứng lỗi", {{"error", cycle->error()}});
    } else if (!(*cycle)->submitted.empty() || !(*cycle)->failed.empty()) {
      const TickReport& r = **cycle;
      if (r.period) {
        log::info(kProofsTarget, "vòng bằng chứng",
                  {{"period", *r.period},
                   {"submitted", static_cast<std::uint64_t>(r.submitted.size())},
                   {"failed", static_cast<std::uint64_t>(r.failed.size())}});
      } else {
        log::info(kProofsTarget, "vòng bằng chứng",
                  {{"period", "none"},
                   {"submitted", static_cast<std::uint64_t>(r.submitted.size())},
                   {"failed", static_cast<std::uint64_t>(r.failed.size())}});
      }
    }
    const bool slept = co_await runtime::sleep_or_cancel(pause, token);
    if (!slept) {
      co_return;
    }
  }
}

}  // namespace velnar::node::proofs
