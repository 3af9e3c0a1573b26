// The SQL of `stored_shards`: the nine statements the storage service runs.
// Each takes a connection from the pool for one statement and commits by
// itself; safe from any task. Numbers that do not fit a signed 64-bit column
// fail with Invalid "The number is too large." before anything runs; database
// failures are the database error, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node/features/storage/model.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::storage::repo {

// Writes the shard with `state` and created_at = updated_at = now. An existing
// row of the same (order, slot) is overwritten whole, created_at included, and
// its first_period, match_tx and error are cleared.
Task<Result<void>> upsert(db::Pool pool, NewShard shard, ShardState state, std::uint64_t now);

Task<Result<std::optional<StoredShard>>> get(db::Pool pool, std::uint64_t order_id, std::uint32_t slot);

// Newest first: created_at descending, then order id descending, then slot ascending.
Task<Result<std::vector<StoredShard>>> list(db::Pool pool);

// By order id, then slot, both ascending.
Task<Result<std::vector<StoredShard>>> list_by_state(db::Pool pool, ShardState state);

// The sum of `size` over live rows; 0 when there is none.
Task<Result<std::int64_t>> used_bytes(db::Pool pool);

// The slots of the order's live rows, in no particular order.
Task<Result<std::vector<std::uint32_t>>> live_slots_of_order(db::Pool pool, std::uint64_t order_id);

// Matched rows whose owner equals `owner` exactly.
Task<Result<std::int64_t>> count_matched_of_owner(db::Pool pool, std::string owner);

// Sets state, error and updated_at; a missing row is no error.
Task<Result<void>> set_state(db::Pool pool, std::uint64_t order_id, std::uint32_t slot, ShardState state,
                             std::optional<std::string> error, std::uint64_t now);

// Marks the row matched with its transaction and first period, clearing the
// error; a missing row is no error.
Task<Result<void>> set_matched(db::Pool pool, std::uint64_t order_id, std::uint32_t slot, std::string match_tx,
                               std::optional<std::uint64_t> first_period, std::uint64_t now);

}  // namespace velnar::node::storage::repo
