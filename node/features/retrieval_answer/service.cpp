/*
 * Runs a tick as two passes joined only by the database. discover asks scan_start for a block,
 * queries the logs window by window, and lets record_window store the new ids before the position
 * moves on; answer_one then takes each open row, compares it with the contract and either closes
 * it or sends the proof. Because the second pass reads rows and not the first pass's results, a
 * row left open by an earlier tick is tried again. The report lives in tick_of's frame and the
 * helpers fill it through a pointer.
 */
#include "node/features/retrieval_answer/service.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/u128.hpp"
#include "node/features/retrieval_answer/repo.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::retrieval_answer {

namespace asio = boost::asio;

// Set once by build and then reached only through pointers to const. The coroutines take their
// shared_ptr by value, which keeps the record alive while they are suspended.
struct RetrievalAnswerService::Inner {
  db::Pool pool;
  std::shared_ptr<storage::StorageService> storage;
  std::shared_ptr<const RetrievalChain> chain;
  std::shared_ptr<const clock::Clock> clock;
  std::uint64_t start_block = 0;
};

namespace {

using Inner = RetrievalAnswerService::Inner;

// Digits only: no sign, no blanks, nothing above 2^64 - 1.
std::optional<std::uint64_t> parse_block(std::string_view text) {
  // Parsing into 128 bits first lets the range check refuse 18446744073709551616 (2^64) instead of
  // wrapping it to 0.
  const std::optional<core::U128> value = core::u128_from_decimal(text);
  if (!value || *value > std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*value);
}

// A saved position wins over the look-back. Without one, head 1,000,000 gives 600,000 and head
// 300,000 gives 0, each then raised to start_block if that is higher.
Task<Result<std::uint64_t>> scan_start(std::shared_ptr<const Inner> in, std::uint64_t head) {
  Result<std::optional<std::string>> stored = co_await db::kv_get(in->pool, std::string(kNextBlockKey));
  VELNAR_CO_TRY(stored);
  if (*stored) {
    // Unreadable text falls back to start_block, not to the look-back. Scanning blocks again costs
    // only queries, since record_window skips ids already stored.
    co_return parse_block(**stored).value_or(in->start_block);
  }
  // The comparison keeps the unsigned subtraction from wrapping when the chain is shorter than the
  // look-back.
  const std::uint64_t back = head > kLookBack ? head - kLookBack : 0;
  co_return std::max(back, in->start_block);
}

// Records the ids of one window that the table does not hold yet.
Task<Result<void>> record_window(std::shared_ptr<const Inner> in, std::vector<std::uint64_t> ids,
                                 AnswerReport* report) {
  for (const std::uint64_t id : ids) {
    // Asked before the contract is read, so a repeated window costs no contract call for the ids
    // it already stored.
    Result<bool> known = co_await repo::exists(in->pool, id);
    VELNAR_CO_TRY(known);
    if (*known) {
      continue;
    }
    Result<std::optional<ChainChallenge>> challenge = co_await in->chain->get_challenge(id);
    VELNAR_CO_TRY(challenge);
    // An id the contract does not know is passed over without failing the window, so it cannot
    // hold up the position.
    if (!*challenge) {
      continue;
    }
    const ChainChallenge c = **challenge;
    // The contract's present status is stored: a challenge already answered or missed gets a row
    // in that state and is not picked up by list_open.
    Result<void> inserted = co_await repo::insert(in->pool, id, c, state_of_status(c.status), in->clock->now());
    VELNAR_CO_TRY(inserted);
    log::warn(kRetrievalTarget, "bị mở thách thức truy xuất",
              {{"challenge_id", id}, {"order_id", c.order_id}, {"slot", c.slot}, {"deadline", c.deadline}});
    report->opened.push_back(id);
  }
  co_return Result<void>();
}

Task<Result<void>> discover(std::shared_ptr<const Inner> in, AnswerReport* report) {
  // Comes first so that a locked wallet ends the tick before the chain or the saved position is
  // read.
  VELNAR_CO_TRY_ASSIGN(core::Address me, in->chain->me());
  Result<std::uint64_t> head = co_await in->chain->head_block();
  VELNAR_CO_TRY(head);
  Result<std::uint64_t> start = co_await scan_start(in, *head);
  VELNAR_CO_TRY(start);
  std::uint64_t from = *start;
  // Once the position is head + 1 the loop does not run and nothing is written. A long backlog is
  // spread over several ticks, at most 200,000 blocks in each.
  for (int window = 0; window < kWindowsPerTick && from <= *head; ++window) {
    std::uint64_t to = 0;
    // Both ends are included, hence the - 1. From 20,000 with head 25,000 the sum 29,999 is cut to
    // 25,000 and 25,001 is saved. A sum past 2^64 - 1 is cut to the head as well.
    if (__builtin_add_overflow(from, kWindowBlocks - 1, &to) || to > *head) {
      to = *head;
    }
    Result<std::vector<std::uint64_t>> ids = co_await in->chain->opened_challenges(me, from, to);
    VELNAR_CO_TRY(ids);
    Result<void> recorded = co_await record_window(in, std::move(*ids), report);
    VELNAR_CO_TRY(recorded);
    // The head is at most u64 max, so this is the only window left then.
    const std::uint64_t next = to == std::numeric_limits<std::uint64_t>::max() ? to : to + 1;
    // Saved only after the window's rows are stored. A failure in between repeats the window on
    // the next tick instead of losing its ids.
    Result<void> saved = co_await db::kv_set(in->pool, std::string(kNextBlockKey), std::to_string(next));
    VELNAR_CO_TRY(saved);
    if (next == to) {
      break;
    }
    from = next;
  }
  co_return Result<void>();
}

// The row supplies only the id; range, deadline and status come from a new contract read. An error
// return leaves the row open for the next tick.
Task<Result<void>> answer_one(std::shared_ptr<const Inner> in, std::uint64_t id, AnswerReport* report) {
  const std::uint64_t now = in->clock->now();
  Result<std::optional<ChainChallenge>> read = co_await in->chain->get_challenge(id);
  VELNAR_CO_TRY(read);
  if (!*read) {
    co_return AppError::not_found("Retrieval challenge " + std::to_string(id) + " not found.");
  }
  const ChainChallenge c = **read;
  const ChallengeState state = state_of_status(c.status);
  // Reached, for instance, when an earlier tick sent the answer but failed to update the row. The
  // row is closed without being reported, as this tick answered nothing.
  if (state == ChallengeState::Answered) {
    Result<void> set = co_await repo::set_state(in->pool, id, ChallengeState::Answered, now);
    co_return set;
  }
  if (state == ChallengeState::Missed) {
    Result<void> set = co_await repo::set_state(in->pool, id, ChallengeState::Missed, now);
    VELNAR_CO_TRY(set);
    report->missed.push_back(id);
    co_return Result<void>();
  }
  // The deadline itself is already too late. Tested before the shard is loaded, so no transaction
  // is spent on an expired challenge.
  if (now >= c.deadline) {
    Result<void> set = co_await repo::set_state(in->pool, id, ChallengeState::Missed, now);
    VELNAR_CO_TRY(set);
    report->missed.push_back(id);
    log::error(kRetrievalTarget, "quá hạn trả lời thách thức truy xuất", {{"challenge_id", id}});
    co_return Result<void>();
  }
  std::shared_ptr<storage::StorageService> storage = in->storage;
  Result<storage::StoredShard> shard = co_await storage->get_matched(c.order_id, c.slot);
  VELNAR_CO_TRY(shard);
  std::uint64_t end = 0;
  // end is exclusive. With 64 leaves, start 61 and count 3 give 64 and pass, while start 62 gives
  // 65 and is refused. The test also bounds the reserve below by the shard's own leaf count.
  if (c.leaf_count == 0 || __builtin_add_overflow(c.leaf_start, std::uint64_t{c.leaf_count}, &end) ||
      end > shard->leaf_count) {
    co_return AppError::invalid(std::string(kRangeOutside));
  }
  std::vector<std::uint64_t> indices;
  indices.reserve(c.leaf_count);
  for (std::uint64_t i = c.leaf_start; i < end; ++i) {
    indices.push_back(i);
  }
  // The shard is moved away here, so its leaf count must be read before this call.
  Result<storage::ShardProof> proof = co_await storage->multiproof(std::move(*shard), std::move(indices));
  VELNAR_CO_TRY(proof);
  std::vector<std::uint8_t> leaves;
  leaves.reserve(proof->leaves.size() * 32);
  for (const core::Bytes32& leaf : proof->leaves) {
    leaves.insert(leaves.end(), leaf.begin(), leaf.end());
  }
  std::vector<core::Bytes32> nodes(proof->proof.begin(), proof->proof.end());
  // Built from the id alone: a retry on a later tick uses the same key, which is what lets the
  // port send at most once.
  std::string key = "answer_retrieval:" + std::to_string(id);
  Result<std::string> tx = co_await in->chain->answer_retrieval(std::move(key), id, std::move(leaves), std::move(nodes));
  VELNAR_CO_TRY(tx);
  // The clock is read again because the waits since `now` may have been long. The row closes only
  // after the port reports success.
  Result<void> set = co_await repo::set_state(in->pool, id, ChallengeState::Answered, in->clock->now());
  VELNAR_CO_TRY(set);
  log::info(kRetrievalTarget, "đã trả lời thách thức truy xuất", {{"challenge_id", id}, {"tx", *tx}});
  report->answered.push_back(id);
  co_return Result<void>();
}

Task<Result<AnswerReport>> tick_of(std::shared_ptr<const Inner> in) {
  AnswerReport report;
  Result<void> discovered = co_await discover(in, &report);
  VELNAR_CO_TRY(discovered);
  Result<std::vector<ChallengeRecord>> open = co_await repo::list_open(in->pool);
  VELNAR_CO_TRY(open);
  for (const ChallengeRecord& row : *open) {
    Result<void> answered = co_await answer_one(in, row.challenge_id, &report);
    // One row's failure must not keep the rows with later deadlines from being tried.
    if (!answered) {
      log::warn(kRetrievalTarget, "trả lời thách thức truy xuất lỗi",
                {{"challenge_id", row.challenge_id}, {"error", answered.error()}});
    }
  }
  co_return report;
}

// One tick unless the token fires first; false when cancelled.
Task<bool> tick_or_cancel(RetrievalAnswerService service, runtime::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  // The awaitable operator || cancels the branch that loses. Index 0 is the tick's result and
  // index 1 the token.
  auto winner = co_await (service.tick() || token.cancelled());
  if (winner.index() == 1) {
    co_return false;
  }
  Result<AnswerReport> r = std::get<0>(std::move(winner));
  if (!r) {
    log::warn(kRetrievalTarget, "vòng thách thức truy xuất lỗi", {{"error", r.error()}});
  }
  co_return true;
}

}  // namespace

