// Proving one data owner's dataset for one check: whether the check still
// needs a proof, the dataset's shards, the receipt attached, the prover run,
// the checks of its answer and the submission through the outbox.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sampling.hpp"
#include "node/features/proofs/repo.hpp"
#include "node/features/proofs/service.hpp"
#include "node/features/proofs/timing.hpp"
#include "node/shared/clock/clock.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/prover/prover.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::proofs {
namespace {

constexpr std::uint64_t kMaxAttempts = 3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whole milliseconds of a monotonic span, saturating.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What one attempt of prove_and_submit carries between its steps.
struct Attempt {
  core::Bytes32 seed{};
  std::string owner;
  core::Address owner_address{};
  core::Address provider{};
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  Timing timing;
  std::vector<DatasetSlot> dataset;
};

Task<Result<std::string>> prove_and_submit(ProofService service, Attempt a) {
  const std::shared_ptr<const ShardSource> storage = service.storage();
  const std::shared_ptr<const ProofChain> chain = service.chain();
  const std::shared_ptr<const clock::Clock> clock = service.clock();
  // 1. The dataset's shards, in the chain's order.
  prover::ProveInput input;
  input.seed = a.seed;
  std::vector<core::ShardCommit> commits;
  for (const DatasetSlot& d : a.dataset) {
    Result<HostedShard> shard = co_await storage->get_matched(d.order_id, d.slot);
    if (!shard) {
      co_return AppError::storage("Shard " + std::to_string(d.order_id) + "/" + std::to_string(d.slot) +
                                  " is missing, so the proof cannot be generated.");
    }
    input.slots.push_back(prover::ProveSlot{shard->path, shard->root, shard->leaf_count});
    commits.push_back(core::ShardCommit{shard->root, shard->leaf_count});
  }
  // 2. The public values the answer must carry.
  const core::PublicValues expected = core::public_values(a.seed, core::dataset_commitment(commits));
  // 3. The previous check's receipt, only once that check is proven.
  std::uint64_t points = 0;
  std::vector<std::uint8_t> signature;
  if (a.period >= a.step) {
    const std::uint64_t previous = a.period - a.step;
    VELNAR_CO_TRY_ASSIGN(const bool proven, co_await chain->proven(a.owner_address, a.provider, previous, a.step));
    if (proven) {
      const std::shared_ptr<const ReceiptSource> offers = service.offers();
      std::string owner = a.owner;
      VELNAR_CO_TRY_ASSIGN(std::optional<BestReceipt> receipt,
                           co_await offers->best_receipt(std::move(owner), previous, a.step));
      if (receipt) {
        points = receipt->points;
        signature = std::move(receipt->signature);
      }
    }
  }
  // 4. The attempt is counted from here on.
  {
    db::Pool pool = service.pool();
    std::string owner = a.owner;
    VELNAR_CO_TRY(co_await repo::start(std::move(pool), std::move(owner), a.period, a.step, input.slots.size(),
                                       points, clock->now()));
  }
  // 5. The prover, timed on the monotonic clock whatever it reports itself.
  const std::size_t slots = input.slots.size();
  const auto began = std::chrono::steady_clock::now();
  const std::shared_ptr<const prover::Prover> prover = service.prover();
  Result<prover::ProofOut> out = co_await prover->prove(std::move(input));
  const std::uint64_t prove_ms = whole_ms(std::chrono::steady_clock::now() - began);
  if (!out) {
    co_return tl::unexpected(std::move(out).error());
  }
  // 6. The answer is in.
  {
    db::Pool pool = service.pool();
    std::string owner = a.owner;
    VELNAR_CO_TRY(co_await repo::finish(std::move(pool), std::move(owner), a.period, a.step, ProofState::Submitted,
                                        prove_ms, std::nullopt, std::nullopt, clock->now()));
  }
  // 7. and 8. Its public values must be the dataset's; the proof must be hex.
  VELNAR_CO_TRY_ASSIGN(const std::vector<std::uint8_t> pv, decode_hex(out->public_values));
  if (pv.size() != expected.size() || !std::equal(pv.begin(), pv.end(), expected.begin())) {
    co_return AppError::prover("The proof's public values do not match the dataset.");
  }
  VELNAR_CO_TRY_ASSIGN(std::vector<std::uint8_t> proof, decode_hex(out->proof));
  // 9. At the window's end the chain refuses the proof.
  if (clock->now() >= window_end(a.timing, a.period, a.step)) {
    co_return AppError::prover("Generating the proof took " + std::to_string(prove_ms) +
                               " ms and missed the submission window.");
  }
  // 10. Sent at most once for the check, however often this step is reached.
  std::string key = "submit_proof:" + a.owner + ":" + std::to_string(a.period) + ":" + std::to_string(a.step);
  VELNAR_CO_TRY_ASSIGN(const std::string tx,
                       co_await chain->submit_proof(std::move(key), a.owner_address, a.period, a.step,
                                                    std::move(proof), points, std::move(signature)));
  // 11. and 12.
  {
    db::Pool pool = service.pool();
    std::string owner = a.owner;
    std::optional<std::string> tx_hash = tx;
    VELNAR_CO_TRY(co_await repo::finish(std::move(pool), std::move(owner), a.period, a.step, ProofState::Accepted,
                                        prove_ms, std::move(tx_hash), std::nullopt, clock->now()));
  }
  log::info(kProofsTarget, "đã nộp bằng chứng định kỳ",
            {{"owner", a.owner},
             {"period", a.period},
             {"step", a.step},
             {"prove_ms", prove_ms},
             {"slots", static_cast<std::uint64_t>(slots)},
             {"tx", tx}});
  co_return tx;
}

}  // namespace

