// The six ordered schema migrations of node.db and the runner that applies
// them, keeping a record (version, name, SHA-384 checksum, success) in the
// table `_migrations`. Pure data and functions over one Connection; the
// connection's own thread rules apply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "node/shared/db/connection.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::db {

struct Migration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;
};

// The built-in migrations, in ascending version (1 to 6).
std::span<const Migration> migrations();

// SHA-384 of a migration's text, as recorded.
Blob migration_checksum(std::string_view sql);

// The record table's name.
inline constexpr std::string_view kMigrationTable = "_migrations";

// Applies every migration of `list` (ascending versions) that the record
// lacks, each in its own transaction together with its record row. Before
// anything runs it refuses a record with an unfinished migration, a version
// not in `list`, or a checksum that differs from the built-in text; a refusal
// changes nothing in the database. Every failure is the Storage error
// "The database migration failed: {}.".
Result<void> migrate(Connection& conn, std::span<const Migration> list);
inline Result<void> migrate(Connection& conn) { return migrate(conn, migrations()); }

}  // namespace velnar::node::db
