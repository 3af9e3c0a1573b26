/*
 * Decides whether a host still serves a stored shard and follows up in the market when it does
 * not. `check` gathers slot, endpoint, permit and timing, probes one random run of leaves off
 * chain, and opens a challenge for that same run when the probes fail. Opened challenges become
 * rows in `retrieval_challenges`; a row can also come from the chain index if its insert was lost.
 * The deadline pass then moves overdue rows from open to answered or missed, calling the market
 * where it has no verdict yet. Database work runs in closures on the pool, which capture their
 * values by copy, and chain calls stay outside them.
 */
#include "node/features/retrieval_challenge/service.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/merkle.hpp"
#include "node/features/chain_sync/model.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/retrieval_challenge/ports/challenge_chain.hpp"
#include "node/features/retrieval_challenge/ports/segment_probe.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/db/row_reader.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/transport/wire.hpp"
#include "node/shared/telemetry/log.hpp"

namespace velnar::node::retrieval_challenge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "retrieval_challenge";

// REPLACE lets `check` write its row even when a deadline pass has already adopted the same
// challenge from the index between the opening and this insert.
constexpr std::string_view kInsertOpen =
    "INSERT OR REPLACE INTO retrieval_challenges (challenge_id, order_id, slot, role, leaf_start, leaf_count, "
    "deadline, state, updated_at)\n"
    "VALUES (?, ?, ?, 'owner', ?, ?, ?, 'open', ?)";
// IGNORE keeps a row that already exists, so an indexed event read again on a later pass cannot
// turn an answered or missed challenge back to open.
constexpr std::string_view kAdopt =
    "INSERT OR IGNORE INTO retrieval_challenges (challenge_id, order_id, slot, role, leaf_start, leaf_count, "
    "deadline, state, updated_at)\n"
    "VALUES (?, ?, ?, 'owner', ?, ?, ?, 'open', ?)";
// Only the column is lower-cased, so the bound address must already be in lower case to match.
constexpr std::string_view kIndexedOpened =
    "SELECT order_id, data FROM chain_events WHERE name = 'RetrievalOpened' AND order_id IS NOT NULL "
    "AND lower(owner) = ?";
// The comparison is strict: a deadline equal to now is not overdue yet. A row with deadline 0 also
// matches, which is how the pass finds the rows whose deadline is still to be read.
constexpr std::string_view kOverdue =
    "SELECT challenge_id, deadline FROM retrieval_challenges WHERE role = 'owner' AND state = 'open' AND deadline < ?";
constexpr std::string_view kSetState = "UPDATE retrieval_challenges SET state = ?, updated_at = ? WHERE challenge_id = ?";
// The test for 0 keeps this from overwriting a deadline that was stored in the meantime.
constexpr std::string_view kSetDeadline =
    "UPDATE retrieval_challenges SET deadline = ?, updated_at = ? WHERE challenge_id = ? AND deadline = 0";
constexpr std::string_view kList =
    "SELECT challenge_id, order_id, slot, leaf_start, leaf_count, deadline, state, updated_at\n"
    "  FROM retrieval_challenges WHERE role = 'owner' ORDER BY challenge_id DESC";

// The reader follows kList's select list, column by column.
constexpr db::RowReader kChallengeRecord{
    &ChallengeRecord::challenge_id, &ChallengeRecord::order_id, &ChallengeRecord::slot,  &ChallengeRecord::leaf_start,
    &ChallengeRecord::leaf_count,   &ChallengeRecord::deadline, &ChallengeRecord::state, &ChallengeRecord::updated_at};

// Unsigned values above the signed range are stored as 0.
std::int64_t bind_u64(std::uint64_t v) {
  // For example 2^63 is stored as 0, while 2^63 - 1 is kept. In the deadline column that 0 reads
  // as not known yet.
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
}

