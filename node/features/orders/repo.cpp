#include "node/features/orders/repo.hpp"

#include <limits>
#include <utility>

namespace velnar::node::orders::repo {

namespace sql {
#define VELNAR_PENDING_COLUMNS                                                                              \
  "SELECT id, path, name, folder, size, k, price, duration, status, percent, error, plaintext_len, roots,\n" \
  "                leaf_counts, manifest, tx_hash, created_at\n"

const std::string_view kInsertPending =
    "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, percent, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)";
const std::string_view kPending = VELNAR_PENDING_COLUMNS "         FROM pending_uploads WHERE id = ?";
const std::string_view kPendingList = VELNAR_PENDING_COLUMNS "         FROM pending_uploads ORDER BY id DESC";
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
const std::string_view kClearPendingPrepared =
    "UPDATE pending_uploads SET plaintext_len = NULL, roots = NULL, leaf_counts = NULL, manifest = NULL,\n"
    "                tx_hash = NULL, percent = 0, updated_at = ?\n"
    "         WHERE id = ?";
const std::string_view kDeletePending = "DELETE FROM pending_uploads WHERE id = ?";
const std::string_view kInsertFile =
    "INSERT OR REPLACE INTO local_files (order_id, name, size, staging_dir, created_at) VALUES (?, ?, ?, ?, ?)";
const std::string_view kFile =
    "SELECT order_id, name, size, staging_dir, created_at FROM local_files WHERE order_id = ?";
const std::string_view kFiles =
    "SELECT order_id, name, size, staging_dir, created_at FROM local_files ORDER BY order_id DESC";
const std::string_view kClearStaging = "UPDATE local_files SET staging_dir = NULL WHERE order_id = ?";
const std::string_view kAssignments =
    "SELECT slot, provider, state, deadline FROM shard_assignments WHERE order_id = ?";
const std::string_view kUpsertAssignment =
    "INSERT INTO shard_assignments (order_id, slot, provider, state, sent_at, deadline) VALUES (?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(order_id, slot, provider) DO UPDATE SET state = excluded.state, sent_at = excluded.sent_at, deadline = excluded.deadline";
const std::string_view kSetState =
    "UPDATE shard_assignments SET state = ? WHERE order_id = ? AND slot = ? AND provider = ?";
}  // namespace sql

namespace {

Result<PendingRow> pending_row(const db::Row& row) {
  PendingRow p;
  VELNAR_TRY_ASSIGN(p.id, row.integer(0));
  VELNAR_TRY_ASSIGN(p.path, row.text(1));
  VELNAR_TRY_ASSIGN(p.name, row.text(2));
  VELNAR_TRY_ASSIGN(p.folder, row.integer(3));
  VELNAR_TRY_ASSIGN(p.size, row.integer(4));
  VELNAR_TRY_ASSIGN(p.k, row.integer(5));
  VELNAR_TRY_ASSIGN(p.price, row.text(6));
  VELNAR_TRY_ASSIGN(p.duration, row.integer(7));
  VELNAR_TRY_ASSIGN(p.status, row.text(8));
  VELNAR_TRY_ASSIGN(p.percent, row.integer(9));
  VELNAR_TRY_ASSIGN(p.error, row.optional_text(10));
  VELNAR_TRY_ASSIGN(p.plaintext_len, row.optional_integer(11));
  VELNAR_TRY_ASSIGN(p.roots, row.optional_text(12));
  VELNAR_TRY_ASSIGN(p.leaf_counts, row.optional_text(13));
  VELNAR_TRY_ASSIGN(p.manifest, row.optional_blob(14));
  VELNAR_TRY_ASSIGN(p.tx_hash, row.optional_text(15));
  VELNAR_TRY_ASSIGN(p.created_at, row.integer(16));
  return p;
}

Result<LocalFile> local_file(const db::Row& row) {
  LocalFile f;
  VELNAR_TRY_ASSIGN(f.order_id, row.integer(0));
  VELNAR_TRY_ASSIGN(f.name, row.text(1));
  VELNAR_TRY_ASSIGN(f.size, row.integer(2));
  VELNAR_TRY_ASSIGN(f.staging_dir, row.optional_text(3));
  VELNAR_TRY_ASSIGN(f.created_at, row.integer(4));
  return f;
}

Result<Assignment> assignment(const db::Row& row) {
  Assignment a;
  VELNAR_TRY_ASSIGN(a.slot, row.integer(0));
  VELNAR_TRY_ASSIGN(a.provider, row.text(1));
  VELNAR_TRY_ASSIGN(a.state, row.text(2));
  VELNAR_TRY_ASSIGN(a.deadline, row.integer(3));
  return a;
}

template <typename T, typename F>
Result<std::vector<T>> decode_all(const std::vector<db::Row>& rows, F decode) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    VELNAR_TRY_ASSIGN(T item, decode(row));
    out.push_back(std::move(item));
  }
  return out;
}

template <typename T, typename F>
Result<std::optional<T>> decode_optional(const std::optional<db::Row>& row, F decode) {
  if (!row) {
    return std::optional<T>();
  }
  VELNAR_TRY_ASSIGN(T item, decode(*row));
  return std::optional<T>(std::move(item));
}

}  // namespace

Task<Result<std::int64_t>> insert_pending(db::Pool pool, std::string path, std::string name, bool folder,
                                          std::int64_t size, std::int64_t k, std::string price, std::int64_t duration,
                                          std::string status, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::int64_t> {
    VELNAR_TRY(c.execute(sql::kInsertPending, {path, name, folder, size, k, price, duration, status, now, now}));
    return c.last_insert_rowid();
  });
}

Task<Result<std::optional<PendingRow>>> pending(db::Pool pool, std::int64_t id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<PendingRow>> {
    VELNAR_TRY_ASSIGN(auto row, c.query_optional(sql::kPending, {id}));
    return decode_optional<PendingRow>(row, pending_row);
  });
}

Task<Result<std::vector<PendingRow>>> pending_list(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<PendingRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(sql::kPendingList));
    return decode_all<PendingRow>(rows, pending_row);
  });
}

Task<Result<std::optional<PendingRow>>> oldest_waiting(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::optional<PendingRow>> {
    VELNAR_TRY_ASSIGN(auto row, c.query_optional(sql::kOldestWaiting));
    return decode_optional<PendingRow>(row, pending_row);
  });
}

Task<Result<void>> set_pending_status(db::Pool pool, std::int64_t id, std::string status,
                                      std::optional<std::string> error, std::int64_t now) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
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
    VELNAR_TRY_ASSIGN(auto row, c.query_optional(sql::kFile, {order_id}));
    return decode_optional<LocalFile>(row, local_file);
  });
}

Task<Result<std::vector<LocalFile>>> files(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<LocalFile>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(sql::kFiles));
    return decode_all<LocalFile>(rows, local_file);
  });
}

Task<Result<void>> clear_staging(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(sql::kClearStaging, {order_id}));
    return {};
  });
}

Task<Result<std::vector<Assignment>>> assignments(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<Assignment>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(sql::kAssignments, {order_id}));
    return decode_all<Assignment>(rows, assignment);
  });
}

Task<Result<void>> upsert_assignment(db::Pool pool, std::int64_t order_id, std::uint32_t slot, std::string provider,
                                     std::string state, std::int64_t sent_at, std::int64_t deadline) {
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
