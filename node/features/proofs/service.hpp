// ProofService: the host's proof service, a cheap handle to one shared record
// (every copy sees the same caches): the chain timing, read once per service
// through a once-cell, the current check period, proving one data owner, the
// proof cycle and its loop, the host's contract list, the proof alerts and the
// per-order latest first period. Safe to use from any task at once; the caches are locked only
// for a lookup or an insert, never across a wait. Cycles must not overlap:
// run_proofs runs them one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

namespace velnar::node::runtime {
class CancelToken;
}  // namespace velnar::node::runtime

namespace velnar::node::proofs {

inline constexpr std::string_view kProofsTarget = "velnar_node::proofs";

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

  // Proves the owner's dataset for one check and submits it through the
  // outbox: the transaction hash when a proof was sent now, none when there was
  // nothing to send (accepted, given up after 3 attempts, proven on chain, or
  // no dataset). A failure once the attempt has begun is recorded as Failed
  // with its public message and returned; earlier failures are only returned.
  // Dropping the task leaves the record where it stood (a later call goes on).
  Task<Result<std::optional<std::string>>> prove_owner(core::Bytes32 seed, std::string owner, std::uint64_t period,
                                                       std::uint64_t step, Timing timing) const;

  // One proof cycle: proves the due owners, settles closed checks and follows
  // every matched shard's slot to its release. Fails only when the timing or
  // the shard list cannot be read; other failures are logged and listed.
  Task<Result<TickReport>> tick() const;

  // One entry per stored shard that is matching, matched or released, newest
  // first. A failed slot read only leaves that entry without a chain view; a
  // schedule ending past 2^63 - 1 counts no accepted proofs; a failure of the
  // shard list, a count or a receipt read fails the call.
  Task<Result<std::vector<HostedContract>>> list_contracts() const;

  // The newest proof records (period descending, then owner, then step), at
  // most `limit`; a failed read is the error.
  Task<Result<std::vector<ProofRecord>>> list_proofs(std::int64_t limit) const;

  // The proof alerts: failed proofs of the last ten checks of their schedule
  // (within 8640 periods), contracts terminated after a second miss, then
  // open checks past the middle of their window without a submitted proof.
  // Without the chain timing, or before genesis, the late-risk group is left
  // out. A failed proof or shard read fails the call.
  Task<Result<std::vector<Alert>>> alerts() const;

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
  // Notes that a slot held by another address is kept with this provider and
  // first period; true when that is new for the slot (first seen, or changed).
  bool note_kept_foreign(std::uint64_t order_id, std::uint32_t slot, const core::Address& provider,
                         std::uint64_t first_period) const;
  // Forgets the slot's note, so that keeping it again is reported again.
  void forget_kept_foreign(std::uint64_t order_id, std::uint32_t slot) const;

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

// The proof loop: a cycle, then `pause`, until `token` is cancelled; a
// cancellation drops the running cycle at whatever wait it had reached.
Task<void> run_proofs(ProofService service, runtime::CancelToken token,
                      std::chrono::steady_clock::duration pause = std::chrono::seconds(5));

// An owner text as an address: an optional "0x"/"0X" and 40 hex digits;
// Storage "Invalid data owner address: {}." otherwise.
Result<core::Address> parse_owner(std::string_view text);
// Hex text as bytes, spaces around and any number of leading "0x" dropped;
// Prover "The prover returned non-hex output." for anything else.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// The lower-case name of a slot status: "open", "matched", "terminated",
// "cancelled", "withdrawn", "unknown".
std::string_view slot_status_text(offers::SlotStatus status);

// The health of a contract (rules in order): Terminated on chain; MissedOnce
// when the last miss m (not 0, not 2^64 - 1) lies less than 10 * max(step, 1)
// periods before the current one; Terminated when the stored error is the
// termination reason; Active otherwise.
ContractHealth contract_health(const std::optional<ChainSlot>& view, std::optional<std::uint64_t> current,
                               std::uint64_t step, const std::optional<std::string>& error);

// What the market pays the host for each accepted check (core::host_payment
// of per_check), times the accepted checks, saturating.
core::U128 earned(core::U128 per_check, std::uint64_t accepted);

}  // namespace velnar::node::proofs
