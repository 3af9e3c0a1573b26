/*
 * Runs the SQLite connection wrapper against real files in temporary directories and checks file
 * modes, value binding, the sum_saturating SQL function, error mapping, transactions, prepared
 * statements and the statement cache. Most tests start from a fixture that opens a new file with
 * one empty table t, so row ids can repeat from test to test. Table-driven cases share that table
 * and run in order, so rows left by one case are seen by the next unless it clears them. Expected
 * failures arrive as AppError values of kind Db, not as exceptions.
 */
#include "node/shared/db/connection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::db {
namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the bodies can dereference conn_
  // through c() without checking it.
  void SetUp() override {
    auto c = Connection::open(dir_.path() / "t.db");
    ASSERT_OK(c);
    conn_.emplace(std::move(*c));
    // In a STRICT table an ANY column keeps the storage class it is given. In an ordinary table
    // the same declaration would have numeric affinity and turn the text '42' into an integer.
    ASSERT_OK(conn_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v ANY) STRICT"));
  }
  Connection& c() { return *conn_; }

  // Members are destroyed in reverse order, so dir_ must stay above conn_: the connection closes
  // before its directory object goes away.
  testing::TempDir dir_;
  std::optional<Connection> conn_;
};

// Returns 0 when stat fails, so a missing file fails the comparison with 0600. The mask drops the
// file type bits: a regular file's 0100600 becomes 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

