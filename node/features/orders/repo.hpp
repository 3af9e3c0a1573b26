// The renter side's SQL over pending_uploads, local_files and
// shard_assignments. Each function runs exactly one statement on its own
// pooled connection and commits by itself; none keeps state. Callers that
// read and then change one pending upload hold the orders service lock.
// Failures are the database error, unchanged; a column that cannot be read
// as its field's type fails the whole read, naming the column index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::orders {

// One pending_uploads row, as the three pending-upload reads give it.
struct PendingRow {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  std::int64_t folder = 0;
  std::int64_t size = 0;
  std::int64_t k = 0;
  std::string price;
  std::int64_t duration = 0;
  std::string status;
  std::int64_t percent = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> plaintext_len;
  std::optional<std::string> roots;
  std::optional<std::string> leaf_counts;
  std::optional<std::vector<std::uint8_t>> manifest;
  std::optional<std::string> tx_hash;
  std::int64_t created_at = 0;

  friend bool operator==(const PendingRow&, const PendingRow&) = default;
};

// One local_files row: a placed order and the staging folder of its shards.
struct LocalFile {
  std::int64_t order_id = 0;
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> staging_dir;
  std::int64_t created_at = 0;

  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// One shard_assignments row of an order.
struct Assignment {
  std::int64_t slot = 0;
  std::string provider;
  std::string state;
  std::int64_t deadline = 0;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

namespace repo {

// The statements, exactly as run (exposed for their tests).
namespace sql {
extern const std::string_view kInsertPending;
extern const std::string_view kPending;
extern const std::string_view kPendingList;
extern const std::string_view kOldestWaiting;
extern const std::string_view kSetPendingStatus;
extern const std::string_view kSetPendingTx;
extern const std::string_view kSetPendingPercent;
extern const std::string_view kSetPendingPrepared;
extern const std::string_view kClearPendingPrepared;
extern const std::string_view kDeletePending;
extern const std::string_view kInsertFile;
extern const std::string_view kFile;
extern const std::string_view kFiles;
extern const std::string_view kClearStaging;
extern const std::string_view kAssignments;
extern const std::string_view kUpsertAssignment;
extern const std::string_view kSetState;
}  // namespace sql

// ---- pending uploads ----

// Adds a row with percent 0 and created_at = updated_at = now; the new id.
Task<Result<std::int64_t>> insert_pending(db::Pool pool, std::string path, std::string name, bool folder,
                                          std::int64_t size, std::int64_t k, std::string price, std::int64_t duration,
                                          std::string status, std::int64_t now);
Task<Result<std::optional<PendingRow>>> pending(db::Pool pool, std::int64_t id);
// Every row, newest first.
Task<Result<std::vector<PendingRow>>> pending_list(db::Pool pool);
// The waiting row with the smallest id.
Task<Result<std::optional<PendingRow>>> oldest_waiting(db::Pool pool);
// A missing error clears the stored one.
Task<Result<void>> set_pending_status(db::Pool pool, std::int64_t id, std::string status,
                                      std::optional<std::string> error, std::int64_t now);
Task<Result<void>> set_pending_tx(db::Pool pool, std::int64_t id, std::optional<std::string> tx_hash,
                                  std::int64_t now);
Task<Result<void>> set_pending_percent(db::Pool pool, std::int64_t id, std::int64_t percent, std::int64_t now);
// Stores the preparation's results and sets percent 100; the plaintext
// length is stored saturated at 2^63 - 1.
Task<Result<void>> set_pending_prepared(db::Pool pool, std::int64_t id, std::uint64_t plaintext_len,
                                        std::string roots, std::string leaf_counts,
                                        std::vector<std::uint8_t> manifest, std::int64_t now);
// Empties the stored results and the hash and sets percent 0; status and
// error stay.
Task<Result<void>> clear_pending_prepared(db::Pool pool, std::int64_t id, std::int64_t now);
Task<Result<void>> delete_pending(db::Pool pool, std::int64_t id);

// ---- local files ----

// Replaces a row with the same order id whole; no staging folder stores NULL.
Task<Result<void>> insert_file(db::Pool pool, std::int64_t order_id, std::string name, std::int64_t size,
                               std::optional<std::string> staging_dir, std::int64_t now);
Task<Result<std::optional<LocalFile>>> file(db::Pool pool, std::int64_t order_id);
// Every row, highest order id first.
Task<Result<std::vector<LocalFile>>> files(db::Pool pool);
Task<Result<void>> clear_staging(db::Pool pool, std::int64_t order_id);

// ---- shard assignments ----

// The order's rows, in no defined order.
Task<Result<std::vector<Assignment>>> assignments(db::Pool pool, std::int64_t order_id);
// Replaces state, sent_at and deadline of an existing (order, slot, provider).
Task<Result<void>> upsert_assignment(db::Pool pool, std::int64_t order_id, std::uint32_t slot, std::string provider,
                                     std::string state, std::int64_t sent_at, std::int64_t deadline);
Task<Result<void>> set_state(db::Pool pool, std::int64_t order_id, std::uint32_t slot, std::string provider,
                             std::string state);

}  // namespace repo
}  // namespace velnar::node::orders
