// ProofService: the host's proof service, a cheap handle to one shared record
// (every copy sees the same caches): the chain timing, read once per service
// through a once-cell, the current check period, the host's contract list and
// the per-order latest first period. Safe to use from any task at once; the
// caches are locked only for a lookup or an insert, never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/features/proofs/model.hpp"
#include "node/features/proofs/ports/hosted_shards.hpp"
#include "node/features/proofs/ports/proof_chain.hpp"
#include "node/shared/db/pool.hpp"

namespace velnar::node::clock {
class Clock;
}  // namespace velnar::node::clock

namespace velnar::node::prover {
class Prover;
}  // namespace velnar::node::prover

namespace velnar::node::proofs {

class ProofService {
 public:
  // Allocates the shared record with an empty timing cell and empty caches;
  // no input or output.
  ProofService(db::Pool pool, std::shared_ptr<const ShardSource> storage, std::shared_ptr<const ReceiptSource> offers,
               std::shared_ptr<const ProofChain> chain, std::shared_ptr<const prover::Prover> prover,
               std::shared_ptr<const clock::Clock> clock);

  // The market's timing. The chain is read at most once per service: callers
  // that race for the first read wait for one read; a failed read is returned
  // and not kept, so the next call reads again.
  Task<Result<Timing>> timing() const;
  // The check period now; none when the timing cannot be read (the error is
  // dropped) or the time is before genesis.
  Task<std::optional<std::uint64_t>> current_period() const;

  // One entry per stored shard that is matching, matched or released, newest
  // first. A failed slot read only leaves that entry without a chain view; a
  // failure of the shard list, a count or a receipt read fails the call.
  Task<Result<std::vector<HostedContract>>> list_contracts() const;

  // The latest first period among the order's matched slots (own first period
  // included), reading slots 0..1023 except the own slot until the order ends;
  // recorded for the order with `period`. A failed read returns its error and
  // records nothing.
  Task<Result<std::uint64_t>> read_latest_first(std::uint64_t order_id, std::uint64_t own_first,
                                                std::uint64_t period, std::uint32_t own_slot) const;

  // The cached latest first period of an order, if any.
  std::optional<OrderFirst> order_first(std::uint64_t order_id) const;
  // Marks a withdrawal attempt ("{key}:{period}"); false when it was marked already.
  bool mark_withdraw_attempt(const std::string& mark) const;
  // The latest first period with which a check's rewards were found settled.
  std::optional<std::uint64_t> settled_check(std::uint64_t order_id, std::uint64_t check) const;
  void set_settled_check(std::uint64_t order_id, std::uint64_t check, std::uint64_t first) const;

  const db::Pool& pool() const;
  const std::shared_ptr<const ProofChain>& chain() const;
  const std::shared_ptr<const prover::Prover>& prover() const;
  const std::shared_ptr<const clock::Clock>& clock() const;
  const std::shared_ptr<const ShardSource>& storage() const;
  const std::shared_ptr<const ReceiptSource>& offers() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The feature's constructor: ProofService with the same arguments.
ProofService build(db::Pool pool, std::shared_ptr<const ShardSource> storage,
                   std::shared_ptr<const ReceiptSource> offers, std::shared_ptr<const ProofChain> chain,
                   std::shared_ptr<const prover::Prover> prover, std::shared_ptr<const clock::Clock> clock);

// The lower-case name of a slot status: "open", "matched", "terminated",
// "cancelled", "withdrawn", "unknown".
std::string_view slot_status_text(offers::SlotStatus status);

// The health of a contract (rules in order): Terminated on chain; MissedOnce
// when the last miss m (not 0, not 2^64 - 1) lies less than 10 * max(step, 1)
// periods before the current one; Terminated when the stored error is the
// termination reason; Active otherwise.
ContractHealth contract_health(const std::optional<ChainSlot>& view, std::optional<std::uint64_t> current,
                               std::uint64_t step, const std::optional<std::string>& error);

// 75 % of per_check (rounded down) for each accepted check, saturating.
core::U128 earned(core::U128 per_check, std::uint64_t accepted);

}  // namespace velnar::node::proofs
