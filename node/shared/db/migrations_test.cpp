/*
 * Checks schema migration and pool start-up against real database files in temporary folders.
 * Tests bring a file to a chosen state with build_at and raw connections, run the full start
 * through connect_blocking, close the pool, and then inspect the file over a new raw connection. A
 * raw connection never migrates, so what it sees is what the earlier steps left behind. The order
 * matters: seeding connections live in inner scopes so that they are closed before the pool opens
 * the same file. A finished schema is compared with one golden dump, so a fresh database and each
 * upgraded one must end up identical.
 */
#include "node/shared/db/migrations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "node/shared/db/kv.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::db {
namespace {

using testing::read_file;
using testing::run_blocking;
using testing::schema_dump;
using testing::TempDir;

// Read from the source tree at run time, so a migration that changes the final schema also needs a
// new testdata/schema.sql, or the comparisons here fail.
std::string golden_schema() {
  return read_file(std::filesystem::path(VELNAR_SOURCE_DIR) / "node/shared/db/testdata/schema.sql");
}

// Opens the file without running migrations. There is no Connection to return on failure, so it
// records the error and aborts the whole test program rather than continue.
Connection open_raw(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) {
    ADD_FAILURE() << conn.error().display();
    std::abort();
  }
  return std::move(*conn);
}

