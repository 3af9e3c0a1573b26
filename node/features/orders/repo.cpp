/*
 * Stores and reads queued uploads, placed files and shard assignments in SQLite. An operation
 * binds its arguments to a fixed statement inside a lambda handed to the pool, and the coroutine
 * stays suspended until that lambda's result is back. Reads pass the query result to a row reader,
 * which fills a struct by column position, so a select list, its reader and the struct's field
 * types must change together. Writes bind by position too, and an update or delete that matches no
 * row still succeeds.
 */
#include "node/features/orders/repo.hpp"

#include <limits>
#include <utility>

#include "node/shared/db/row_reader.hpp"

namespace velnar::node::orders::repo {

namespace sql {
// Shared by the three pending reads so that one reader fits them all. It is a macro because
// adjacent string literals are joined at compile time, which a string_view constant could not
// offer. Column indices start at 0: id is 0, size is 4 and created_at is 16. updated_at is written
// by the updates but not selected, so PendingRow has no field for it.
#define VELNAR_PENDING_COLUMNS                                                                              \
  "SELECT id, path, name, folder, size, k, price, duration, status, percent, error, plaintext_len, roots,\n" \
  "                leaf_counts, manifest, tx_hash, created_at\n"

// Ten placeholders serve eleven columns because percent is the literal 0. These constants get
// external linkage from the header's extern declarations; a namespace-level const without an
// earlier extern would be local to this translation unit.
const std::string_view kInsertPending =
    "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, percent, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)";
const std::string_view kPending = VELNAR_PENDING_COLUMNS "         FROM pending_uploads WHERE id = ?";
const std::string_view kPendingList = VELNAR_PENDING_COLUMNS "         FROM pending_uploads ORDER BY id DESC";
// Age is judged by id, not by created_at. The literal must equal the status text that callers
// store, or waiting rows are not found.
const std::string_view kOldestWaiting =
    VELNAR_PENDING_COLUMNS "         FROM pending_uploads WHERE status = 'waiting' ORDER BY id LIMIT 1";
#undef VELNAR_PENDING_COLUMNS
const std::string_view kSetPendingStatus =
    "UPDATE pending_uploads SET status = ?, error = ?, updated_at = ? WHERE id = ?";
const std::string_view kSetPendingTx = "UPDATE pending_uploads SET tx_hash = ?, updated_at = ? WHERE id = ?";
const std::string_view kSetPendingPercent = "UPDATE pending_uploads SET percent = ?, updated_at = ? WHERE id = ?";
const std::string_view kSetPendingPrepared =
    "UPDATE pending_uploads SET plaintext_len = ?, roots = ?, leaf_counts = ?, manifest = ?, percent = 100,\n"
    "                updated_at = ?\n"
    "         WHERE id = ?";
// tx_hash is emptied here as well, although kSetPendingPrepared does not write it, so a cleared
// row keeps no hash from an earlier attempt.
const std::string_view kClearPendingPrepared =
    "UPDATE pending_uploads SET plaintext_len = NULL, roots = NULL, leaf_counts = NULL, manifest = NULL,\n"
    "                tx_hash = NULL, percent = 0, updated_at = ?\n"
    "         WHERE id = ?";
const std::string_view kDeletePending = "DELETE FROM pending_uploads WHERE id = ?";
// On a conflict SQLite deletes the old row and inserts a new one, so created_at is replaced too
// and nothing of the old row survives.
const std::string_view kInsertFile =
    "INSERT OR REPLACE INTO local_files (order_id, name, size, staging_dir, created_at) VALUES (?, ?, ?, ?, ?)";
const std::string_view kFile =
    "SELECT order_id, name, size, staging_dir, created_at FROM local_files WHERE order_id = ?";
const std::string_view kFiles =
    "SELECT order_id, name, size, staging_dir, created_at FROM local_files ORDER BY order_id DESC";
const std::string_view kClearStaging = "UPDATE local_files SET staging_dir = NULL WHERE order_id = ?";
const std::string_view kAssignments =
    "SELECT slot, provider, state, deadline FROM shard_assignments WHERE order_id = ?";
// SQLite accepts this conflict target only if the table has a unique constraint on the same three
// columns. "excluded" names the values the insert tried to store. Another provider in the same
// slot is no conflict, so one slot can hold several rows.
const std::string_view kUpsertAssignment =
    "INSERT INTO shard_assignments (order_id, slot, provider, state, sent_at, deadline) VALUES (?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(order_id, slot, provider) DO UPDATE SET state = excluded.state, sent_at = excluded.sent_at, deadline = excluded.deadline";
// Unlike the upsert, this leaves sent_at and deadline as they were.
const std::string_view kSetState =
    "UPDATE shard_assignments SET state = ? WHERE order_id = ? AND slot = ? AND provider = ?";
}  // namespace sql

namespace {

// The readers follow the select lists above, column by column.
constexpr db::RowReader kPendingRow{&PendingRow::id,      &PendingRow::path,        &PendingRow::name,
                                    &PendingRow::folder,  &PendingRow::size,        &PendingRow::k,
                                    &PendingRow::price,   &PendingRow::duration,    &PendingRow::status,
                                    &PendingRow::percent, &PendingRow::error,       &PendingRow::plaintext_len,
                                    &PendingRow::roots,   &PendingRow::leaf_counts, &PendingRow::manifest,
                                    &PendingRow::tx_hash, &PendingRow::created_at};
// staging_dir must stay an optional field, since kClearStaging sets the column to NULL.
constexpr db::RowReader kLocalFile{&LocalFile::order_id, &LocalFile::name, &LocalFile::size, &LocalFile::staging_dir,
                                   &LocalFile::created_at};
constexpr db::RowReader kAssignment{&Assignment::slot, &Assignment::provider, &Assignment::state,
                                    &Assignment::deadline};

}  // namespace

// Parameters are taken by value so that they live in the coroutine frame, which keeps the lambda's
// reference captures valid while run is awaited. The other functions here rely on the same thing;
// a reference or view parameter could dangle across the suspension.
Task<Result<std::int64_t>> insert_pending(db::Pool pool, std::string path, std::string name, bool folder,
                                          std::int64_t size, std::int64_t k, std::string price, std::int64_t duration,
                                          std::string status, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::int64_t> {
    VELNAR_TRY(c.execute(sql::kInsertPending, {path, name, folder, size, k, price, duration, status, now, now}));
    // The last rowid belongs to the connection, so it is read inside the same lambda, before other
    // work can insert through that connection.
    return c.last_insert_rowid();
  });
}