Result<core::Address> parse_owner(std::string_view text) {
  const std::optional<core::Address> address = chain::parse_address(text);
  if (!address) {
    return AppError::storage("Invalid data owner address: " + std::string(text) + ".");
  }
  return *address;
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  while (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    text.remove_prefix(2);
  }
  // Only the lower-case prefix is dropped; the reader below would take "0X" too.
  std::optional<std::vector<std::uint8_t>> bytes;
  if (!(text.size() >= 2 && text[0] == '0' && text[1] == 'X')) {
    bytes = chain::from_hex(text);
  }
  if (!bytes) {
    return AppError::prover("The prover returned non-hex output.");
  }
  return std::move(*bytes);
}

Task<Result<std::optional<std::string>>> ProofService::prove_owner(core::Bytes32 seed, std::string owner,
                                                                   std::uint64_t period, std::uint64_t step,
                                                                   Timing timing) const {
  // The frame holds its own copy of the service, so the caller's may go.
  const ProofService self = *this;
  const std::shared_ptr<const ProofChain> chain = self.chain();
  const std::shared_ptr<const clock::Clock> clock = self.clock();
  using Absent = std::optional<std::string>;
  // 1. A check already done, or given up on, is left alone.
  {
    db::Pool pool = self.pool();
    std::string key_owner = owner;
    VELNAR_CO_TRY_ASSIGN(const std::optional<ProofRecord> record,
                         co_await repo::get(std::move(pool), std::move(key_owner), period, step));
    if (record && (record->state == ProofState::Accepted ||
                   (record->state == ProofState::Failed && record->attempts >= kMaxAttempts))) {
      co_return Absent();
    }
  }
  // 2. and 3.
  VELNAR_CO_TRY_ASSIGN(const core::Address owner_address, parse_owner(owner));
  VELNAR_CO_TRY_ASSIGN(const core::Address provider, co_await chain->me());
  // 4. Proven already (an earlier submission went through): record it.
  VELNAR_CO_TRY_ASSIGN(const bool proven, co_await chain->proven(owner_address, provider, period, step));
  if (proven) {
    db::Pool pool = self.pool();
    std::string key_owner = owner;
    VELNAR_CO_TRY(co_await repo::finish(std::move(pool), std::move(key_owner), period, step, ProofState::Accepted,
                                        std::nullopt, std::nullopt, std::nullopt, clock->now()));
    co_return Absent();
  }
  // 5. Nothing held for this owner at this check.
  VELNAR_CO_TRY_ASSIGN(std::vector<DatasetSlot> dataset,
                       co_await chain->dataset_slots(owner_address, provider, period, step));
  if (dataset.empty()) {
    co_return Absent();
  }
  // 6. Any failure from here on is recorded before it is returned.
  Attempt attempt{seed, owner, owner_address, provider, period, step, timing, std::move(dataset)};
  Task<Result<std::string>> run = prove_and_submit(self, std::move(attempt));
  Result<std::string> tx = co_await std::move(run);
  if (tx) {
    co_return Absent(std::move(*tx));
  }
  AppError failure = std::move(tx).error();
  db::Pool pool = self.pool();
  std::string key_owner = owner;
  std::optional<std::string> message = failure.public_message();
  VELNAR_CO_TRY(co_await repo::finish(std::move(pool), std::move(key_owner), period, step, ProofState::Failed,
                                      std::nullopt, std::nullopt, std::move(message), clock->now()));
  co_return tl::unexpected(std::move(failure));
}

}  // namespace velnar::node::proofs