std::uint64_t random_u64() {
  // One engine per thread needs no lock, and the random device is read only at a thread's first
  // draw.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// Matches on the displayed text, whatever the error's kind, and ignores ASCII case: "execution
// reverted: CoolDown active" counts as a cooldown.
bool names_cooldown(const AppError& error) {
  std::string text = chain_sync::lower_ascii(error.display());
  return text.find("cooldown") != std::string::npos;
}

// One probe's answer, handed from the probing task to the waiting check. The
// probing task owns a reference, so a probe that outlives its wait (a silent
// host) writes into a live slot that nobody reads any more.
struct ProbeSlot {
  // Guards `result`, which the probing task writes and the waiting check moves out, possibly on
  // different threads.
  std::mutex mutex;
  std::optional<Result<transport::SegmentRead>> result;
  // Cancelled once `result` is set, which ends the waiter's sleep early.
  runtime::CancelToken done;
};

// Takes its arguments by value because it runs detached: its own frame must keep the probe and the
// slot alive after the check that started it has moved on.
Task<void> run_probe(std::shared_ptr<SegmentProbe> probe, std::shared_ptr<ProbeSlot> slot, std::string endpoint,
                     std::uint64_t order_id, std::uint32_t shard, LeafRun run,
                     std::optional<transport::ReadAuth> permit) {
  Result<transport::SegmentRead> answer = AppError::network("The probe ended without an answer.");
  try {
    Task<Result<transport::SegmentRead>> reading =
        probe->segment(std::move(endpoint), order_id, shard, run.start, run.count, std::move(permit));
    answer = co_await std::move(reading);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed answer, so the lines below still run and the waiter
    // need not sit out its whole timeout.
    answer = AppError::network(e.what());
  }
  {
    // The answer is stored before `done` is cancelled, since the waiter reads the slot as soon as
    // it wakes. The inner scope frees the mutex first, so the woken waiter does not run into it.
    std::lock_guard lock(slot->mutex);
    slot->result = std::move(answer);
  }
  slot->done.cancel();
}

// The probe's answer, or none when it did not come within `timeout`.
Task<std::optional<Result<transport::SegmentRead>>> bounded_probe(std::shared_ptr<SegmentProbe> probe,
                                                                  std::string endpoint, std::uint64_t order_id,
                                                                  std::uint32_t shard, LeafRun run,
                                                                  std::optional<transport::ReadAuth> permit,
                                                                  std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<ProbeSlot>();
  auto executor = co_await asio::this_coro::executor;
  // `slot` is copied, not moved, because this side still waits on it. Detached means nobody joins
  // the task; the slot is the only way its answer comes back.
  asio::co_spawn(executor, run_probe(std::move(probe), slot, std::move(endpoint), order_id, shard, run, std::move(permit)),
                 asio::detached);
  // True means the full timeout went by, false that the probe cancelled the token. An answer
  // landing after a timeout is dropped, even if it is valid.
  const bool timed_out = co_await runtime::sleep_or_cancel(timeout, slot->done);
  if (timed_out) {
    co_return std::nullopt;
  }
  std::lock_guard lock(slot->mutex);
  co_return std::move(slot->result);
}

}  // namespace

// The run never leaves a shard that has leaves. With 10 leaves count is 4 and there are 10 - 4 + 1
// = 7 possible starts, so random 13 gives 13 % 7 = 6 and the run 6..9. With 3 leaves count is 3
// and the only start is 0.
LeafRun leaf_run(std::int64_t leaf_count, std::uint64_t random) {
  const std::uint64_t lc = leaf_count < 0 ? 0 : static_cast<std::uint64_t>(leaf_count);
  const std::uint32_t count = lc >= 1 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(lc, 4)) : 1;
  const std::uint64_t span = lc >= count ? lc - count + 1 : 1;
  return LeafRun{random % std::max<std::uint64_t>(span, 1), count};
}

// Example: step 5 with a 600 s period is 3000 s and gets two probes; step 6 makes exactly 3600 s
// and already gets three. A step of 0 or below counts as 1.
AttemptPlan attempt_plan(std::int64_t step, std::uint64_t period_len) {
  const std::uint64_t s = step < 1 ? 1 : static_cast<std::uint64_t>(step);
  std::uint64_t interval = 0;
  // A wrapped product could come out small and choose the short plan, so an overflow is held at
  // the maximum, which falls under the long one.
  if (__builtin_mul_overflow(s, period_len, &interval)) {
    interval = std::numeric_limits<std::uint64_t>::max();
  }
  if (interval < 3600) {
    return AttemptPlan{2, std::chrono::seconds(10)};
  }
  return AttemptPlan{3, std::chrono::seconds(30)};
}

