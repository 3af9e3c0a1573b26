/*
 * Checks the outbox queries against a real SQLite file in a temporary directory. Rows in states
 * that record_confirmed cannot produce are inserted with plain SQL, and the functions under test
 * then read them or try to add to them. Some tests aim at the table's own constraints, which the
 * queries rely on.
 */
#include "node/shared/outbox/outbox_table.hpp"

#include <gtest/gtest.h>

#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::outbox {
namespace {

using db::Connection;
using db::testing::run_blocking;

// Each test gets its own directory and database, so keys may repeat between tests.
class OutboxTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = run_blocking(db::connect(dir_.path() / "node.db"));
    ASSERT_OK(pool);
    pool_.emplace(*pool);
  }
  void TearDown() override {
    // The pool is empty when connecting failed in SetUp, and TearDown still runs then.
    if (pool_) {
      run_blocking(pool_->close());
    }
  }
  // A row as the send-once protocol leaves it.
  void put(const std::string& key, const std::string& state, std::optional<std::string> hash = std::nullopt) {
    // An empty hash is bound as NULL, which is how a row without a transaction looks.
    auto r = run_blocking(pool_->run([&](Connection& c) -> Result<std::int64_t> {
      return c.execute(
          "INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
          "VALUES (?, 'submit_proof', '0x12ab', ?, ?, 10, 10)",
          {key, state, hash});
    }));
    ASSERT_OK(r);
  }
  bool confirmed(const std::string& key) {
    auto r = run_blocking(is_confirmed(*pool_, key));
    EXPECT_OK(r);
    // A failed query is already recorded above; the fallback avoids reading a value that is not
    // there.
    return r.value_or(false);
  }

  // Declared before the pool so that it is destroyed after it: the directory outlives the pool
  // that has a file open in it.
  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
};

TEST_F(OutboxTableTest, OnlyAConfirmedRowCounts) {
  const struct {
    const char* state;
    bool confirmed;
  } cases[] = {{"pending", false}, {"sent", false}, {"failed", false}, {"confirmed", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.state);
    // The state is part of the key, since the table holds one row per key and all four rows stay
    // in it together.
    const std::string key = std::string("submit_proof:0xowner:7:") + tc.state;
    put(key, tc.state);
    EXPECT_EQ(confirmed(key), tc.confirmed);
  }
  EXPECT_FALSE(confirmed("unknown:key"));
  // Exact key match: a prefix or another letter case is another key.
  EXPECT_FALSE(confirmed("submit_proof:0xowner:7:"));
  EXPECT_FALSE(confirmed("SUBMIT_PROOF:0xowner:7:confirmed"));
}

TEST_F(OutboxTableTest, TableRefusesAnUnknownStateAndASecondRowPerKey) {
  // The second insert repeats this key with an allowed state, so only the key can be the reason
  // for its refusal. The later one uses a new key, which leaves the state 'done' as the only
  // reason.
  put("match_slot:1:0", "pending");
  auto again = run_blocking(pool_->run([](Connection& c) -> Result<std::int64_t> {
    return c.execute("INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) "
                     "VALUES ('match_slot:1:0', 'match_slot', '0x', 'pending', 1, 1)");
  }));
  EXPECT_ERR(again, AppError::Kind::Db);
  auto bad_state = run_blocking(pool_->run([](Connection& c) -> Result<std::int64_t> {
    return c.execute("INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) "
                     "VALUES ('match_slot:1:1', 'match_slot', '0x', 'done', 1, 1)");
  }));
  EXPECT_ERR(bad_state, AppError::Kind::Db);
}

TEST_F(OutboxTableTest, RenterReportIsRecordedConfirmedOnce) {
  const std::string key = "report_missed_proof:0xhost:12:1";
  auto first = run_blocking(record_confirmed(*pool_, key, "report_missed_proof", "0xaaa", 100));
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(confirmed(key));
  // The same key comes with another hash and a later time. The call succeeds but returns false,
  // and the row read below must still show 0xaaa and 100.
  auto second = run_blocking(record_confirmed(*pool_, key, "report_missed_proof", "0xbbb", 200));
  ASSERT_OK(second);
  EXPECT_FALSE(*second);

  auto row = run_blocking(find(*pool_, key));
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  const OutboxRow& r = **row;
  EXPECT_EQ(r.kind, "report_missed_proof");
  EXPECT_EQ(r.payload, "");
  EXPECT_EQ(r.state, "confirmed");
  EXPECT_EQ(r.tx_hash, "0xaaa");  // the first report's row is left untouched
  EXPECT_EQ(r.error, std::nullopt);
  // The insert does not name this column, so the 0 comes from the table's default.
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.created_at, 100);
  EXPECT_EQ(r.updated_at, 100);
}

TEST_F(OutboxTableTest, ExistingRowIsNotOverwrittenByARenterReport) {
  const std::string key = "report_missed_proof:0xhost:3:1";
  // Even a failed row keeps its key: the report neither replaces it nor turns it into a confirmed
  // one.
  put(key, "failed");
  auto inserted = run_blocking(record_confirmed(*pool_, key, "report_missed_proof", "0xccc", 5));
  ASSERT_OK(inserted);
  EXPECT_FALSE(*inserted);
  EXPECT_FALSE(confirmed(key));
}

TEST_F(OutboxTableTest, FindGivesNoneForAnUnknownKeyAndFailsOnAMistypedRow) {
  auto none = run_blocking(find(*pool_, "nothing"));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // SQLite keeps a blob in a TEXT column; such a row cannot be read as text.
  auto r = run_blocking(pool_->run([](Connection& c) -> Result<std::int64_t> {
    return c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) "
                     "VALUES ('odd', 'k', '', 'sent', x'00', 1, 1)");
  }));
  // The insert must succeed first; otherwise find would return none, and the error expected next
  // would not come from reading the row.
  ASSERT_OK(r);
  EXPECT_ERR(run_blocking(find(*pool_, "odd")), AppError::Kind::Db);
}

TEST_F(OutboxTableTest, ClosedPoolIsADbError) {
  // TearDown closes the pool a second time after this test, so closing must tolerate being
  // repeated.
  run_blocking(pool_->close());
  EXPECT_ERR(run_blocking(is_confirmed(*pool_, "k")), AppError::Kind::Db);
}

}  // namespace
}  // namespace velnar::node::outbox
