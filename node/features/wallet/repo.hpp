// The single row of the table `wallet`: which wallet the node uses (kind,
// address text, key file path). Each function runs one statement on the pool;
// safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::wallet {

inline constexpr const char* kKindLocal = "local";
inline constexpr const char* kKindMetamask = "metamask";

struct WalletRow {
  std::string kind;
  std::string address;
  std::optional<std::string> keystore;
  friend bool operator==(const WalletRow&, const WalletRow&) = default;
};

namespace repo {

// The row, or none before any wallet was set. Db error on failure, also when a
// column cannot be read as text.
Task<Result<std::optional<WalletRow>>> get(db::Pool pool);

// Writes the row; a later wallet replaces kind, address and keystore and keeps
// the first created_at. Db error on failure.
Task<Result<void>> upsert(db::Pool pool, std::string kind, std::string address, std::optional<std::string> keystore,
                          std::int64_t created_at);

}  // namespace repo
}  // namespace velnar::node::wallet