// A database at version `k`, made by applying the first k migrations.
void build_at(const std::filesystem::path& path, std::size_t k) {
  Connection conn = open_raw(path);
  // first(k) passes a prefix of the ascending list: with k = 3, versions 1 to 3 run and are
  // recorded, exactly what a later connect finds as already applied.
  auto done = migrate(conn, migrations().first(k));
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

// For statements that must succeed. The assertion leaves only this helper, not the calling test,
// and a statement expected to fail has to call execute directly.
void exec(Connection& conn, std::string_view sql) {
  auto r = conn.execute(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().display();
}

// A failed query is recorded as a test failure and yields an empty Row, so the caller can go on to
// its other checks.
Row one(Connection& conn, std::string_view sql, std::initializer_list<Param> params = {}) {
  auto r = conn.query_one(sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().display());
  return r ? *r : Row();
}

// Reads the first column of the first row as an integer, so it also serves for MAX(version) or a
// single duration. An unreadable value becomes -1, which no COUNT can return.
std::int64_t count(Connection& conn, std::string_view sql) { return one(conn, sql).integer(0).value_or(-1); }

Result<Pool> connect_blocking(const std::filesystem::path& path) { return run_blocking(connect(path)); }

TEST(Migrations, FreshDatabaseHasTheFinalSchema) {
  TempDir dir;
  const auto path = dir.path() / "not" / "yet" / "node.db";  // parent folders are created
  auto pool = connect_blocking(path);
  ASSERT_OK(pool);
  // Closing waits until the workers have given up their connections and joins their threads, so
  // the raw connection below has the file to itself.
  run_blocking(pool->close());
  ASSERT_TRUE(std::filesystem::exists(path));

  Connection conn = open_raw(path);
  EXPECT_EQ(schema_dump(conn), golden_schema());
  // The record table is left out because the runner owns it. A migration that adds or drops a
  // table has to change this number along with the golden dump.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "AND name <> '_migrations'"),
            15);
  // The earlier schemas do have this table: the upgrade test below fills it for versions under 4.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'root_key_wraps'"), 0);
  auto record = conn.query("SELECT version, description, success, checksum FROM _migrations ORDER BY version");
  ASSERT_OK(record);
  // Must stop the test on a mismatch, since the loop uses the same index for the record and the
  // built-in list.
  ASSERT_EQ(record->size(), migrations().size());
  for (std::size_t i = 0; i < record->size(); ++i) {
    const Row& row = (*record)[i];
    const Migration& m = migrations()[i];
    EXPECT_EQ(row.integer(0).value(), m.version);
    EXPECT_EQ(row.text(1).value(), m.name);
    EXPECT_EQ(row.integer(2).value(), 1);
    // Recomputed from the built-in text, so this ties the stored blob to the very comparison that
    // a later start makes. 384 bits are 48 bytes.
    EXPECT_EQ(row.blob(3).value(), migration_checksum(m.sql));
    EXPECT_EQ(row.blob(3).value().size(), 48u);  // SHA-384
  }
}

TEST(Migrations, CompleteDatabaseReopensWithoutMigrating) {
  TempDir dir;
  const auto path = dir.path() / "node.db";
  {
    auto pool = connect_blocking(path);
    ASSERT_OK(pool);
    auto inserted = run_blocking(pool->run([](Connection& c) -> Result<std::int64_t> {
      return c.execute(
          "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, created_at, updated_at) "
          "VALUES ('/a', 'a', 0, 1, 2, '3', 5, 'waiting', 1, 1)");
    }));
    ASSERT_OK(inserted);
    run_blocking(pool->close());
  }
  std::string record_before;
  {
    Connection conn = open_raw(path);
    const auto rows = conn.query("SELECT * FROM _migrations ORDER BY version").value();
    for (const Row& r : rows) {
      // Joins columns 0 and 2 of each row, in version order, into one string, so that a record row
      // added, removed or changed in either column makes the two strings differ.
      record_before += std::to_string(r.integer(0).value()) + ":" + std::to_string(r.integer(2).value()) + ";";
    }
  }
  auto pool = connect_blocking(path);
  ASSERT_OK(pool);
  run_blocking(pool->close());
  Connection conn = open_raw(path);
  // Migration 6 running again would have multiplied the duration.
  EXPECT_EQ(count(conn, "SELECT duration FROM pending_uploads"), 5);
  std::string record_after;
  const auto rows = conn.query("SELECT * FROM _migrations ORDER BY version").value();
  for (const Row& r : rows) {
    record_after += std::to_string(r.integer(0).value()) + ":" + std::to_string(r.integer(2).value()) + ";";
  }
  EXPECT_EQ(record_before, record_after);
}

// Databases left at each earlier version, with rows in the tables of that
// version, reach the final schema with their data converted.
TEST(Migrations, EarlierVersionsMigrateForwardWithTheirData) {
  // With six migrations k runs from 1 to 5. The empty database and the complete one have their own
  // tests above.
  for (std::size_t k = 1; k < migrations().size(); ++k) {
    SCOPED_TRACE("database at version " + std::to_string(k));
    TempDir dir;
    const auto path = dir.path() / "node.db";
    build_at(path, k);
    {
      Connection c = open_raw(path);
      exec(c, "INSERT INTO kv (key, value) VALUES ('onboarded', '1'), ('hosting.enabled', '0')");
      // Only versions below 4 still have the old key and the root_key_wraps table to convert; from
      // 4 on the second insert would have no table to go to.
      if (k < 4) {
        exec(c, "INSERT INTO kv (key, value) VALUES ('keys.recovery_confirmed', '1')");
        exec(c, "INSERT INTO root_key_wraps (kind, credential_id, label, wrapped, created_at) "
                "VALUES ('passkey', 'cred', 'laptop', x'0102', 5)");
      }
      exec(c, "INSERT INTO chain_offers VALUES ('0xaa', '5', 100, 30, 50, 1, 1, 'peer', 1000)");
      exec(c, "INSERT INTO chain_orders VALUES (10, '0xowner', '7', 10, 4096, 2, 6, NULL, NULL, 1000)");
      // These inserts name no columns, so they need one value for every column of the table as it
      // stood at that version. stored_shards has 9 columns at version 1 and 17 from version 2;
      // proofs has 6 and then 10.
      if (k == 1) {
        exec(c, "INSERT INTO stored_shards VALUES (10, 0, '0xowner', '0xroot', 64, 4096, '/s', 'matched', 1000)");
        exec(c, "INSERT INTO proofs VALUES ('0xowner', 7, 'submitted', 1200, '0xtx', NULL)");
      } else {
        exec(c, "INSERT INTO stored_shards VALUES (10, 0, '0xowner', '0xroot', 64, 4096, '/s', 'matched', 1000, "
                "'9', 12, '3', '11', 4, '0xmatch', NULL, 77)");
        exec(c, "INSERT INTO proofs VALUES ('0xowner', 7, 'submitted', 1200, '0xtx', NULL, 3, 40, 2, 99)");
      }
      exec(c, "INSERT INTO receipts_signed VALUES ('0xp', 7, 55, 'sig')");
      exec(c, "INSERT INTO receipts_received VALUES ('0xowner', 7, 66, 'sig2')");
      exec(c, "INSERT INTO shard_assignments VALUES (10, 0, '0xp', 'sent', 1, 2)");
      // Calls execute directly because a refusal is the right result for k = 1 and 2, where exec
      // would report a failure.
      const auto retry = c.execute("INSERT INTO shard_assignments VALUES (10, 1, '0xp', 'retry', 1, 2)");
      EXPECT_EQ(retry.has_value(), k >= 3) << "'retry' is allowed from migration 3 on";
      if (k == 5) {
        exec(c, "INSERT INTO pending_uploads (path, name, folder, size, k, price, periods, status, created_at, "
                "updated_at) VALUES ('/f', 'f', 0, 10, 2, '3', 2, 'waiting', 1, 1)");
      }
    }
    // Runs only the migrations from k + 1 to 6; for k = 4 those are 5 and 6.
    auto pool = connect_blocking(path);
    ASSERT_OK(pool);
    run_blocking(pool->close());

    Connection c = open_raw(path);
    EXPECT_EQ(schema_dump(c), golden_schema());
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM _migrations WHERE success = 1"), 6);
    // Holds for each k: below 4 the seeded key has to be removed, and from 4 on it was never
    // written.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM kv WHERE key = 'keys.recovery_confirmed'"), 0);
    auto backup = c.query_optional("SELECT value FROM kv WHERE key = 'keys.backup'").value();
    if (k < 4) {
      ASSERT_TRUE(backup.has_value());
      EXPECT_EQ(backup->text(0).value(), R"({"confirmed":true})");
    } else {
      EXPECT_FALSE(backup.has_value()) << "migration 4 had run before 'onboarded' was written";
    }
    // The seeded limit of 30 keeps its value under the new column name; unlike the pending upload
    // further down, it is not multiplied.
    EXPECT_EQ(count(c, "SELECT max_duration FROM chain_offers WHERE provider = '0xaa'"), 30);

    // An old order gets step 1 and as many checks as its duration, here 10 and 10, with a
    // per_check of 0.
    Row order = one(c, "SELECT duration, checks, step, per_check FROM chain_orders WHERE order_id = 10");
    EXPECT_EQ(order.integer(0).value(), 10);
    EXPECT_EQ(order.integer(1).value(), 10);
    EXPECT_EQ(order.integer(2).value(), 1);
    EXPECT_EQ(order.text(3).value(), "0");

    Row shard = one(c, "SELECT price, duration, per_check, collateral, first_period, match_tx, updated_at, step, "
                       "checks FROM stored_shards WHERE order_id = 10 AND slot = 0");
    // Rows from version 1 lack these columns and must come out with the fill-in values: 0, or null
    // for first_period. Rows from version 2 on keep what was seeded.
    EXPECT_EQ(shard.text(0).value(), k == 1 ? "0" : "9");
    EXPECT_EQ(shard.integer(1).value(), k == 1 ? 0 : 12);
    EXPECT_EQ(shard.text(2).value(), k == 1 ? "0" : "3");
    EXPECT_EQ(shard.text(3).value(), k == 1 ? "0" : "11");
    EXPECT_EQ(shard.optional_integer(4).value(), k == 1 ? std::nullopt : std::optional<std::int64_t>(4));
    EXPECT_EQ(shard.integer(6).value(), k == 1 ? 0 : 77);
    EXPECT_EQ(shard.integer(7).value(), 1);
    // Follows the duration as it does for orders: the seeded 12 gives 12 checks, and the filled-in
    // 0 of a version 1 row gives 0.
    EXPECT_EQ(shard.integer(8).value(), k == 1 ? 0 : 12);

    Row proof = one(c, "SELECT owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, "
                       "attempts, updated_at FROM proofs");
    EXPECT_EQ(proof.text(0).value(), "0xowner");
    EXPECT_EQ(proof.integer(1).value(), 7);
    // Old proofs and receipts are all placed at step 1, with their period, points and signature
    // carried over.
    EXPECT_EQ(proof.integer(2).value(), 1);
    EXPECT_EQ(proof.text(3).value(), "submitted");
    EXPECT_EQ(proof.integer(4).value(), 1200);
    EXPECT_EQ(proof.text(5).value(), "0xtx");
    EXPECT_TRUE(proof.is_null(6));
    EXPECT_EQ(proof.integer(7).value(), k == 1 ? 0 : 3);
    EXPECT_EQ(proof.integer(8).value(), k == 1 ? 0 : 40);
    EXPECT_EQ(proof.integer(9).value(), k == 1 ? 0 : 2);
    EXPECT_EQ(proof.integer(10).value(), k == 1 ? 0 : 99);
    // The step is part of the key now.
    EXPECT_OK(c.execute("INSERT INTO proofs (owner, period, step, state) VALUES ('0xowner', 7, 2, 'proving')"));

    Row signed_receipt = one(c, "SELECT provider, period, step, points, signature FROM receipts_signed");
    EXPECT_EQ(signed_receipt.integer(2).value(), 1);
    EXPECT_EQ(signed_receipt.integer(3).value(), 55);
    Row received = one(c, "SELECT owner, period, step, points, signature FROM receipts_received");
    EXPECT_EQ(received.integer(2).value(), 1);
    EXPECT_EQ(received.text(4).value(), "sig2");

    // The second row exists only where the 'retry' insert was accepted, so k = 1 and 2 have one
    // row. The insert below then shows that every upgraded database accepts 'retry'.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shard_assignments"), k >= 3 ? 2 : 1);
    EXPECT_OK(c.execute("INSERT INTO shard_assignments VALUES (10, 2, '0xp', 'retry', 1, 2)"));
    if (k == 5) {
      // The seeded 2 periods become 2 * 864 = 1728, so the value is converted and not merely moved
      // to the new column.
      EXPECT_EQ(count(c, "SELECT duration FROM pending_uploads"), 1728);
    }
  }
}

TEST(Migrations, KeyModelMigrationRecordsTheBackupOnlyAfterOnboarding) {
  const struct {
    std::optional<std::string> onboarded;
    // nullopt writes no row at all. "0" and "yes" show that the value must be exactly '1'; the
    // mere presence of the key is not enough.
    bool backup;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"1", true}, {"yes", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("onboarded = " + tc.onboarded.value_or("(absent)"));
    TempDir dir;
    const auto path = dir.path() / "node.db";
    // Version 3 is the last one before the key model migration, so the rows written next are what
    // migration 4 finds.
    build_at(path, 3);
    {
      Connection c = open_raw(path);
      exec(c, "INSERT INTO kv (key, value) VALUES ('keys.recovery_confirmed', '1')");
      if (tc.onboarded) {
        ASSERT_OK(c.execute("INSERT INTO kv (key, value) VALUES ('onboarded', ?)", {*tc.onboarded}));
      }
    }
    auto pool = connect_blocking(path);
    ASSERT_OK(pool);
    // Both reads come before close, because a closed pool refuses further jobs. Their results are
    // checked afterwards.
    auto backup = run_blocking(kv_get(*pool, "keys.backup"));
    auto old = run_blocking(kv_get(*pool, "keys.recovery_confirmed"));
    run_blocking(pool->close());
    ASSERT_OK(backup);
    ASSERT_OK(old);
    EXPECT_EQ(backup->has_value(), tc.backup);
    if (tc.backup) {
      // Two layers to unwrap: the Result of the read, then the optional that is empty when the key
      // is absent.
      EXPECT_EQ(**backup, R"({"confirmed":true})");
    }
    EXPECT_FALSE(old->has_value());
  }
}

// A record that disagrees with the built-in migrations is refused before
// anything runs: the file stays byte for byte as it was.
TEST(Migrations, DisagreeingRecordIsRefusedAndTheFileUntouched) {
  // One case for each kind of refusal: an unfinished version, a version outside the built-in list,
  // and a checksum that does not match. Versions 2 and 3 are already recorded at version 4, so
  // both updates hit a row.
  const struct {
    const char* name;
    const char* tamper;
    const char* reason;
  } cases[] = {
      {"dirty", "UPDATE _migrations SET success = 0 WHERE version = 2", "migration 2 is partially applied"},
      {"newer", "INSERT INTO _migrations VALUES (7, 'future', 0, 1, x'00')", "migration 7 was applied"},
      {"changed checksum", "UPDATE _migrations SET checksum = x'00' WHERE version = 3",
       "migration 3 was applied with a text that differs"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const auto path = dir.path() / "node.db";
    build_at(path, 4);  // migrations 5 and 6 would still run
    {
      Connection c = open_raw(path);
      exec(c, tc.tamper);
    }
    // Taken after the tampering connection has closed, so the change is part of the expected
    // bytes.
    const std::string before = read_file(path);
    std::string schema_before;
    {
      Connection c = open_raw(path);
      schema_before = schema_dump(c);
    }
    // Establishes that opening the file and dumping its schema leave the bytes alone. Without
    // this, a difference found later could not be blamed on the refused start.
    ASSERT_EQ(read_file(path), before);

    auto pool = connect_blocking(path);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind(), AppError::Kind::Storage);
    const std::string text = pool.error().text();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("The database migration failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(tc.reason), std::string::npos) << text;
    EXPECT_EQ(text.back(), '.');

    // connect closes its pool before it returns an error, so the file is at rest here. The bytes
    // are compared before another connection opens it.
    EXPECT_EQ(read_file(path), before);
    Connection c = open_raw(path);
    EXPECT_EQ(schema_dump(c), schema_before);
  }
}

TEST(Migrations, FailedMigrationIsRolledBackAndTriedAgainNextStart) {
  TempDir dir;
  const auto path = dir.path() / "node.db";
  build_at(path, 5);
  {
    Connection c = open_raw(path);
    // Takes a table name that migration 6 needs for itself, after some of its statements have
    // already run.
    exec(c, "CREATE TABLE proofs_new (x INTEGER)");  // makes migration 6 fail half-way
  }
  auto pool = connect_blocking(path);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().kind(), AppError::Kind::Storage);
  EXPECT_NE(pool.error().text().find("while executing migration 6"), std::string::npos) << pool.error().text();
  {
    Connection c = open_raw(path);
    // The record row shares the transaction of its migration, so a rollback leaves no trace of
    // version 6 and the next start does not see it as partially applied.
    EXPECT_EQ(count(c, "SELECT MAX(version) FROM _migrations"), 5);
    // The renames that came before the failing statement are undone too.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM pragma_table_info('chain_offers') WHERE name = 'max_periods'"), 1);
    exec(c, "DROP TABLE proofs_new");
  }
  auto again = connect_blocking(path);
  ASSERT_OK(again);
  run_blocking(again->close());
  Connection c = open_raw(path);
  // Equality with the golden dump also shows that the failed attempt left no extra table or
  // half-renamed column behind.
  EXPECT_EQ(schema_dump(c), golden_schema());
}

TEST(Connect, FailuresByCause) {
  TempDir dir;
  {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // connect looks at the path.
    std::ofstream(dir.path() / "plain-file") << "x";
  }
  {
    // Long enough to hold a full SQLite header, but without the signature that a database file
    // starts with.
    std::ofstream(dir.path() / "not-a-database") << std::string(8192, 'x');
  }
  // A folder at the database path itself: its parent exists, so folder creation succeeds and
  // opening the file is the step that fails.
  std::filesystem::create_directories(dir.path() / "a-folder");
  const struct {
    const char* name;
    std::filesystem::path path;
    AppError::Kind kind;
  } cases[] = {
      {"parent cannot be created", dir.path() / "plain-file" / "sub" / "node.db", AppError::Kind::Io},
      {"file cannot be opened", dir.path() / "a-folder", AppError::Kind::Db},
      {"file is not a database", dir.path() / "not-a-database", AppError::Kind::Db},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pool = connect_blocking(tc.path);
    // Io comes from creating the parent folder, Db from opening the connection. Neither is
    // Storage, the kind for a failed migration, so these starts end before migrate.
    EXPECT_ERR(pool, tc.kind);
  }
}

TEST(Connect, DataFolderWithUriCharactersIsAPlainPath) {
  TempDir dir;
  // In an SQLite URI, '?' would begin the parameters and '#' a fragment. Here both have to stay
  // part of the folder's name.
  const auto folder = dir.path() / "data?mode=ro&cache=shared#frag";
  const auto path = folder / "node.db";
  auto pool = connect_blocking(path);
  ASSERT_OK(pool);
  // A write that succeeds also rules out that mode=ro was taken as an option.
  EXPECT_OK(run_blocking(kv_set(*pool, "k", "v")));
  run_blocking(pool->close());
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  // Nothing was made where a URI reading of the path would have pointed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  // Reading the value back through a separate connection proves that it reached this file and not
  // a shared in-memory or differently named database.
  Connection c = open_raw(path);
  EXPECT_EQ(one(c, "SELECT value FROM kv WHERE key = 'k'").text(0).value(), "v");
}

}  // namespace
}  // namespace velnar::node::db
