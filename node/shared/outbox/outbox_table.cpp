/*
 * Runs single SQL statements on the outbox table, each inside a callback that the pool calls with
 * a connection. Two functions look up a business key, one as a yes or no and one as a whole row,
 * and the third inserts a row that is confirmed from the start. Values are bound as parameters,
 * never joined into the SQL text.
 */
#include "node/shared/outbox/outbox_table.hpp"

#include "node/shared/db/row_reader.hpp"

namespace velnar::node::outbox {
namespace {

// The reader follows find's select list, column by column.
constexpr db::RowReader kOutboxRow{&OutboxRow::id,        &OutboxRow::business_key, &OutboxRow::kind,
                                   &OutboxRow::payload,   &OutboxRow::state,        &OutboxRow::tx_hash,
                                   &OutboxRow::error,     &OutboxRow::attempts,     &OutboxRow::created_at,
                                   &OutboxRow::updated_at};

}  // namespace

using db::Connection;

Task<Result<bool>> is_confirmed(db::Pool pool, std::string business_key) {
  // The callback may hold a reference to the key because the coroutine owns its copy and waits
  // here until the callback is done.
  co_return co_await pool.run([&business_key](Connection& c) -> Result<bool> {
    VELNAR_TRY_ASSIGN(auto row, c.query_one("SELECT COUNT(*) FROM outbox WHERE business_key = ? AND state = 'confirmed'",
                                            {business_key}));
    // COUNT(*) gives one row even when nothing matches, so an unknown key reads as 0 and yields
    // false, not an error.
    VELNAR_TRY_ASSIGN(auto count, row.integer(0));
    return count > 0;
  });
}

Task<Result<std::optional<OutboxRow>>> find(db::Pool pool, std::string business_key) {
  co_return co_await pool.run([&business_key](Connection& c) -> Result<std::optional<OutboxRow>> {
    return kOutboxRow.optional(c.query_optional("SELECT id, business_key, kind, payload, state, tx_hash, error, "
                                                "attempts, created_at, updated_at FROM outbox WHERE business_key = ?",
                                                {business_key}));
  });
}

Task<Result<bool>> record_confirmed(db::Pool pool, std::string business_key, std::string kind,
                                    std::string tx_hash, std::int64_t now) {
  co_return co_await pool.run([&](Connection& c) -> Result<bool> {
    // The conflict clause makes check and insert one statement, so two callers with the same key
    // cannot both insert. A taken key changes 0 rows and gives false. The one time passed in fills
    // both created_at and updated_at.
    VELNAR_TRY_ASSIGN(auto changed,
                      c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
                                "VALUES (?, ?, '', 'confirmed', ?, ?, ?) ON CONFLICT(business_key) DO NOTHING",
                                {business_key, kind, tx_hash, now, now}));
    return changed > 0;
  });
}

}  // namespace velnar::node::outbox
