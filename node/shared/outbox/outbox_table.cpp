#include "node/shared/outbox/outbox_table.hpp"

namespace velnar::node::outbox {

using db::Connection;

Task<Result<bool>> is_confirmed(db::Pool pool, std::string business_key) {
  co_return co_await pool.run([&business_key](Connection& c) -> Result<bool> {
    VELNAR_TRY_ASSIGN(auto row, c.query_one("SELECT COUNT(*) FROM outbox WHERE business_key = ? AND state = 'confirmed'",
                                            {business_key}));
    VELNAR_TRY_ASSIGN(auto count, row.integer(0));
    return count > 0;
  });
}

Task<Result<std::optional<OutboxRow>>> find(db::Pool pool, std::string business_key) {
  co_return co_await pool.run([&business_key](Connection& c) -> Result<std::optional<OutboxRow>> {
    VELNAR_TRY_ASSIGN(auto found, c.query_optional("SELECT id, business_key, kind, payload, state, tx_hash, error, "
                                                   "attempts, created_at, updated_at FROM outbox WHERE business_key = ?",
                                                   {business_key}));
    if (!found) {
      return std::optional<OutboxRow>();
    }
    const db::Row& r = *found;
    OutboxRow row;
    VELNAR_TRY_ASSIGN(row.id, r.integer(0));
    VELNAR_TRY_ASSIGN(row.business_key, r.text(1));
    VELNAR_TRY_ASSIGN(row.kind, r.text(2));
    VELNAR_TRY_ASSIGN(row.payload, r.text(3));
    VELNAR_TRY_ASSIGN(row.state, r.text(4));
    VELNAR_TRY_ASSIGN(row.tx_hash, r.optional_text(5));
    VELNAR_TRY_ASSIGN(row.error, r.optional_text(6));
    VELNAR_TRY_ASSIGN(row.attempts, r.integer(7));
    VELNAR_TRY_ASSIGN(row.created_at, r.integer(8));
    VELNAR_TRY_ASSIGN(row.updated_at, r.integer(9));
    return std::optional<OutboxRow>(std::move(row));
  });
}

Task<Result<bool>> record_confirmed(db::Pool pool, std::string business_key, std::string kind,
                                    std::string tx_hash, std::int64_t now) {
  co_return co_await pool.run([&](Connection& c) -> Result<bool> {
    VELNAR_TRY_ASSIGN(auto changed,
                      c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
                                "VALUES (?, ?, '', 'confirmed', ?, ?, ?) ON CONFLICT(business_key) DO NOTHING",
                                {business_key, kind, tx_hash, now, now}));
    return changed > 0;
  });
}

}  // namespace velnar::node::outbox
