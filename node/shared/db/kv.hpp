// The key-value table `kv`: small named text values (switches "1"/"0",
// decimal numbers, compact JSON records) shared by the whole node. Each
// function runs one statement on the pool; safe from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::db {

// The value of `key`, none when the key was never written. Db error on failure.
Task<Result<std::optional<std::string>>> kv_get(Pool pool, std::string key);

// Creates the entry or replaces its value. Db error on failure.
Task<Result<void>> kv_set(Pool pool, std::string key, std::string value);

}  // namespace velnar::node::db
