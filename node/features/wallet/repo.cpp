/*
 * Reads and replaces the one wallet row by fixing its id at 1 in both statements, each run as a
 * callback on the pool.
 */
#include "node/features/wallet/repo.hpp"

#include <utility>

#include "node/shared/db/row_reader.hpp"

namespace velnar::node::wallet::repo {
namespace {

// The members stand in the column order of the SELECT in get, so change both together.
constexpr db::RowReader kWalletRow{&WalletRow::kind, &WalletRow::address, &WalletRow::keystore};

}  // namespace

Task<Result<std::optional<WalletRow>>> get(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::optional<WalletRow>> {
    return kWalletRow.optional(c.query_optional("SELECT kind, address, keystore FROM wallet WHERE id = 1"));
  });
}

Task<Result<void>> upsert(db::Pool pool, std::string kind, std::string address, std::optional<std::string> keystore,
                          std::int64_t created_at) {
  // Capturing by reference works because the parameters live in the coroutine frame until the
  // awaited call ends.
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(
        "INSERT INTO wallet (id, kind, address, keystore, created_at) VALUES (1, ?, ?, ?, ?)\n"
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, address = excluded.address, keystore = excluded.keystore",
        {kind, address, keystore, created_at}));
    return {};
  });
}

}  // namespace velnar::node::wallet::repo