// The cheap checks on shape come first, and the proof is verified only for data of the exact
// length. Leaves and indices are matched by position: the first leaf of `data` belongs to index
// `start`, the next to `start` + 1.
bool segment_valid(const core::Hash& root, std::uint64_t leaf_count, std::uint64_t start, std::uint32_t count,
                   std::span<const std::uint8_t> data, std::span<const core::Hash> proof) {
  // Widening `count` before multiplying keeps a large count from wrapping in 32 bits and matching
  // a short answer.
  if (data.size() != static_cast<std::size_t>(count) * 32) {
    return false;
  }
  std::optional<std::vector<core::Bytes32>> leaves = core::leaves_of(data);
  if (!leaves) {
    return false;
  }
  std::uint64_t end = 0;
  // Without this test a start near 2^64 would wrap `end` below `start`, and the loop would collect
  // no index at all.
  if (__builtin_add_overflow(start, static_cast<std::uint64_t>(count), &end)) {
    return false;
  }
  std::vector<std::uint64_t> indices;
  indices.reserve(count);
  for (std::uint64_t i = start; i < end; ++i) {
    indices.push_back(i);
  }
  return core::verify_multiproof(root, leaf_count, indices, *leaves, proof);
}

// `wallet` may be null: checks then go without a permit and nothing is adopted from the index. The
// other pointers are used without a test and must be set.
RetrievalChallengeService::RetrievalChallengeService(db::Pool pool,
                                                     std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                                     std::shared_ptr<const ChallengeChain> chain,
                                                     std::shared_ptr<SegmentProbe> probe,
                                                     std::shared_ptr<wallet::WalletService> wallet,
                                                     std::shared_ptr<const clock::Clock> clock,
                                                     ChallengeOptions options)
    : pool_(std::move(pool)),
      chain_sync_(std::move(chain_sync)),
      chain_(std::move(chain)),
      probe_(std::move(probe)),
      wallet_(std::move(wallet)),
      clock_(std::move(clock)),
      options_(options) {}

std::int64_t RetrievalChallengeService::now() const {
  const std::uint64_t t = clock_->now();
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return t > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(t);
}

