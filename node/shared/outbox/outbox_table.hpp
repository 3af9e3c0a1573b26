// Read side of the `outbox` table (the host's contract writes, one row per
// business key) and the renter's record of a report it sent itself. Each
// function runs one statement on the pool; safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::outbox {

// One row of the table.
struct OutboxRow {
  std::int64_t id = 0;
  std::string business_key;
  std::string kind;
  std::string payload;
  std::string state;  // "pending", "sent", "confirmed" or "failed"
  std::optional<std::string> tx_hash;
  std::optional<std::string> error;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

// True exactly when the table holds a row with this key in state 'confirmed'.
// Db error on failure.
Task<Result<bool>> is_confirmed(db::Pool pool, std::string business_key);

// The row of a key, none when there is none. Db error on failure, also for a
// row whose columns do not hold their declared types.
Task<Result<std::optional<OutboxRow>>> find(db::Pool pool, std::string business_key);

// Records a write that was sent outside the send-once protocol (the renter's
// report of a missed proof): a 'confirmed' row with an empty payload and the
// hash. A row already holding the key is left untouched; returns whether a row
// was inserted. Db error on failure.
Task<Result<bool>> record_confirmed(db::Pool pool, std::string business_key, std::string kind,
                                    std::string tx_hash, std::int64_t now);

}  // namespace velnar::node::outbox
