/*
 * Checks which source timing() answers from: the cell, the chain or the stored copy. A real node
 * runs each case, and a source is made to fail through the probe, a closed port or SQL on the kv
 * table. The probe's request counts show how far a call got. Expected values are read past the
 * node, so they do not add to those counts.
 */
#include "node/api/views/timing.hpp"

#include <future>
#include <vector>

#include "node/api/views/testing/views_fixture.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::api::views {
namespace {

using chain::market::Genesis;
using chain::market::PeriodLen;
using chain::market::WindowLen;

class TimingTest : public testing::ViewsTest {
 protected:
  // The development market's timing, read past the node.
  ChainTiming chain_timing() {
    auto g = run(chain().market_view(Genesis{}));
    auto p = run(chain().market_view(PeriodLen{}));
    auto w = run(chain().market_view(WindowLen{}));
    EXPECT_TRUE(g && p && w);
    return {g.value_or(0), p.value_or(0), w.value_or(0)};
  }
  void put_copy(const std::string& text) {
    ASSERT_OK(call(db::kv_set(node_db(), std::string(kTimingKey), text)));
  }
  std::optional<std::string> copy() {
    auto r = call(db::kv_get(node_db(), std::string(kTimingKey)));
    EXPECT_TRUE(r);
    // A missing row and a database error both come back as nullopt, but the error also fails the
    // test.
    return r ? *r : std::nullopt;
  }
  db::Pool node_db() { return node->db; }

  // This reference is dropped before the ViewsTest destructor runs; the base keeps its own to shut
  // the node down with.
  std::shared_ptr<app::Node> node;
};

TEST_F(TimingTest, ConcurrentFirstCallsReadTheChainOnceAndWriteOneCopy) {
  node = start();
  ASSERT_TRUE(node);
  // A write of the key can arrive as an insert or as an update, so both are logged, one row for
  // each write.
  exec(
      "CREATE TABLE timing_writes (n INTEGER);"
      "CREATE TRIGGER timing_ins AFTER INSERT ON kv WHEN NEW.key = 'chain.timing' "
      "BEGIN INSERT INTO timing_writes VALUES (1); END;"
      "CREATE TRIGGER timing_upd AFTER UPDATE ON kv WHEN NEW.key = 'chain.timing' "
      "BEGIN INSERT INTO timing_writes VALUES (1); END;");
  const ChainTiming want = chain_timing();
  EXPECT_EQ(want.genesis, net().genesis());

  std::vector<std::future<Result<ChainTiming>>> calls;
  // All 16 are started before the first answer is awaited, so they can overlap: one reads under
  // the permit while the others wait for it or find the cell filled.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(spawn(timing(node)));
  }
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(probe->views(Genesis{}), 1u);
  EXPECT_EQ(probe->views(PeriodLen{}), 1u);
  EXPECT_EQ(probe->views(WindowLen{}), 1u);
  auto writes = call(node->db.run([](db::Connection& c) { return c.query_one("SELECT COUNT(*) FROM timing_writes"); }));
  ASSERT_OK(writes);
  EXPECT_EQ(writes->integer(0), 1);
  EXPECT_EQ(copy(), std::to_string(want.genesis) + "," + std::to_string(want.period_len) + "," +
                        std::to_string(want.window_len));
  // Held: later calls make no request.
  ASSERT_OK(call(timing(node)));
  EXPECT_EQ(probe->views(Genesis{}), 1u);
}

TEST_F(TimingTest, ChainDownTakesTheCopyAndKeepsItAfterTheChainReturns) {
  node = start();
  ASSERT_TRUE(node);
  probe->down = true;
  // The "x" does not read and is skipped, which leaves 100, 60 and 10 in their order.
  put_copy("100,x,60,10");
  auto got = call(timing(node));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ChainTiming{100, 60, 10}));

  probe->down = false;
  probe->clear();
  got = call(timing(node));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ChainTiming{100, 60, 10}));
  // The first call put the copy in the cell, so this one ends at the first look and the live chain
  // is not asked.
  EXPECT_EQ(probe->count("eth_call"), 0u);
}