// Everything that can fail on reading (slot, root, offer, order, period) is read before the first
// probe, so such an error returns without contacting the host or the market.
Task<Result<ChallengeOut>> RetrievalChallengeService::check(std::uint64_t order_id, std::uint32_t slot) {
  Result<std::vector<chain_sync::SlotRow>> slots = co_await chain_sync_->slots(order_id);
  VELNAR_CO_TRY(slots);
  auto row = std::find_if(slots->begin(), slots->end(), [slot](const chain_sync::SlotRow& r) {
    return r.slot == static_cast<std::int64_t>(slot) && r.status == chain_sync::kSlotMatched;
  });
  if (row == slots->end()) {
    co_return AppError::not_found(std::string(kSlotNotMatched));
  }
  // A slot without a provider goes on with an empty address, which is then looked up like any
  // other.
  const std::string provider = row->provider.value_or("");
  Result<core::Bytes32> root = transport::parse_hex32(row->root);
  VELNAR_CO_TRY(root);
  const std::int64_t leaf_count = row->leaf_count;
  // Drawn once per check. The retries and the challenge must all name this run, so that the host
  // is challenged on the leaves it failed to serve.
  const LeafRun run = leaf_run(leaf_count, random_u64());

  Result<std::optional<chain_sync::OfferRow>> offer = co_await chain_sync_->offer(provider);
  VELNAR_CO_TRY(offer);
  // A host without an offer gets an empty endpoint and is still probed; the failing probe then
  // leads to a challenge like any other.
  const std::string endpoint = *offer ? (*offer)->endpoint : std::string();

  std::optional<transport::ReadAuth> permit;
  // The permit is optional: with no wallet, or when it gives no authorisation, the probe goes out
  // without one instead of ending the check.
  if (wallet_) {
    Result<transport::ReadAuth> auth = co_await wallet_->read_auth();
    if (auth) {
      permit = std::move(*auth);
    }
  }

  Result<std::optional<chain_sync::OrderRow>> order = co_await chain_sync_->order(order_id);
  VELNAR_CO_TRY(order);
  const std::int64_t step = *order ? (*order)->step : 1;
  Result<std::uint64_t> period_len = co_await chain_->period_len();
  VELNAR_CO_TRY(period_len);
  const AttemptPlan plan = attempt_plan(step, *period_len);

  const std::uint64_t lc = leaf_count < 0 ? 0 : static_cast<std::uint64_t>(leaf_count);
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    // Endpoint and permit are copied for each attempt, since a probe consumes its own.
    Task<std::optional<Result<transport::SegmentRead>>> probing =
        bounded_probe(probe_, endpoint, order_id, slot, run, permit, options_.probe_timeout);
    std::optional<Result<transport::SegmentRead>> answer = co_await std::move(probing);
    // An answer counts only if it came in time, is not an error and verifies against the root.
    // Silence, a refusal and wrong data are treated alike: on to the next attempt.
    if (answer && *answer && segment_valid(*root, lc, run.start, run.count, (*answer)->data, (*answer)->proof)) {
      co_return ChallengeOut{std::string(kAnsweredOffchain), std::nullopt, run.start, run.count};
    }
    // No pause follows the last attempt, as nothing is left to wait for before opening.
    if (attempt < plan.attempts && options_.retry_pause) {
      co_await runtime::sleep_for(plan.pause);
    }
  }

  Result<std::uint64_t> opened = co_await chain_->open(order_id, slot, run.start, run.count);
  if (!opened) {
    // A cooldown is a normal outcome for the caller. Nothing was opened, so no row is written.
    if (names_cooldown(opened.error())) {
      co_return ChallengeOut{std::string(kCooldown), std::nullopt, run.start, run.count};
    }
    co_return std::move(opened).error();
  }
  const std::uint64_t id = *opened;
  // The challenge is open on chain from here on: it gets its row whatever
  // the read-back answers, so its deadline is never lost (a 0 deadline is
  // read again by the deadline pass).
  std::uint64_t deadline = 0;
  Result<ChallengeState> state = co_await chain_->challenge(id);
  if (state) {
    deadline = state->deadline;
  } else {
    log::warn(kTarget, "chưa đọc được hạn của thách thức truy xuất", {{"challenge_id", id}, {"error", state.error()}});
  }
  // The order follows the placeholders of `kInsertOpen`. An array of plain integers is copied
  // whole into the closure, so it depends on nothing in this frame.
  const std::int64_t values[] = {bind_u64(id), bind_u64(order_id), static_cast<std::int64_t>(slot),
                                 bind_u64(run.start), static_cast<std::int64_t>(run.count), bind_u64(deadline), now()};
  auto write = [values](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kInsertOpen, {values[0], values[1], values[2], values[3], values[4], values[5], values[6]}));
    return {};
  };
  Task<Result<void>> writing = pool_.run(std::move(write));
  Result<void> written = co_await std::move(writing);
  // If the insert fails the caller gets the error although the challenge is open on chain;
  // `adopt_indexed` can still give it a row once its event is indexed.
  VELNAR_CO_TRY(written);
  log::info(kTarget, "đã mở thách thức truy xuất trên chuỗi",
            {{"order_id", order_id}, {"slot", slot}, {"challenge_id", id}, {"provider", provider}});
  co_return ChallengeOut{std::string(kOpened), id, run.start, run.count};
}

// Settled rows are listed too, as `kList` filters on the role and not on the state.
Task<Result<std::vector<ChallengeRecord>>> RetrievalChallengeService::list() const {
  auto read = [](db::Connection& c) -> Result<std::vector<ChallengeRecord>> {
    return kChallengeRecord.all(c.query(kList));
  };
  Task<Result<std::vector<ChallengeRecord>>> reading = pool_.run(std::move(read));
  co_return co_await std::move(reading);
}