// Not a coroutine itself: the copied pointer goes into tick_of's frame, so the returned task does
// not depend on this handle.
Task<Result<AnswerReport>> RetrievalAnswerService::tick() const { return tick_of(inner_); }

RetrievalAnswerService build(db::Pool pool, std::shared_ptr<storage::StorageService> storage,
                             std::shared_ptr<const RetrievalChain> chain, std::shared_ptr<const clock::Clock> clock,
                             std::uint64_t start_block) {
  auto inner = std::make_shared<Inner>(
      Inner{std::move(pool), std::move(storage), std::move(chain), std::move(clock), start_block});
  return RetrievalAnswerService(std::move(inner));
}

Task<void> run_retrieval_answer(RetrievalAnswerService service, runtime::CancelToken token,
                                std::chrono::milliseconds pause) {
  // The race's two branches share the strand, so neither runs beside the other.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  while (!token.is_cancelled()) {
    Task<bool> race = tick_or_cancel(service, token);
    const bool finished = co_await runtime::on_strand(strand, std::move(race));
    // False means cancelled. A tick that failed still gives true, so an error leads to the pause
    // and not to the end of the loop.
    if (!finished) {
      co_return;
    }
    const bool slept = co_await runtime::sleep_or_cancel(pause, token);
    if (!slept) {
      co_return;
    }
  }
}

}  // namespace velnar::node::retrieval_answer