// The database holds the node's private state: it and its -wal and -shm stay
// owner-only under a permissive umask, also when an earlier run left it readable.
TEST(ConnectionFiles, DatabaseAndItsSideFilesAreOwnerOnly) {
  // Under 022 a file created with mode 0666 ends up 0644, so a result of 0600 cannot come from the
  // umask.
  const mode_t old_mask = ::umask(022);
  const struct {
    const char* name;
    bool earlier_run;
  } cases[] = {{"new database", false}, {"left readable by an earlier run", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir dir;
    const std::filesystem::path db = dir.path() / "node.db";
    // The inner scope destroys the first connection before chmod, so the open under test meets an
    // existing 0644 file that nobody holds.
    if (tc.earlier_run) {
      {
        auto first = Connection::open(db);
        ASSERT_OK(first);
        ASSERT_OK(first->execute("CREATE TABLE t (v INTEGER)"));
      }
      ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    }
    auto c = Connection::open(db);
    ASSERT_OK(c);
    ASSERT_OK(c->execute("CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
    // The write brings the side files into being, and c stays open during the checks because
    // SQLite normally deletes them when the last connection closes.
    ASSERT_OK(c->execute("INSERT INTO t (v) VALUES (1)"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(mode_of(db.string() + suffix), 0600);
    }
  }
  ::umask(old_mask);
}

// Values go in as bound parameters and come back with their storage class;
// text that looks like SQL is only text.
TEST_F(ConnectionTest, BoundValuesRoundTrip) {
  const std::string quote = "it's'); DROP TABLE t; --";
  const Blob bytes{0x00, 0xff, 0x10};
  const std::optional<std::string> none;
  const std::optional<std::int64_t> some = 42;
  // The expected side shows the conversions: true is stored as integer 1, and 4000000000 must
  // survive although it exceeds the signed 32-bit range, where it would wrap to -294967296.
  const struct {
    const char* name;
    Param in;
    Value out;
  } cases[] = {
      {"int64 max", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
      {"unsigned int", std::uint32_t{4'000'000'000u}, std::int64_t{4'000'000'000}},
      {"bool", true, std::int64_t{1}},
      {"double", 2.5, 2.5},
      {"text with quotes", quote, quote},
      {"empty text is not null", "", std::string()},
      {"blob", bytes, bytes},
      {"empty blob is not null", Blob{}, Blob{}},
      {"null", nullptr, std::monostate{}},
      {"empty optional", none, std::monostate{}},
      {"optional with a value", some, std::int64_t{42}},
  };
  std::int64_t id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++id;
    ASSERT_OK(c().execute("INSERT INTO t (id, v) VALUES (?, ?)", {id, tc.in}));
    auto row = c().query_one("SELECT v FROM t WHERE id = ?", {id});
    ASSERT_OK(row);
    EXPECT_EQ((*row)[0], tc.out);
  }
  // The table still being listed shows that the DROP TABLE inside the quoted text was stored and
  // not run.
  auto tables = c().query_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'");
  EXPECT_EQ(tables->integer(0).value(), 1);
}

// sum_saturating adds exactly while the total fits and clamps where SUM would
// fail with "integer overflow"; NULLs are skipped and no value gives NULL.
TEST_F(ConnectionTest, SumSaturatingClampsInsteadOfFailing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kThreeQuarters = std::int64_t{3} << 61;  // 0.75 * 2^63
  // The case "past the limit and back" fixes when clamping happens. The true total of kMax + kMax
  // - kMax is kMax, but clamping after each addition would give kMax and then 0. Two values of
  // 0.75 * 2^63 add up to 1.5 * 2^63, which is past the limit and clamps.
  const struct {
    const char* name;
    std::vector<std::optional<std::int64_t>> values;
    Value sum;
  } cases[] = {
      {"no row", {}, std::monostate{}},
      {"only NULL", {std::nullopt}, std::monostate{}},
      {"small values", {4096, std::nullopt, 100, -1}, std::int64_t{4195}},
      {"exactly the limit", {kMax - 1, 1}, kMax},
      {"two at three quarters", {kThreeQuarters, kThreeQuarters}, kMax},
      {"past the limit and back", {kMax, kMax, -kMax}, kMax},
      {"below the limit", {kMin, -1}, kMin},
  };
  // The order of the cases matters at the end: the last one leaves kMin and -1 in the table, and
  // the SUM check after the loop needs those overflowing rows.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_OK(c().execute("DELETE FROM t"));
    for (const auto& v : tc.values) {
      // With id left out, SQLite assigns one, because an INTEGER PRIMARY KEY is the rowid.
      ASSERT_OK(c().execute("INSERT INTO t (v) VALUES (?)", {v}));
    }
    auto row = c().query_one("SELECT sum_saturating(v) FROM t");
    ASSERT_OK(row);
    EXPECT_EQ((*row)[0], tc.sum);
  }
  // What it replaces: SUM fails on the same rows.
  EXPECT_ERR(c().query_one("SELECT SUM(v) FROM t"), AppError::Kind::Db);
}

TEST_F(ConnectionTest, MisuseIsADbError) {
  // The cases fail at different stages: bad syntax when the statement is compiled, the duplicate
  // id only when it runs. SQLite itself reads an unbound parameter as NULL, so the error for too
  // few parameters has to come from the wrapper.
  const struct {
    const char* name;
    std::string_view sql;
    std::initializer_list<Param> params;
  } cases[] = {
      {"too few parameters", "INSERT INTO t (id, v) VALUES (?, ?)", {1}},
      {"too many parameters", "SELECT v FROM t WHERE id = ?", {1, 2}},
      {"two statements", "INSERT INTO t (id, v) VALUES (1, 1); DELETE FROM t", {}},
      {"syntax", "SELEC 1", {}},
      {"constraint", "INSERT INTO t (id, v) VALUES (NULL, NULL), (1, 1), (1, 2)", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_ERR(c().execute(tc.sql, tc.params), AppError::Kind::Db);
  }
  // A UNIQUE failure carries SQLite's extended code.
  ASSERT_OK(c().execute("INSERT INTO t (id, v) VALUES (9, 9)"));
  auto dup = c().execute("INSERT INTO t (id, v) VALUES (9, 9)");
  ASSERT_FALSE(dup.has_value());
  // The extended code holds the base code in its low byte: 1555 = 6 * 256 + 19, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().db_error()->code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(dup.error().public_message(), "Internal error.");
  // A trailing comment or semicolon is not a second statement.
  EXPECT_OK(c().execute("SELECT 1; -- done\n"));
}

TEST_F(ConnectionTest, TypedReadersRefuseOtherStorageClasses) {
  // Built by hand, without a query: column 0 is an integer, 1 text, 2 NULL and 3 a real, so index
  // 4 is one past the end.
  Row row({std::int64_t{1}, std::string("x"), std::monostate{}, 1.5});
  EXPECT_EQ(row.integer(0).value(), 1);
  EXPECT_ERR(row.integer(1), AppError::Kind::Db);
  EXPECT_ERR(row.text(0), AppError::Kind::Db);
  EXPECT_ERR(row.text(2), AppError::Kind::Db);  // NULL is not text
  EXPECT_EQ(row.optional_text(2).value(), std::nullopt);
  EXPECT_EQ(row.optional_text(1).value(), "x");
  // The optional readers are lenient about NULL only; another storage class is still an error.
  EXPECT_ERR(row.optional_integer(1), AppError::Kind::Db);
  // An integer column may be read as a real, the one conversion between classes accepted here.
  EXPECT_EQ(row.real(0).value(), 1.0);
  EXPECT_EQ(row.real(3).value(), 1.5);
  EXPECT_ERR(row.blob(1), AppError::Kind::Db);
  EXPECT_ERR(row.integer(4), AppError::Kind::Db);  // no such column
}

TEST_F(ConnectionTest, TransactionCommitsOrRollsBack) {
  auto ok = c().transaction([](Connection& t) -> Result<int> {
    VELNAR_TRY(t.execute("INSERT INTO t (id, v) VALUES (1, 'kept')"));
    return 1;
  });
  EXPECT_OK(ok);
  // Row 2 goes in first, then the duplicate id 1 fails and VELNAR_TRY returns its error from the
  // lambda. The transaction must then undo row 2 as well.
  auto failed = c().transaction([](Connection& t) -> Result<int> {
    VELNAR_TRY(t.execute("INSERT INTO t (id, v) VALUES (2, 'dropped')"));
    VELNAR_TRY(t.execute("INSERT INTO t (id, v) VALUES (1, 'duplicate')"));
    return 2;
  });
  EXPECT_ERR(failed, AppError::Kind::Db);
  // An exception must roll back too and still reach the caller unchanged in type.
  EXPECT_THROW(c().transaction([](Connection& t) -> Result<int> {
    (void)t.execute("INSERT INTO t (id, v) VALUES (3, 'dropped')");
    throw std::runtime_error("bug");
  }),
               std::runtime_error);
  // Autocommit being on again shows that neither failure left a transaction open.
  EXPECT_TRUE(c().autocommit());
  auto rows = c().query("SELECT id FROM t ORDER BY id");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].integer(0).value(), 1);
}

TEST_F(ConnectionTest, PreparedStatementRunsManyTimes) {
  auto insert = c().prepare("INSERT INTO t (id, v) VALUES (?, ?)");
  ASSERT_OK(insert);
  for (int i = 1; i <= 3; ++i) {
    // SQLite refuses to bind a statement that has been stepped and not reset. No reset is called
    // between rounds, so the wrapper has to do it.
    ASSERT_OK(insert->bind({i, std::to_string(i * 10)}));
    auto more = insert->step();
    ASSERT_OK(more);
    EXPECT_FALSE(*more);
  }
  auto select = c().prepare("SELECT v FROM t WHERE id >= ? ORDER BY id");
  ASSERT_OK(select);
  ASSERT_OK(select->bind({2}));
  std::vector<std::string> seen;
  // An error also ends this loop, as value_or turns it into false; the comparison below then fails
  // on the shorter list.
  while (select->step().value_or(false)) {
    seen.push_back(select->row().text(0).value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"20", "30"}));
  EXPECT_ERR(c().prepare("SELECT 1; SELECT 2"), AppError::Kind::Db);
}

TEST_F(ConnectionTest, StatementCacheEvictsOldStatements) {
  ConnectionOptions small;
  small.statement_cache = 2;
  auto conn = Connection::open(dir_.path() / "t.db", small);
  ASSERT_OK(conn);
  for (int round = 0; round < 3; ++round) {
    // Five SQL texts take turns in a cache of two, so they cannot all be kept from one round to
    // the next. The bound round changes the result, for example 2 + 3 = 5, so a stale binding
    // would show.
    for (int i = 0; i < 5; ++i) {
      auto r = conn->query_one("SELECT ? + " + std::to_string(i), {round});
      ASSERT_OK(r);
      EXPECT_EQ(r->integer(0).value(), round + i);
    }
  }
}

}  // namespace
}  // namespace velnar::node::db
