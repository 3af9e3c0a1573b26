/*
 * Tests kv_get and kv_set through a real pool on a temporary database file, blocking on each task.
 * No test creates a table, so kv must exist once connect returns.
 */
#include "node/shared/db/kv.hpp"

#include <gtest/gtest.h>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::db {
namespace {

using testing::run_blocking;

class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_blocking(connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when pool_ is still empty. After
    // ClosedPoolIsADbError this is a second close.
    if (pool_) {
      run_blocking(pool_->close());
    }
  }
  std::optional<std::string> get(std::string key) {
    auto r = run_blocking(kv_get(*pool_, std::move(key)));
    EXPECT_OK(r);
    // A failed read is already reported by EXPECT_OK, so the none returned here does not hide it.
    return r ? *r : std::nullopt;
  }
  std::int64_t rows_for(std::string key) {
    auto n = run_blocking(pool_->run([&key](Connection& c) -> Result<std::int64_t> {
      VELNAR_TRY_ASSIGN(auto row, c.query_one("SELECT COUNT(*) FROM kv WHERE key = ?", {key}));
      return row.integer(0);
    }));
    // No count can be -1, so a failed query cannot pass for a real result.
    return n.value_or(-1);
  }

  testing::TempDir dir_;
  std::optional<Pool> pool_;
};

TEST_F(KvTest, MissingKeyIsNone) { EXPECT_EQ(get("never.written"), std::nullopt); }

TEST_F(KvTest, SetReplacesTheValueInOneRow) {
  ASSERT_OK(run_blocking(kv_set(*pool_, "hosting.enabled", "1")));
  ASSERT_OK(run_blocking(kv_set(*pool_, "hosting.enabled", "0")));
  EXPECT_EQ(get("hosting.enabled"), "0");  // off is "0", not an absent key
  EXPECT_EQ(rows_for("hosting.enabled"), 1);
}

TEST_F(KvTest, ValuesAreStoredVerbatim) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"empty", ""},
      {"keys.backup", R"({"confirmed":true,"challenge":null})"},
      {"quote'key", "it's'); DELETE FROM kv; --"},
      {"chain.timing", "1700000000,300,60"},
      {"unicode", "Đã xong ✓"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    ASSERT_OK(run_blocking(kv_set(*pool_, tc.key, tc.value)));
  }
  // Reading starts only after all writes, so a value that damaged another entry, such as the one
  // holding DELETE FROM kv, would be noticed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(get(tc.key), std::optional<std::string>(tc.value));
  }
}

TEST_F(KvTest, ClosedPoolIsADbError) {
  run_blocking(pool_->close());
  EXPECT_ERR(run_blocking(kv_get(*pool_, "k")), AppError::Kind::Db);
  EXPECT_ERR(run_blocking(kv_set(*pool_, "k", "v")), AppError::Kind::Db);
}

}  // namespace
}  // namespace velnar::node::db
