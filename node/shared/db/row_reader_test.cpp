/*
 * Checks that rows are mapped to structs by column position, with Row's own errors passed through
 * unchanged. Rows built by hand cover the column types, NULLs, wrong types and missing columns; a
 * real connection then covers lists, optional rows and failed queries. The hand-built cases start
 * from one good row and change single values, so an error can be traced to its column. Expected
 * errors are compared whole, including the code -1 and the exact text.
 */
#include "node/shared/db/row_reader.hpp"

#include <gtest/gtest.h>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::db {
namespace {

// One member of every column type the reader knows.
struct Sample {
  std::int64_t i = 0;
  std::optional<std::int64_t> oi;
  double r = 0;
  std::string t;
  std::optional<std::string> ot;
  Blob b;
  std::optional<Blob> ob;
  bool f = false;
  // Lets a test compare the whole struct at once, so a value read into the wrong member shows up.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The order of this list sets the columns, 0 for i up to 7 for f; the order of declaration in
// Sample plays no part.
constexpr RowReader kSample{&Sample::i, &Sample::oi, &Sample::r, &Sample::t, &Sample::ot,
                            &Sample::b, &Sample::ob, &Sample::f};

const Value kNull = std::monostate{};
const Value kInt = std::int64_t{7};
const Value kReal = 2.5;
const Value kText = std::string("x");
const Value kBlob = Blob{1, 2};

// One valid value per member of kSample, in its order. Column 6 holds an empty blob, which is a
// value and not NULL, and column 7 holds 2, to show that a flag need not be stored as 1.
std::vector<Value> good_values() {
  return {std::int64_t{-3}, std::int64_t{4}, 1.5, std::string("a"), std::string("b"), Blob{9}, Blob{}, std::int64_t{2}};
}

// Text for failure output: the bare database message, or the general display text when the error
// is of another kind.
std::string db_message(const AppError& e) { return e.db_error() != nullptr ? e.db_error()->message : e.display(); }

TEST(RowReader, ReadsEveryTypeAndIgnoresLaterColumns) {
  std::vector<Value> values = good_values();
  // A ninth value, at index 8, past the last member; it must neither fail the read nor change the
  // result.
  values.emplace_back(std::string("not a member"));
  auto read = kSample.read(Row(values));
  ASSERT_OK(read);
  EXPECT_EQ(*read, (Sample{-3, 4, 1.5, "a", "b", Blob{9}, Blob{}, true}));
}

// Each column of the sample given one value in turn: the value read, or the
// error of Row's typed reader for that column, word for word.
TEST(RowReader, EachColumnTypeTakesWhatRowTakes) {
  const struct {
    std::size_t column;
    Value value;
    const char* error;  // nullptr: reads
  } cases[] = {
      {0, kInt, nullptr},
      {0, kNull, "column 0: expected INTEGER, found NULL"},
      {0, kReal, "column 0: expected INTEGER, found REAL"},
      {0, kText, "column 0: expected INTEGER, found TEXT"},
      {0, kBlob, "column 0: expected INTEGER, found BLOB"},
      {1, kNull, nullptr},
      {1, kInt, nullptr},
      {1, kText, "column 1: expected INTEGER, found TEXT"},
      {1, kReal, "column 1: expected INTEGER, found REAL"},
      {2, kReal, nullptr},
      {2, kInt, nullptr},  // REAL also takes an INTEGER
      {2, kNull, "column 2: expected REAL, found NULL"},
      {2, kText, "column 2: expected REAL, found TEXT"},
      {3, kText, nullptr},
      {3, kNull, "column 3: expected TEXT, found NULL"},
      {3, kInt, "column 3: expected TEXT, found INTEGER"},
      {3, kBlob, "column 3: expected TEXT, found BLOB"},
      {4, kNull, nullptr},
      {4, kText, nullptr},
      {4, kBlob, "column 4: expected TEXT, found BLOB"},
      {4, kInt, "column 4: expected TEXT, found INTEGER"},
      {5, kBlob, nullptr},
      {5, kNull, "column 5: expected BLOB, found NULL"},
      {5, kText, "column 5: expected BLOB, found TEXT"},
      {6, kNull, nullptr},
      {6, kBlob, nullptr},
      {6, kText, "column 6: expected BLOB, found TEXT"},
      {7, kInt, nullptr},
      {7, kNull, "column 7: expected INTEGER, found NULL"},
      {7, kReal, "column 7: expected INTEGER, found REAL"},
      {7, kText, "column 7: expected INTEGER, found TEXT"},
  };
  for (const auto& tc : cases) {
    std::vector<Value> values = good_values();
    // The other seven columns keep their good values, so an error can come only from the replaced
    // one.
    values[tc.column] = tc.value;
    SCOPED_TRACE("column " + std::to_string(tc.column) + " value kind " + std::to_string(tc.value.index()));
    auto read = kSample.read(Row(values));
    if (tc.error == nullptr) {
      EXPECT_OK(read);
    } else {
      // Stops the test here if the read succeeded, because error() below needs a failed result.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), AppError::db(DbError{-1, tc.error})) << db_message(read.error());
    }
  }
}

TEST(RowReader, ValuesAsRead) {
  std::vector<Value> values = good_values();
  values[1] = kNull;
  // An INTEGER in a REAL column is converted, so 3 is read as 3.0.
  values[2] = std::int64_t{3};
  values[4] = kNull;
  values[6] = kNull;
  values[7] = std::int64_t{0};
  auto zero = kSample.read(Row(values));
  ASSERT_OK(zero);
  EXPECT_EQ(zero->oi, std::nullopt);
  EXPECT_EQ(zero->r, 3.0);
  EXPECT_EQ(zero->ot, std::nullopt);
  EXPECT_EQ(zero->ob, std::nullopt);
  EXPECT_FALSE(zero->f);
  // A flag is true for any value other than 0, negative ones included.
  values[7] = std::int64_t{-1};
  auto negative = kSample.read(Row(values));
  ASSERT_OK(negative);
  EXPECT_TRUE(negative->f);
}

TEST(RowReader, FirstBadColumnIsTheErrorAndShortRowsNameTheMissingOne) {
  // The first two cases each hold two bad columns, 0 and 3, then 4 and 7, and the lower index must
  // be reported. The last three are too short: a missing column is an error even for an optional
  // member, which accepts NULL but not absence.
  const struct {
    const char* name;
    std::vector<Value> values;
    const char* error;
  } cases[] = {
      {"two bad columns", {kText, kInt, kReal, kInt, kNull, kBlob, kNull, kInt}, "column 0: expected INTEGER, found TEXT"},
      {"later bad column", {kInt, kNull, kReal, kText, kInt, kBlob, kNull, kText}, "column 4: expected TEXT, found INTEGER"},
      {"empty row", {}, "column 0 does not exist"},
      {"one short", {kInt, kNull, kReal, kText, kNull, kBlob, kNull}, "column 7 does not exist"},
      {"optional missing", {kInt}, "column 1 does not exist"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto read = kSample.read(Row(tc.values));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), AppError::db(DbError{-1, tc.error})) << db_message(read.error());
  }
}

struct Pair {
  std::int64_t id = 0;
  std::string name;
  friend bool operator==(const Pair&, const Pair&) = default;
};
constexpr RowReader kPair{&Pair::id, &Pair::name};

// Over a real statement: every row, none, a failed query passed on, and no
// partial list when a later row does not read.
TEST(RowReader, ListsAndOptionalRowsFromAConnection) {
  testing::TempDir dir;
  auto opened = Connection::open(dir.path() / "t.db");
  ASSERT_OK(opened);
  Connection& c = *opened;
  // In a STRICT table an ANY column keeps values as given, without conversion. That lets a blob be
  // stored in name later, which a TEXT column would reject.
  ASSERT_OK(c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name ANY) STRICT"));
  ASSERT_OK(c.execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b')"));

  // Hands the query's Result over directly; the reader unwraps it or returns its error.
  auto all = kPair.all(c.query("SELECT id, name FROM t ORDER BY id"));
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::vector<Pair>{{1, "a"}, {2, "b"}}));
  auto one = kPair.optional(c.query_optional("SELECT id, name FROM t WHERE id = ?", {2}));
  ASSERT_OK(one);
  EXPECT_EQ(*one, (Pair{2, "b"}));
  // No row has id 3, and that is a success holding nullopt, not an error.
  auto none = kPair.optional(c.query_optional("SELECT id, name FROM t WHERE id = ?", {3}));
  ASSERT_OK(none);
  EXPECT_EQ(*none, std::nullopt);
  auto ids = column_values<std::int64_t>(*c.query("SELECT id FROM t ORDER BY id DESC"));
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 1}));

  // The column does not exist, so the statement itself fails and there are no rows to read.
  auto failed = c.query("SELECT nope FROM t");
  ASSERT_FALSE(failed);
  auto passed = kPair.all(failed);
  ASSERT_FALSE(passed);
  // The error must arrive as the query gave it, with nothing added by the reader.
  EXPECT_EQ(passed.error(), failed.error());
  auto failed_one = c.query_optional("SELECT nope FROM t");
  ASSERT_FALSE(failed_one);
  EXPECT_EQ(kPair.optional(failed_one).error(), failed_one.error());

  // Adds a third row whose name is a blob, so rows 1 and 2 still read and the failure comes last.
  ASSERT_OK(c.execute("INSERT INTO t (id, name) VALUES (3, x'00')"));
  auto bad = kPair.all(c.query("SELECT id, name FROM t ORDER BY id"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::db(DbError{-1, "column 1: expected TEXT, found BLOB"}));
  // The same blob is reported as column 0 here, since indexes count the selected columns and not
  // those of the table.
  auto bad_ids = column_values<std::string>(*c.query("SELECT name FROM t ORDER BY id"));
  ASSERT_FALSE(bad_ids);
  EXPECT_EQ(bad_ids.error(), AppError::db(DbError{-1, "column 0: expected TEXT, found BLOB"}));
}

}  // namespace
}  // namespace velnar::node::db