// Inserts a row for each complete RetrievalOpened event of the wallet's orders. It reads all of
// them on every pass and relies on `kAdopt` to pass over those already known.
Task<Result<void>> RetrievalChallengeService::adopt_indexed() {
  // Without a wallet address there is nothing to match events against. This is success, not an
  // error, so the pass goes on to settle the rows it has.
  std::optional<core::Address> me = wallet_ ? wallet_->current_address() : std::nullopt;
  if (!me) {
    co_return Result<void>();
  }
  const std::string owner = chain::to_hex(*me);
  const std::int64_t time = now();
  // A challenge mined while the node was stopped, or whose answer was lost
  // before its row was written, is known to the index by its event.
  auto adopt = [owner, time](db::Connection& c) -> Result<void> {
    VELNAR_TRY_ASSIGN(std::vector<db::Row> rows, c.query(kIndexedOpened, {owner}));
    for (const db::Row& row : rows) {
      VELNAR_TRY_ASSIGN(std::int64_t order_id, row.integer(0));
      VELNAR_TRY_ASSIGN(std::string text, row.text(1));
      // Parsing with exceptions off gives a discarded value for malformed text. That is not an
      // object, so each field comes back empty and the event is skipped.
      nlohmann::json data = nlohmann::json::parse(text, nullptr, false);
      auto field = [&data](const char* key) -> std::optional<std::int64_t> {
        // `contains` is asked first because indexing a missing key would insert it. Negative
        // numbers, fractions and numbers written as strings are refused.
        if (!data.is_object() || !data.contains(key) || !data[key].is_number_unsigned()) {
          return std::nullopt;
        }
        return bind_u64(data[key].get<std::uint64_t>());
      };
      std::optional<std::int64_t> id = field("challenge_id");
      std::optional<std::int64_t> slot = field("slot");
      std::optional<std::int64_t> start = field("leaf_start");
      std::optional<std::int64_t> count = field("leaf_count");
      std::optional<std::int64_t> deadline = field("deadline");
      // One incomplete event is passed over so that it does not keep the others from being
      // adopted.
      if (!id || !slot || !start || !count || !deadline) {
        continue;
      }
      VELNAR_TRY(c.execute(kAdopt, {*id, order_id, *slot, *start, *count, *deadline, time}));
    }
    return {};
  };
  Task<Result<void>> adopting = pool_.run(std::move(adopt));
  co_return co_await std::move(adopting);
}

Task<Result<std::uint64_t>> RetrievalChallengeService::report_overdue() {
  // One pass at a time: two passes over the same row would both report it,
  // and the second transaction is reverted at the renter's cost.
  Task<runtime::AsyncMutex::Guard> locking = settle_lock_.lock();
  // The guard lives in this coroutine's frame until the pass has ended. A pass that waited here
  // queries afterwards and no longer finds the rows settled before it.
  runtime::AsyncMutex::Guard guard = co_await std::move(locking);
  Task<Result<std::uint64_t>> settling = settle_overdue();
  co_return co_await std::move(settling);
}