// An error means the read failed; a success holding an empty optional means that no row has this
// id.
Task<Result<std::optional<PendingRow>>> pending(db::Pool pool, std::int64_t id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<PendingRow>> {
    return kPendingRow.optional(c.query_optional(sql::kPending, {id}));
  });
}

Task<Result<std::vector<PendingRow>>> pending_list(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<PendingRow>> {
    return kPendingRow.all(c.query(sql::kPendingList));
  });
}

// Only reads and does not claim the row: until its status changes or it is deleted, repeated calls
// find the same one.
Task<Result<std::optional<PendingRow>>> oldest_waiting(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::optional<PendingRow>> {
    return kPendingRow.optional(c.query_optional(sql::kOldestWaiting));
  });
}

Task<Result<void>> set_pending_status(db::Pool pool, std::int64_t id, std::string status,
                                      std::optional<std::string> error, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    // Values follow the placeholders, so id comes last although it is an early parameter. now and
    // id are both integers, so swapping them would still compile.
    VELNAR_TRY(c.execute(sql::kSetPendingStatus, {status, error, now, id}));
    return {};
  });
}

Task<Result<void>> set_pending_tx(db::Pool pool, std::int64_t id, std::optional<std::string> tx_hash,
                                  std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kSetPendingTx, {tx_hash, now, id}));
    return {};
  });
}

Task<Result<void>> set_pending_percent(db::Pool pool, std::int64_t id, std::int64_t percent, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kSetPendingPercent, {percent, now, id}));
    return {};
  });
}

Task<Result<void>> set_pending_prepared(db::Pool pool, std::int64_t id, std::uint64_t plaintext_len,
                                        std::string roots, std::string leaf_counts,
                                        std::vector<std::uint8_t> manifest, std::int64_t now) {
  // The column is read back as a signed 64-bit integer. Comparing while still unsigned catches
  // large lengths before the cast: 2^64 - 1 becomes 2^63 - 1, where a bare cast would give -1, and
  // 12 stays 12.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto len = static_cast<std::int64_t>(plaintext_len > kMax ? kMax : plaintext_len);
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kSetPendingPrepared, {len, roots, leaf_counts, manifest, now, id}));
    return {};
  });
}

Task<Result<void>> clear_pending_prepared(db::Pool pool, std::int64_t id, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kClearPendingPrepared, {now, id}));
    return {};
  });
}

Task<Result<void>> delete_pending(db::Pool pool, std::int64_t id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kDeletePending, {id}));
    return {};
  });
}

Task<Result<void>> insert_file(db::Pool pool, std::int64_t order_id, std::string name, std::int64_t size,
                               std::optional<std::string> staging_dir, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kInsertFile, {order_id, name, size, staging_dir, now}));
    return {};
  });
}

Task<Result<std::optional<LocalFile>>> file(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<LocalFile>> {
    return kLocalFile.optional(c.query_optional(sql::kFile, {order_id}));
  });
}

Task<Result<std::vector<LocalFile>>> files(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<LocalFile>> {
    return kLocalFile.all(c.query(sql::kFiles));
  });
}

// The row itself stays, so file and files still return the order, now with an empty staging_dir.
Task<Result<void>> clear_staging(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kClearStaging, {order_id}));
    return {};
  });
}

Task<Result<std::vector<Assignment>>> assignments(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<Assignment>> {
    return kAssignment.all(c.query(sql::kAssignments, {order_id}));
  });
}

Task<Result<void>> upsert_assignment(db::Pool pool, std::int64_t order_id, std::uint32_t slot, std::string provider,
                                     std::string state, std::int64_t sent_at, std::int64_t deadline) {
  // Widening from 32 to 64 bits is exact, so even slot 4294967295 stays positive and matches the
  // signed Assignment::slot read back later.
  const auto slot_i64 = static_cast<std::int64_t>(slot);
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kUpsertAssignment, {order_id, slot_i64, provider, state, sent_at, deadline}));
    return {};
  });
}

Task<Result<void>> set_state(db::Pool pool, std::int64_t order_id, std::uint32_t slot, std::string provider,
                             std::string state) {
  const auto slot_i64 = static_cast<std::int64_t>(slot);
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kSetState, {state, order_id, slot_i64, provider}));
    return {};
  });
}

}  // namespace velnar::node::orders::repo
