/*
 * Keeps one row per owner, period and step in the proofs table and turns stored rows back into
 * ProofRecord values. Unsigned arguments are narrowed through to_i64 first, so a number too large
 * fails before the pool is used, and then one statement runs inside pool.run. An attempt is opened
 * and counted by start, and finish sets its state and outcome, also for a check that was never
 * started. Rows read back pass through kRow and into_model, and an error in either fails the call.
 */
#include "node/features/proofs/repo.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "node/shared/db/row_reader.hpp"

namespace velnar::node::proofs::repo {
namespace {

// The upserts below need owner, period and step to be unique together, so at most one row matches.
constexpr std::string_view kGet =
    "SELECT owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at\n"
    "         FROM proofs WHERE owner = ? AND period = ? AND step = ?";
// A new row begins with attempts 1; an existing one goes up by one, for example from 2 to 3, and
// loses its old error. prove_ms and tx_hash are not reset, so values from an earlier attempt
// remain until finish replaces them.
constexpr std::string_view kStart =
    "INSERT INTO proofs (owner, period, step, state, slots, receipt_points, attempts, updated_at)\n"
    "         VALUES (?, ?, ?, 'proving', ?, ?, 1, ?)\n"
    "         ON CONFLICT(owner, period, step) DO UPDATE SET state = 'proving', slots = excluded.slots,\n"
    "           receipt_points = excluded.receipt_points, attempts = proofs.attempts + 1, error = NULL,\n"
    "           updated_at = excluded.updated_at";
// A null prove_ms or tx_hash keeps the stored value: after 1200 ms was saved with the submitted
// state, a failure without a time still shows 1200. The error is overwritten even by null, which
// clears it on success. Slots, points and attempts are left as they were.
constexpr std::string_view kFinish =
    "INSERT INTO proofs (owner, period, step, state, prove_ms, tx_hash, error, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(owner, period, step) DO UPDATE SET state = excluded.state,\n"
    "           prove_ms = COALESCE(excluded.prove_ms, proofs.prove_ms),\n"
    "           tx_hash = COALESCE(excluded.tx_hash, proofs.tx_hash), error = excluded.error,\n"
    "           updated_at = excluded.updated_at";
// Owner and step break ties within a period, so the limit cuts at a fixed place.
constexpr std::string_view kList =
    "SELECT owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at\n"
    "         FROM proofs ORDER BY period DESC, owner ASC, step ASC LIMIT ?";
constexpr std::string_view kSince =
    "SELECT owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at\n"
    "         FROM proofs WHERE period >= ? ORDER BY period ASC, owner, step";
// Numbered parameters, because first (?2) and step (?3) occur more than once. The end is excluded:
// first 100, step 10 and end 130 count periods 100, 110 and 120, while 105 is off the grid.
constexpr std::string_view kCountAccepted =
    "SELECT COUNT(*) FROM proofs WHERE owner = ?1 AND step = ?3 AND state = 'accepted'\n"
    "         AND period >= ?2 AND period < ?4 AND (period - ?2) % ?3 = 0";

// The reader follows the select lists above, column by column.
constexpr db::RowReader kRow{&Row::owner,          &Row::period,   &Row::step,      &Row::state,
                             &Row::prove_ms,       &Row::tx_hash,  &Row::error,     &Row::slots,
                             &Row::receipt_points, &Row::attempts, &Row::updated_at};

// A plain cast would turn a stored -1 into the largest unsigned value; here it reads as 0.
std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Stops at the first row that cannot be read, so the caller gets an error and not a shortened
// list.
Result<std::vector<ProofRecord>> convert(const std::vector<db::Row>& rows) {
  std::vector<ProofRecord> out;
  out.reserve(rows.size());
  for (const db::Row& raw : rows) {
    VELNAR_TRY_ASSIGN(const Row row, kRow.read(raw));
    VELNAR_TRY_ASSIGN(ProofRecord record, row.into_model());
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace

// 2^63 - 1 still passes and 2^63 is refused; a bare cast would make it negative, and the query
// would look for or store the wrong number.
Result<std::int64_t> to_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return AppError::invalid("The number is too large.");
  }
  return static_cast<std::int64_t>(value);
}

Result<Row> Row::read(const db::Row& row) { return kRow.read(row); }

Result<ProofRecord> Row::into_model() const {
  // A state text that does not parse fails the whole record, so no default state is made up.
  VELNAR_TRY_ASSIGN(const ProofState parsed, parse_proof_state(state));
  ProofRecord r;
  r.owner = owner;
  r.period = non_negative(period);
  r.step = non_negative(step);
  r.state = parsed;
  // Null stays absent, which keeps "no time known" apart from 0 ms.
  if (prove_ms) {
    r.prove_ms = non_negative(*prove_ms);
  }
  r.tx_hash = tx_hash;
  r.error = error;
  r.slots = non_negative(slots);
  r.receipt_points = non_negative(receipt_points);
  r.attempts = non_negative(attempts);
  r.updated_at = non_negative(updated_at);
  return r;
}

Task<Result<std::optional<ProofRecord>>> get(db::Pool pool, std::string owner, std::uint64_t period,
                                             std::uint64_t step) {
  VELNAR_CO_TRY_ASSIGN(const std::int64_t p, to_i64(period));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t s, to_i64(step));
  // The lambda borrows owner, p and s from this coroutine's frame, which stays alive while the run
  // is awaited. A missing row is a success with an empty optional, not an error.
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<ProofRecord>> {
    VELNAR_TRY_ASSIGN(const std::optional<Row> row, kRow.optional(c.query_optional(kGet, {owner, p, s})));
    if (!row) {
      return std::optional<ProofRecord>();
    }
    VELNAR_TRY_ASSIGN(ProofRecord record, row->into_model());
    return std::optional<ProofRecord>(std::move(record));
  });
}

