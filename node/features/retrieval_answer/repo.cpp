/*
 * Runs each statement as a closure handed to the pool, after the unsigned arguments have been
 * converted to the signed integers the table stores. insert adds a row, list_open returns those
 * still open and set_state moves them out of that list, so the text in the state column decides
 * which rows an answering pass works on. Rows come back through ChallengeRow and into_record,
 * which replaces odd values instead of failing.
 */
#include "node/features/retrieval_answer/repo.hpp"

#include <string>
#include <utility>

#include "node/features/storage/model.hpp"
#include "node/shared/db/row_reader.hpp"

namespace velnar::node::retrieval_answer::repo {
namespace {

using storage::to_i64;

// No role filter: a row of the renter's side under the same id also counts, so discovery leaves
// that id alone.
constexpr std::string_view kExists = "SELECT COUNT(*) FROM retrieval_challenges WHERE challenge_id = ?";
// The role is a literal, so nine columns take eight bound values, in this order. A conflict on
// challenge_id is a success that changes nothing, whichever role the stored row has.
constexpr std::string_view kInsert =
    "INSERT INTO retrieval_challenges\n"
    "  (challenge_id, order_id, slot, role, leaf_start, leaf_count, deadline, state, updated_at)\n"
    "  VALUES (?, ?, ?, 'provider', ?, ?, ?, ?, ?) ON CONFLICT(challenge_id) DO NOTHING";
// The literal 'open' must stay equal to the text state_text gives for Open, or rows inserted as
// open would not be listed.
constexpr std::string_view kListOpen =
    "SELECT challenge_id, order_id, slot, leaf_start, leaf_count, deadline, state, updated_at\n"
    "  FROM retrieval_challenges WHERE role = 'provider' AND state = 'open' ORDER BY deadline ASC";
// The role filter keeps a row of the renter's side unchanged even when its id is passed in.
constexpr std::string_view kSetState =
    "UPDATE retrieval_challenges SET state = ?, updated_at = ? WHERE challenge_id = ? AND role = 'provider'";

// The reader follows kListOpen's select list, column by column.
constexpr db::RowReader kChallengeRow{&ChallengeRow::challenge_id, &ChallengeRow::order_id,   &ChallengeRow::slot,
                                      &ChallengeRow::leaf_start,   &ChallengeRow::leaf_count, &ChallengeRow::deadline,
                                      &ChallengeRow::state,        &ChallengeRow::updated_at};

}  // namespace

Task<Result<bool>> exists(db::Pool pool, std::uint64_t challenge_id) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t id, to_i64(challenge_id));
  auto read = [id](db::Connection& c) -> Result<bool> {
    VELNAR_TRY_ASSIGN(db::Row row, c.query_one(kExists, {id}));
    VELNAR_TRY_ASSIGN(std::int64_t n, row.integer(0));
    return n > 0;
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<void>> insert(db::Pool pool, std::uint64_t challenge_id, ChainChallenge challenge, ChallengeState state,
                          std::uint64_t now) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t id, to_i64(challenge_id));
  VELNAR_CO_TRY_ASSIGN(std::int64_t order, to_i64(challenge.order_id));
  VELNAR_CO_TRY_ASSIGN(std::int64_t start, to_i64(challenge.leaf_start));
  VELNAR_CO_TRY_ASSIGN(std::int64_t deadline, to_i64(challenge.deadline));
  VELNAR_CO_TRY_ASSIGN(std::int64_t time, to_i64(now));
  const std::uint32_t slot = challenge.slot;
  const std::uint32_t count = challenge.leaf_count;
  // The closure holds copies of the converted values and so does not refer to the coroutine's
  // locals.
  auto write = [=](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kInsert, {id, order, slot, start, count, deadline, state_text(state), time}));
    return {};
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

Task<Result<std::vector<ChallengeRecord>>> list_open(db::Pool pool) {
  auto read = [](db::Connection& c) -> Result<std::vector<ChallengeRecord>> {
    VELNAR_TRY_ASSIGN(const std::vector<ChallengeRow> rows, kChallengeRow.all(c.query(kListOpen)));
    std::vector<ChallengeRecord> out;
    out.reserve(rows.size());
    // into_record has no error result, so a row with out-of-range numbers cannot hide the others.
    for (const ChallengeRow& row : rows) {
      out.push_back(into_record(row));
    }
    return out;
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<void>> set_state(db::Pool pool, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t id, to_i64(challenge_id));
  VELNAR_CO_TRY_ASSIGN(std::int64_t time, to_i64(now));
  auto write = [=](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kSetState, {state_text(state), time, id}));
    return {};
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

}  // namespace velnar::node::retrieval_answer::repo
