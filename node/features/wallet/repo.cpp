#include "node/features/wallet/repo.hpp"

#include <utility>

namespace velnar::node::wallet::repo {

Task<Result<std::optional<WalletRow>>> get(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::optional<WalletRow>> {
    VELNAR_TRY_ASSIGN(auto row, c.query_optional("SELECT kind, address, keystore FROM wallet WHERE id = 1"));
    if (!row) {
      return std::optional<WalletRow>();
    }
    WalletRow out;
    VELNAR_TRY_ASSIGN(out.kind, row->text(0));
    VELNAR_TRY_ASSIGN(out.address, row->text(1));
    VELNAR_TRY_ASSIGN(out.keystore, row->optional_text(2));
    return std::optional<WalletRow>(std::move(out));
  });
}

Task<Result<void>> upsert(db::Pool pool, std::string kind, std::string address, std::optional<std::string> keystore,
                          std::int64_t created_at) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(
        "INSERT INTO wallet (id, kind, address, keystore, created_at) VALUES (1, ?, ?, ?, ?)\n"
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, address = excluded.address, keystore = excluded.keystore",
        {kind, address, keystore, created_at}));
    return {};
  });
}

}  // namespace velnar::node::wallet::repo
