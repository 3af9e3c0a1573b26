/*
 * Runs the SQL for stored shards as coroutines over a connection pool. Each function first
 * converts its 64-bit numbers to signed column values, then builds a lambda that owns its inputs,
 * hands it to pool.run and awaits the result. Rows come back through kShardRow into ShardRow and
 * then through the model's conversions, so a malformed root or state surfaces as an error of the
 * read. The statements, the column list and the reader depend on one shared column order.
 */
#include "node/features/storage/repo.hpp"

#include <string_view>
#include <utility>

#include "node/shared/db/row_reader.hpp"

namespace velnar::node::storage::repo {
namespace {

// One list serves the insert and the three full-row selects. Its order must match kShardRow and
// the values bound in upsert; moving a column here alone would put values into the wrong fields.
#define VELNAR_SHARD_COLUMNS                                                                                   \
  "order_id, slot, owner, root, leaf_count, size, path, state, created_at, price, duration, step, checks, " \
  "per_check, collateral, first_period, match_tx, error, updated_at"

// Nineteen columns take sixteen bound values and three NULLs, for first_period, match_tx and
// error. The conflict branch sets those three to NULL again, so nothing of an earlier match
// survives when a shard is written anew.
constexpr std::string_view kUpsert =
    "INSERT INTO stored_shards (" VELNAR_SHARD_COLUMNS ")\n"
    "  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?)\n"
    "  ON CONFLICT(order_id, slot) DO UPDATE SET owner = excluded.owner, root = excluded.root,\n"
    "    leaf_count = excluded.leaf_count, size = excluded.size, path = excluded.path, state = excluded.state,\n"
    "    created_at = excluded.created_at, price = excluded.price, duration = excluded.duration,\n"
    "    step = excluded.step, checks = excluded.checks, per_check = excluded.per_check,\n"
    "    collateral = excluded.collateral, first_period = NULL, match_tx = NULL, error = NULL,\n"
    "    updated_at = excluded.updated_at";
constexpr std::string_view kGet =
    "SELECT " VELNAR_SHARD_COLUMNS " FROM stored_shards WHERE order_id = ? AND slot = ?";
// Order id and slot break ties between shards created at the same time, which keeps the order
// stable from one call to the next.
constexpr std::string_view kList =
    "SELECT " VELNAR_SHARD_COLUMNS " FROM stored_shards ORDER BY created_at DESC, order_id DESC, slot ASC";
constexpr std::string_view kListByState =
    "SELECT " VELNAR_SHARD_COLUMNS " FROM stored_shards WHERE state = ? ORDER BY order_id ASC, slot ASC";
// The states listed here and in kLiveSlots repeat what is_live says in the model; a change to one
// must be made in all three. The sum over no rows is NULL, which COALESCE turns into 0, and a
// total beyond the signed range stops at its maximum.
constexpr std::string_view kUsedBytes =
    "SELECT COALESCE(sum_saturating(size), 0) FROM stored_shards WHERE state IN ('received', 'matching', 'matched')";
constexpr std::string_view kLiveSlots =
    "SELECT slot FROM stored_shards WHERE order_id = ? AND state IN ('received', 'matching', 'matched')";
constexpr std::string_view kCountMatched =
    "SELECT COUNT(*) FROM stored_shards WHERE owner = ? AND state = 'matched'";
// Leaves match_tx and first_period as they are, so a released or rejected shard keeps the record
// of its match.
constexpr std::string_view kSetState =
    "UPDATE stored_shards SET state = ?, error = ?, updated_at = ? WHERE order_id = ? AND slot = ?";
// The WHERE clause does not look at the current state, so a row in any state becomes matched;
// callers decide whether that step is allowed.
constexpr std::string_view kSetMatched =
    "UPDATE stored_shards SET state = 'matched', match_tx = ?, first_period = ?, error = NULL, updated_at = ?\n"
    "  WHERE order_id = ? AND slot = ?";

#undef VELNAR_SHARD_COLUMNS

// The columns by position, in the order of the select list.
constexpr db::RowReader kShardRow{
    &ShardRow::order_id,     &ShardRow::slot,     &ShardRow::owner,  &ShardRow::root,       &ShardRow::leaf_count,
    &ShardRow::size,         &ShardRow::path,     &ShardRow::state,  &ShardRow::created_at, &ShardRow::price,
    &ShardRow::duration,     &ShardRow::step,     &ShardRow::checks, &ShardRow::per_check,  &ShardRow::collateral,
    &ShardRow::first_period, &ShardRow::match_tx, &ShardRow::error,  &ShardRow::updated_at};

// Takes the query's result unopened, so that a failed query and a failed row read leave by the
// same path. One row that can't be converted fails the list.
Result<std::vector<StoredShard>> read_list(const Result<std::vector<db::Row>>& rows) {
  VELNAR_TRY_ASSIGN(std::vector<ShardRow> raw, kShardRow.all(rows));
  return convert(std::move(raw));
}

// Keeps "no period" apart from period 0: an empty value stays empty and is written as NULL, while
// a present one must fit the signed range.
Result<std::optional<std::int64_t>> optional_i64(std::optional<std::uint64_t> v) {
  if (!v) {
    return std::optional<std::int64_t>();
  }
  VELNAR_TRY_ASSIGN(std::int64_t out, to_i64(*v));
  return std::optional<std::int64_t>(out);
}

}  // namespace

Task<Result<void>> upsert(db::Pool pool, NewShard shard, ShardState state, std::uint64_t now) {
  // The conversions come before pool.run, so a number that is too large returns without using a
  // connection. The slot needs no check, since 32 bits fit the column.
  VELNAR_CO_TRY_ASSIGN(std::int64_t order_id, to_i64(shard.order_id));
  VELNAR_CO_TRY_ASSIGN(std::int64_t leaf_count, to_i64(shard.leaf_count));
  VELNAR_CO_TRY_ASSIGN(std::int64_t size, to_i64(shard.size));
  VELNAR_CO_TRY_ASSIGN(std::int64_t time, to_i64(now));
  VELNAR_CO_TRY_ASSIGN(std::int64_t duration, to_i64(shard.duration));
  VELNAR_CO_TRY_ASSIGN(std::int64_t step, to_i64(shard.step));
  VELNAR_CO_TRY_ASSIGN(std::int64_t checks, to_i64(shard.checks));
  // The lambda holds its own copies in column form, so it does not refer back to `shard`. Amounts
  // become decimal text because 128 bits do not fit an integer column, and path bytes that are not
  // UTF-8 are stored as U+FFFD.
  auto write = [order_id, leaf_count, size, time, duration, step, checks, slot = shard.slot,
                owner = std::move(shard.owner), root = hex32(shard.root),
                path = utf8_lossy(shard.path.native()), state = std::string(state_text(state)),
                price = core::u128_to_decimal(shard.price), per_check = core::u128_to_decimal(shard.per_check),
                collateral = core::u128_to_decimal(shard.collateral)](db::Connection& c) -> Result<void> {
    // The values follow the column list. `time` is bound twice, ninth for created_at and last for
    // updated_at.
    VELNAR_TRY(c.execute(kUpsert, {order_id, slot, owner, root, leaf_count, size, path, state, time, price, duration,
                                   step, checks, per_check, collateral, time}));
    return {};
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

Task<Result<std::optional<StoredShard>>> get(db::Pool pool, std::uint64_t order_id, std::uint32_t slot) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t order, to_i64(order_id));
  auto read = [order, slot](db::Connection& c) -> Result<std::optional<StoredShard>> {
    // No matching row is an empty optional and not an error, whereas a row that exists but can't
    // be converted is an error.
    VELNAR_TRY_ASSIGN(std::optional<ShardRow> raw, kShardRow.optional(c.query_optional(kGet, {order, slot})));
    if (!raw) {
      return std::optional<StoredShard>();
    }
    VELNAR_TRY_ASSIGN(StoredShard shard, into_model(std::move(*raw)));
    return std::optional<StoredShard>(std::move(shard));
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<std::vector<StoredShard>>> list(db::Pool pool) {
  auto read = [](db::Connection& c) -> Result<std::vector<StoredShard>> {
    return read_list(c.query(kList));
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<std::vector<StoredShard>>> list_by_state(db::Pool pool, ShardState state) {
  auto read = [state](db::Connection& c) -> Result<std::vector<StoredShard>> {
    // state_text returns a view of a string literal, so the bound text stays valid for the whole
    // statement.
    return read_list(c.query(kListByState, {state_text(state)}));
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<std::int64_t>> used_bytes(db::Pool pool) {
  auto read = [](db::Connection& c) -> Result<std::int64_t> {
    // An aggregate without GROUP BY yields exactly one row even for an empty table, which is why
    // query_one fits here and in the count below.
    VELNAR_TRY_ASSIGN(db::Row row, c.query_one(kUsedBytes));
    return row.integer(0);
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<std::vector<std::uint32_t>>> live_slots_of_order(db::Pool pool, std::uint64_t order_id) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t order, to_i64(order_id));
  auto read = [order](db::Connection& c) -> Result<std::vector<std::uint32_t>> {
    VELNAR_TRY_ASSIGN(std::vector<db::Row> rows, c.query(kLiveSlots, {order}));
    std::vector<std::uint32_t> slots;
    slots.reserve(rows.size());
    for (const db::Row& row : rows) {
      VELNAR_TRY_ASSIGN(std::int64_t slot, row.integer(0));
      // Same rule as in into_model: a stored slot outside 32 bits is reported as UINT32_MAX, so
      // the row still counts as live instead of being dropped.
      slots.push_back(slot >= 0 && slot <= static_cast<std::int64_t>(UINT32_MAX) ? static_cast<std::uint32_t>(slot)
                                                                                   : UINT32_MAX);
    }
    return slots;
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<std::int64_t>> count_matched_of_owner(db::Pool pool, std::string owner) {
  // Compares the owner text byte for byte, so the caller must pass the spelling that was stored.
  // Received and matching shards are not counted.
  auto read = [owner = std::move(owner)](db::Connection& c) -> Result<std::int64_t> {
    VELNAR_TRY_ASSIGN(db::Row row, c.query_one(kCountMatched, {owner}));
    return row.integer(0);
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

Task<Result<void>> set_state(db::Pool pool, std::uint64_t order_id, std::uint32_t slot, ShardState state,
                             std::optional<std::string> error, std::uint64_t now) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t order, to_i64(order_id));
  VELNAR_CO_TRY_ASSIGN(std::int64_t time, to_i64(now));
  // An empty `error` is written as NULL, so a state change without a message also removes the
  // previous message.
  auto write = [order, slot, state, time, error = std::move(error)](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kSetState, {state_text(state), error, time, order, slot}));
    return {};
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

Task<Result<void>> set_matched(db::Pool pool, std::uint64_t order_id, std::uint32_t slot, std::string match_tx,
                               std::optional<std::uint64_t> first_period, std::uint64_t now) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t order, to_i64(order_id));
  // An absent period is passed on as NULL and replaces a period stored earlier; it does not mean
  // "leave unchanged".
  VELNAR_CO_TRY_ASSIGN(std::optional<std::int64_t> first, optional_i64(first_period));
  VELNAR_CO_TRY_ASSIGN(std::int64_t time, to_i64(now));
  auto write = [order, slot, first, time, match_tx = std::move(match_tx)](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kSetMatched, {match_tx, first, time, order, slot}));
    return {};
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

}  // namespace velnar::node::storage::repo