// Adoption comes first so that a challenge already overdue when it is adopted is settled in the
// same pass.
Task<Result<std::uint64_t>> RetrievalChallengeService::settle_overdue() {
  Result<void> adopted = co_await adopt_indexed();
  VELNAR_CO_TRY(adopted);
  // One reading of the clock serves the query, the deadline test and the stamps of the whole pass.
  const std::int64_t time = now();
  auto read = [time](db::Connection& c) -> Result<std::vector<std::pair<std::int64_t, std::int64_t>>> {
    VELNAR_TRY_ASSIGN(std::vector<db::Row> rows, c.query(kOverdue, {time}));
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const db::Row& row : rows) {
      VELNAR_TRY_ASSIGN(std::int64_t id, row.integer(0));
      VELNAR_TRY_ASSIGN(std::int64_t deadline, row.integer(1));
      out.emplace_back(id, deadline);
    }
    return out;
  };
  Task<Result<std::vector<std::pair<std::int64_t, std::int64_t>>>> reading = pool_.run(std::move(read));
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> rows = co_await std::move(reading);
  VELNAR_CO_TRY(rows);

  std::uint64_t reported = 0;
  for (const auto& [row_id, row_deadline] : *rows) {
    const std::uint64_t id = row_id < 0 ? 0 : static_cast<std::uint64_t>(row_id);
    // An error here ends the pass. Each row is written on its own, so those settled earlier keep
    // their new state and the rest stay open for the next pass.
    Result<ChallengeState> state = co_await chain_->challenge(id);
    VELNAR_CO_TRY(state);
    if (row_deadline == 0) {
      // A row written without its deadline: take the market's first, and
      // judge it only once that deadline has passed.
      if (state->deadline == 0) {
        // The market has no deadline yet either, so the row stays as it is and the next pass asks
        // again.
        continue;
      }
      const std::int64_t deadline = bind_u64(state->deadline);
      auto fill = [deadline, time, row_id](db::Connection& c) -> Result<void> {
        VELNAR_TRY(c.execute(kSetDeadline, {deadline, time, row_id}));
        return {};
      };
      Task<Result<void>> filling = pool_.run(std::move(fill));
      Result<void> filled = co_await std::move(filling);
      VELNAR_CO_TRY(filled);
      // A filled deadline still ahead leaves the row open: 1700003600 read at 1700000060 is stored
      // but not judged. The 0 covers a market value too large to store.
      if (deadline == 0 || deadline >= time) {
        continue;
      }
    }
    std::string next;
    // Status 1 is answered and 2 already missed; both only update the row. Any other status is
    // taken as unanswered and reported.
    if (state->status == 1) {
      next = "answered";
    } else if (state->status == 2) {
      next = "missed";
    } else {
      // The state is written only after the report succeeds, so a failed report leaves the row
      // open to be tried again.
      Result<std::string> tx = co_await chain_->report_missed(id);
      VELNAR_CO_TRY(tx);
      // Counts only the misses this pass reported, not those the market had already marked.
      ++reported;
      next = "missed";
    }
    auto settle = [next, time, row_id](db::Connection& c) -> Result<void> {
      VELNAR_TRY(c.execute(kSetState, {next, time, row_id}));
      return {};
    };
    Task<Result<void>> settling = pool_.run(std::move(settle));
    Result<void> settled = co_await std::move(settling);
    VELNAR_CO_TRY(settled);
  }
  co_return reported;
}

std::shared_ptr<RetrievalChallengeService> build(db::Pool pool, std::shared_ptr<chain_sync::ChainSyncService> chain_sync,
                                                 std::shared_ptr<const ChallengeChain> chain,
                                                 std::shared_ptr<SegmentProbe> probe,
                                                 std::shared_ptr<wallet::WalletService> wallet,
                                                 std::shared_ptr<const clock::Clock> clock, ChallengeOptions options) {
  return std::make_shared<RetrievalChallengeService>(std::move(pool), std::move(chain_sync), std::move(chain),
                                                     std::move(probe), std::move(wallet), std::move(clock), options);
}

// Holding the service by shared pointer keeps it alive for as long as the loop runs.
Task<void> run_deadlines(std::shared_ptr<RetrievalChallengeService> service, std::chrono::milliseconds interval,
                         runtime::CancelToken token) {
  for (;;) {
    // Both an error result and an exception are logged and the loop goes on, so one bad pass does
    // not stop later settlements.
    try {
      Task<Result<std::uint64_t>> pass = service->report_overdue();
      Result<std::uint64_t> reported = co_await std::move(pass);
      if (!reported) {
        log::warn(kTarget, "kiểm hạn thách thức truy xuất lỗi", {{"error", reported.error()}});
      }
    } catch (const std::exception& e) {
      log::error(kTarget, "kiểm hạn thách thức truy xuất gặp ngoại lệ", {{"error", std::string_view(e.what())}});
    }
    // The token is looked at only here, so a pass under way finishes before the loop stops. The
    // interval runs from the end of one pass to the start of the next.
    const bool slept = co_await runtime::sleep_or_cancel(interval, token);
    if (!slept) {
      break;
    }
  }
}

}  // namespace velnar::node::retrieval_challenge