TEST_F(TimingTest, ACopyWithoutExactlyThreeNumbersGivesTheChainError) {
  node = start(false);
  ASSERT_TRUE(node);
  // In turn these leave two, two, four, no, two and two readable numbers; the leading space and
  // the minus sign each spoil their piece.
  const char* cases[] = {"100,60", " 100,60,10", "100,60,10,5", "", "100,,60", "-1,60,10"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    put_copy(text);
    auto got = call(timing(node));
    EXPECT_ERR(got, AppError::Kind::Chain);
    // The cell has to stay empty here, or the next case would be answered from it without its copy
    // being looked at.
    EXPECT_FALSE(node->chain_timing().get());
  }
  // Without any copy: the chain's error too.
  exec("DELETE FROM kv WHERE key = 'chain.timing'");
  EXPECT_ERR(call(timing(node)), AppError::Kind::Chain);
  // A leading "+" reads; an empty piece is skipped.
  put_copy("+100,60,,10");
  auto got = call(timing(node));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ChainTiming{100, 60, 10}));
}

TEST_F(TimingTest, AFailedPeriodReadSkipsTheWindowAndFallsBackToTheCopy) {
  node = start();
  ASSERT_TRUE(node);
  // Genesis is read and then dropped when the period fails, so the answer is wholly the copy's and
  // not a mix of both sources.
  probe->refuse(PeriodLen{});
  put_copy("7,8,9");
  auto got = call(timing(node));
  ASSERT_OK(got);
  EXPECT_EQ(*got, (ChainTiming{7, 8, 9}));
  EXPECT_EQ(probe->views(Genesis{}), 1u);
  EXPECT_EQ(probe->views(PeriodLen{}), 1u);
  EXPECT_EQ(probe->views(WindowLen{}), 0u);
  // The copy is not rewritten from a partial read.
  EXPECT_EQ(copy(), "7,8,9");
}

TEST_F(TimingTest, ARefusedCopyWriteIsAnsweredAndTheNextCallAsksAgain) {
  node = start();
  ASSERT_TRUE(node);
  // The trigger stops only the write, so the chain read succeeds and the error can come from
  // kv_set alone.
  exec(
      "CREATE TRIGGER timing_refuse BEFORE INSERT ON kv WHEN NEW.key = 'chain.timing' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto got = call(timing(node));
  EXPECT_ERR(got, AppError::Kind::Db);
  EXPECT_FALSE(node->chain_timing().get());
  EXPECT_EQ(probe->views(Genesis{}), 1u);

  exec("DROP TRIGGER timing_refuse");
  got = call(timing(node));
  ASSERT_OK(got);
  EXPECT_EQ(*got, chain_timing());
  // The second read of genesis shows that the refused write left nothing in the cell.
  EXPECT_EQ(probe->views(Genesis{}), 2u);
}

TEST_F(TimingTest, ChainAndDatabaseBothFailingGivesTheDatabaseError) {
  node = start(false);
  ASSERT_TRUE(node);
  // The closed port fails the chain read first, so it is the lookup of the copy that meets the
  // missing table, and its error replaces the chain's.
  exec("ALTER TABLE kv RENAME TO kv_gone");
  auto got = call(timing(node));
  EXPECT_ERR(got, AppError::Kind::Db);
  // The table is back but holds no timing row, so timing() still fails, now with the chain's
  // error.
  exec("ALTER TABLE kv_gone RENAME TO kv");
  // The neutral value stands in for callers that go on.
  const ChainTiming neutral = call(timing_or_neutral(node));
  EXPECT_EQ(neutral, (ChainTiming{0, 1, 0}));
}

}  // namespace
}  // namespace velnar::node::api::views