Task<Result<void>> start(db::Pool pool, std::string owner, std::uint64_t period, std::uint64_t step,
                         std::uint64_t slots, std::uint64_t receipt_points, std::uint64_t updated_at) {
  VELNAR_CO_TRY_ASSIGN(const std::int64_t p, to_i64(period));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t s, to_i64(step));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t n, to_i64(slots));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t points, to_i64(receipt_points));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t at, to_i64(updated_at));
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kStart, {owner, p, s, n, points, at}));
    return {};
  });
}

Task<Result<void>> finish(db::Pool pool, std::string owner, std::uint64_t period, std::uint64_t step,
                          ProofState state, std::optional<std::uint64_t> prove_ms,
                          std::optional<std::string> tx_hash, std::optional<std::string> error,
                          std::uint64_t updated_at) {
  VELNAR_CO_TRY_ASSIGN(const std::int64_t p, to_i64(period));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t s, to_i64(step));
  // Stays null when no time is given, which kFinish reads as keeping the old one.
  std::optional<std::int64_t> ms;
  if (prove_ms) {
    VELNAR_CO_TRY_ASSIGN(ms, to_i64(*prove_ms));
  }
  VELNAR_CO_TRY_ASSIGN(const std::int64_t at, to_i64(updated_at));
  // This text must be one that parse_proof_state reads back, and it must agree with the 'proving'
  // and 'accepted' written out in the SQL above.
  const std::string_view text = proof_state_text(state);
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kFinish, {owner, p, s, text, ms, tx_hash, error, at}));
    return {};
  });
}

Task<Result<std::vector<ProofRecord>>> list(db::Pool pool, std::int64_t limit) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<ProofRecord>> {
    VELNAR_TRY_ASSIGN(const auto rows, c.query(kList, {limit}));
    return convert(rows);
  });
}

// The period is already signed and is bound as it is; rows of that very period are included,
// oldest first.
Task<Result<std::vector<ProofRecord>>> since(db::Pool pool, std::int64_t period) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<ProofRecord>> {
    VELNAR_TRY_ASSIGN(const auto rows, c.query(kSince, {period}));
    return convert(rows);
  });
}

Task<Result<std::int64_t>> count_accepted(db::Pool pool, std::string owner, std::uint64_t first,
                                          std::uint64_t step, std::uint64_t end) {
  VELNAR_CO_TRY_ASSIGN(const std::int64_t f, to_i64(first));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t s, to_i64(step));
  VELNAR_CO_TRY_ASSIGN(const std::int64_t e, to_i64(end));
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::int64_t> {
    // COUNT(*) gives one row even when nothing matches, so zero is an ordinary answer here.
    VELNAR_TRY_ASSIGN(const db::Row row, c.query_one(kCountAccepted, {owner, f, s, e}));
    return row.integer(0);
  });
}

}  // namespace velnar::node::proofs::repo
