/*
 * Reads and writes single entries of the table kv, each call running one statement as a job on the
 * pool.
 */
#include "node/shared/db/kv.hpp"

namespace velnar::node::db {

Task<Result<std::optional<std::string>>> kv_get(Pool pool, std::string key) {
  // Capturing by reference works because the coroutine owns key and stays suspended until the job
  // has finished.
  co_return co_await pool.run([&key](Connection& c) -> Result<std::optional<std::string>> {
    VELNAR_TRY_ASSIGN(auto row, c.query_optional("SELECT value FROM kv WHERE key = ?", {key}));
    if (!row) {
      return std::optional<std::string>();
    }
    VELNAR_TRY_ASSIGN(auto value, row->text(0));
    return std::optional<std::string>(std::move(value));
  });
}

Task<Result<void>> kv_set(Pool pool, std::string key, std::string value) {
  co_return co_await pool.run([&key, &value](Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute("INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         {key, value}));
    return {};
  });
}

}  // namespace velnar::node::db
