/*
 * Checks the orders SQL in two ways: the statement texts are compared word for word without a
 * database, and the functions are run against a real one through a shared fixture. The database
 * tests write through the repo functions and read back through them, turning to raw SQL for
 * columns the structs leave out, such as updated_at and sent_at, or to plant a value the functions
 * would not write. A change to a statement therefore needs its expected text here changed as well.
 */
#include "node/features/orders/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::orders {
namespace {

// GoogleTest builds a new fixture object for each test. The pool, the coroutine runner and the raw
// SQL helpers come from the IndexDb base; the methods here add short forms for pending uploads.
class OrdersRepoTest : public ::testing::Test, protected chain_sync::testing::IndexDb {
 protected:
  // Only status and time vary, so tests can rely on the other values, such as size 12 and k 4. A
  // failed insert is recorded and gives -1, which lets the calling test go on to its own checks.
  std::int64_t add(std::string status = "waiting", std::int64_t now = 100) {
    auto id = run(repo::insert_pending(pool(), "/home/u/a.txt", "a.txt", false, 12, 4, "1000", 8640, status, now));
    EXPECT_OK(id);
    return id.value_or(-1);
  }
  // Uses EXPECT_OK and ADD_FAILURE because GoogleTest's fatal assertions return without a value
  // and so cannot stand in a function that returns a row.
  PendingRow get(std::int64_t id) {
    auto row = run(repo::pending(pool(), id));
    EXPECT_OK(row);
    // Both layers are checked before the double dereference: the first test catches a failed read,
    // the second a successful read that found no row.
    if (!row || !*row) {
      ADD_FAILURE() << "no row " << id;
      return {};
    }
    return **row;
  }
  // A failed read gives an empty list, but EXPECT_OK has already marked the test as failed, so it
  // cannot pass for an empty table.
  std::vector<std::int64_t> list_ids() {
    auto rows = run(repo::pending_list(pool()));
    EXPECT_OK(rows);
    std::vector<std::int64_t> ids;
    for (const auto& r : rows.value_or(std::vector<PendingRow>{})) {
      ids.push_back(r.id);
    }
    return ids;
  }
};

TEST(OrdersRepoSql, StatementsAreTheFixedTexts) {
  const std::string cols =
      "SELECT id, path, name, folder, size, k, price, duration, status, percent, error, plaintext_len, roots,\n"
      "                leaf_counts, manifest, tx_hash, created_at\n";
  // The expected side owns its text as std::string because several entries are built by
  // concatenation; a string_view to such a temporary would dangle once the initializer ends.
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {repo::sql::kInsertPending,
       "INSERT INTO pending_uploads (path, name, folder, size, k, price, duration, status, percent, created_at, "
       "updated_at)\n         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"},
      {repo::sql::kPending, cols + "         FROM pending_uploads WHERE id = ?"},
      {repo::sql::kPendingList, cols + "         FROM pending_uploads ORDER BY id DESC"},
      {repo::sql::kOldestWaiting, cols + "         FROM pending_uploads WHERE status = 'waiting' ORDER BY id LIMIT 1"},
      {repo::sql::kSetPendingStatus, "UPDATE pending_uploads SET status = ?, error = ?, updated_at = ? WHERE id = ?"},
      {repo::sql::kSetPendingTx, "UPDATE pending_uploads SET tx_hash = ?, updated_at = ? WHERE id = ?"},
      {repo::sql::kSetPendingPercent, "UPDATE pending_uploads SET percent = ?, updated_at = ? WHERE id = ?"},
      {repo::sql::kSetPendingPrepared,
       "UPDATE pending_uploads SET plaintext_len = ?, roots = ?, leaf_counts = ?, manifest = ?, percent = 100,\n"
       "                updated_at = ?\n         WHERE id = ?"},
      {repo::sql::kClearPendingPrepared,
       "UPDATE pending_uploads SET plaintext_len = NULL, roots = NULL, leaf_counts = NULL, manifest = NULL,\n"
       "                tx_hash = NULL, percent = 0, updated_at = ?\n         WHERE id = ?"},
      {repo::sql::kDeletePending, "DELETE FROM pending_uploads WHERE id = ?"},
      {repo::sql::kInsertFile,
       "INSERT OR REPLACE INTO local_files (order_id, name, size, staging_dir, created_at) VALUES (?, ?, ?, ?, ?)"},
      {repo::sql::kFile, "SELECT order_id, name, size, staging_dir, created_at FROM local_files WHERE order_id = ?"},
      {repo::sql::kFiles,
       "SELECT order_id, name, size, staging_dir, created_at FROM local_files ORDER BY order_id DESC"},
      {repo::sql::kClearStaging, "UPDATE local_files SET staging_dir = NULL WHERE order_id = ?"},
      {repo::sql::kAssignments, "SELECT slot, provider, state, deadline FROM shard_assignments WHERE order_id = ?"},
      {repo::sql::kUpsertAssignment,
       "INSERT INTO shard_assignments (order_id, slot, provider, state, sent_at, deadline) VALUES (?, ?, ?, ?, ?, ?)\n"
       "         ON CONFLICT(order_id, slot, provider) DO UPDATE SET state = excluded.state, sent_at = "
       "excluded.sent_at, deadline = excluded.deadline"},
      {repo::sql::kSetState, "UPDATE shard_assignments SET state = ? WHERE order_id = ? AND slot = ? AND provider = ?"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Adds the zero-based case index to a failure message, so a trace of 3 points to
    // kOldestWaiting.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].first, cases[i].second);
  }
}

TEST_F(OrdersRepoTest, IdsGrowAndAreNeverReused) {
  const auto a = add();
  const auto b = add();
  EXPECT_GT(b, a);
  // Deletes the highest id on purpose. By default SQLite picks the largest existing rowid plus
  // one, which would hand b out again; the check on c passes only if the table prevents that.
  ASSERT_OK(run(repo::delete_pending(pool(), b)));
  const auto c = add();
  EXPECT_GT(c, b);
  auto gone = run(repo::pending(pool(), b));
  ASSERT_OK(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(OrdersRepoTest, ANewRowHasItsDefaults) {
  const auto id = add("waiting", 777);
  const PendingRow row = get(id);
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.path, "/home/u/a.txt");
  EXPECT_EQ(row.name, "a.txt");
  EXPECT_EQ(row.folder, 0);
  EXPECT_EQ(row.size, 12);
  EXPECT_EQ(row.k, 4);
  EXPECT_EQ(row.price, "1000");
  EXPECT_EQ(row.duration, 8640);
  EXPECT_EQ(row.status, "waiting");
  EXPECT_EQ(row.percent, 0);
  // One expectation covers all six nullable columns: a single one holding a value makes the whole
  // expression true.
  EXPECT_FALSE(row.error || row.plaintext_len || row.roots || row.leaf_counts || row.manifest || row.tx_hash);
  EXPECT_EQ(row.created_at, 777);
  // PendingRow has no updated_at, so the column is read with raw SQL to show that now was bound to
  // both time columns.
  auto updated = rows("SELECT updated_at FROM pending_uploads WHERE id = " + std::to_string(id));
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].integer(0).value_or(-1), 777);

  // The bool parameter comes back through an integer field, so true is expected as 1; the first
  // row showed false as 0.
  auto folder = run(repo::insert_pending(pool(), "/d", "d", true, 0, 2, "1", 1, "waiting", 1));
  ASSERT_OK(folder);
  EXPECT_EQ(get(*folder).folder, 1);
}

TEST_F(OrdersRepoTest, ListIsNewestFirstAndOldestWaitingSkipsOtherStatuses) {
  EXPECT_TRUE(list_ids().empty());
  auto none = run(repo::oldest_waiting(pool()));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // The smallest id belongs to a failed row and two rows are waiting, so the expected b proves
  // both the status filter and the ascending order: without the filter a would win, and with
  // descending order d would.
  const auto a = add("failed");
  const auto b = add("waiting");
  const auto c = add("preparing");
  const auto d = add("waiting");
  EXPECT_EQ(list_ids(), (std::vector<std::int64_t>{d, c, b, a}));
  auto oldest = run(repo::oldest_waiting(pool()));
  ASSERT_OK(oldest);
  ASSERT_TRUE(oldest->has_value());
  EXPECT_EQ((*oldest)->id, b);
}

TEST_F(OrdersRepoTest, StatusWithoutErrorClearsIt) {
  const auto id = add();
  ASSERT_OK(run(repo::set_pending_status(pool(), id, "failed", std::string("The disk is full."), 200)));
  EXPECT_EQ(get(id).error, std::optional<std::string>("The disk is full."));
  EXPECT_EQ(get(id).status, "failed");
  // The row holds an error by now, so this shows that nullopt writes NULL over it rather than
  // leaving the column alone.
  ASSERT_OK(run(repo::set_pending_status(pool(), id, "waiting", std::nullopt, 201)));
  EXPECT_EQ(get(id).error, std::nullopt);
  EXPECT_EQ(get(id).status, "waiting");
  // A status outside the six is refused by the table.
  EXPECT_ERR(run(repo::set_pending_status(pool(), id, "done", std::nullopt, 202)), AppError::Kind::Db);
  // A missing id changes nothing and succeeds.
  EXPECT_OK(run(repo::set_pending_status(pool(), id + 50, "failed", std::nullopt, 202)));
}

TEST_F(OrdersRepoTest, PreparedResultsAreStoredAndClearedKeepingTheRest) {
  const auto id = add();
  // Status and error are filled before the preparation so that the later clear has something to
  // preserve.
  ASSERT_OK(run(repo::set_pending_status(pool(), id, "failed", std::string("No hosts."), 150)));
  ASSERT_OK(run(repo::set_pending_percent(pool(), id, 40, 160)));
  EXPECT_EQ(get(id).percent, 40);
  // All 64 bits set is 2^64 - 1, above the signed range, so the length is expected back as 2^63 -
  // 1. Percent moves from 40 to 100 without being passed, because the statement fixes it.
  ASSERT_OK(run(repo::set_pending_prepared(pool(), id, ~std::uint64_t{0}, "[\"0x00\"]", "[4]",
                                           std::vector<std::uint8_t>{1, 2, 3}, 170)));
  // The hash has its own setter and is stored after the results, which gives the clear below all
  // five nullable columns to empty.
  ASSERT_OK(run(repo::set_pending_tx(pool(), id, std::string("0xabc"), 180)));
  PendingRow row = get(id);
  EXPECT_EQ(row.percent, 100);
  EXPECT_EQ(row.plaintext_len, std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(row.roots, std::optional<std::string>("[\"0x00\"]"));
  EXPECT_EQ(row.leaf_counts, std::optional<std::string>("[4]"));
  EXPECT_EQ(row.manifest, std::optional<std::vector<std::uint8_t>>({1, 2, 3}));
  EXPECT_EQ(row.tx_hash, std::optional<std::string>("0xabc"));

  ASSERT_OK(run(repo::clear_pending_prepared(pool(), id, 190)));
  row = get(id);
  EXPECT_EQ(row.path, "/home/u/a.txt");
  EXPECT_EQ(row.name, "a.txt");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, std::optional<std::string>("No hosts."));
  EXPECT_EQ(row.percent, 0);
  EXPECT_FALSE(row.plaintext_len || row.roots || row.leaf_counts || row.manifest || row.tx_hash);
  // The clear at time 190 is the last write so far, so updated_at must have moved on from 180.
  auto updated = rows("SELECT updated_at FROM pending_uploads WHERE id = " + std::to_string(id));
  EXPECT_EQ(updated.at(0).integer(0).value_or(-1), 190);

  // Stores a hash again first, since the clear already left NULL and a nullopt that did nothing
  // would otherwise go unnoticed.
  ASSERT_OK(run(repo::set_pending_tx(pool(), id, std::string("0xdef"), 191)));
  ASSERT_OK(run(repo::set_pending_tx(pool(), id, std::nullopt, 192)));
  EXPECT_EQ(get(id).tx_hash, std::nullopt);
}

TEST_F(OrdersRepoTest, LocalFilesAreReplacedWholeAndListedByOrderIdDescending) {
  auto missing = run(repo::file(pool(), 9));
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  // Clearing the folder of an order that has no row is a success without effect, not an error.
  EXPECT_OK(run(repo::clear_staging(pool(), 9)));

  // Order 3 is written twice and the ids arrive as 3, 7, 5. The expected listing 7, 5, 3 is
  // neither the insertion order nor its reverse, so only sorting by order id can produce it.
  ASSERT_OK(run(repo::insert_file(pool(), 3, "old.txt", 5, "/s/old", 10)));
  ASSERT_OK(run(repo::insert_file(pool(), 3, "new.txt", 6, "/s/new", 11)));
  ASSERT_OK(run(repo::insert_file(pool(), 7, "b.bin", 8, "/s/b", 12)));
  ASSERT_OK(run(repo::insert_file(pool(), 5, "c.bin", 9, "/s/c", 13)));
  EXPECT_EQ(count("local_files"), 3);
  auto three = run(repo::file(pool(), 3));
  ASSERT_OK(three);
  // Comparing the whole struct shows that created_at moved from 10 to 11 along with the name, size
  // and folder.
  EXPECT_EQ(**three, (LocalFile{3, "new.txt", 6, std::string("/s/new"), 11}));

  ASSERT_OK(run(repo::clear_staging(pool(), 7)));
  auto all = run(repo::files(pool()));
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  // Only the folder is gone after clear_staging; name, size and creation time are those of the
  // insert.
  EXPECT_EQ((*all)[0], (LocalFile{7, "b.bin", 8, std::nullopt, 12}));
  EXPECT_EQ((*all)[1].order_id, 5);
  EXPECT_EQ((*all)[2].order_id, 3);
}

TEST_F(OrdersRepoTest, UpsertAssignmentReplacesOneProviderAndAddsAnother) {
  const std::string a = "0x" + std::string(40, 'a');
  const std::string b = "0x" + std::string(40, 'b');
  ASSERT_OK(run(repo::upsert_assignment(pool(), 4, 1, a, "sending", 10, 20)));
  // Same order, slot and provider as the line before, so this updates the row: one row remains,
  // with deadline 30 instead of 20.
  ASSERT_OK(run(repo::upsert_assignment(pool(), 4, 1, a, "sent", 11, 30)));
  auto one = run(repo::assignments(pool(), 4));
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (Assignment{1, a, "sent", 30}));
  // assignments does not select sent_at, so raw SQL confirms that the upsert replaced it too.
  auto sent_at = rows("SELECT sent_at FROM shard_assignments WHERE order_id = 4");
  EXPECT_EQ(sent_at.at(0).integer(0).value_or(-1), 11);

  // Slot 1 again but with another provider, which is a different key and therefore adds a second
  // row.
  ASSERT_OK(run(repo::upsert_assignment(pool(), 4, 1, b, "retry", 12, 40)));
  ASSERT_OK(run(repo::set_state(pool(), 4, 1, a, "expired")));
  EXPECT_OK(run(repo::set_state(pool(), 4, 2, a, "matched")));  // missing: no effect
  // The refused state must leave the row alone: the final comparison still finds "expired" for
  // this provider.
  EXPECT_ERR(run(repo::set_state(pool(), 4, 1, a, "lost")), AppError::Kind::Db);
  auto two = run(repo::assignments(pool(), 4));
  ASSERT_OK(two);
  // The select has no ORDER BY, so the rows are sorted by provider before they are compared by
  // position.
  std::sort(two->begin(), two->end(), [](const Assignment& x, const Assignment& y) { return x.provider < y.provider; });
  // The first deadline is still 30, which shows that set_state changed the state and nothing
  // beside it.
  EXPECT_EQ(*two, (std::vector<Assignment>{{1, a, "expired", 30}, {1, b, "retry", 40}}));
  auto empty = run(repo::assignments(pool(), 5));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(OrdersRepoTest, ATextInAnIntegerColumnFailsTheWholeReadNamingIt) {
  // This intact row makes the list hold one good and one bad row, so the failure below shows that
  // a partial list is not returned.
  add();
  const auto bad = add();
  // SQLite keeps a text that does not look like a number as text, whatever the column's type.
  exec("UPDATE pending_uploads SET size = 'big' WHERE id = " + std::to_string(bad));
  auto list = run(repo::pending_list(pool()));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), AppError::Kind::Db);
  // The index counts from 0 in the select list: id, path, name and folder are 0 to 3, so size is
  // column 4.
  EXPECT_NE(list.error().display().find("column 4"), std::string::npos) << list.error().display();
  auto one = run(repo::pending(pool(), bad));
  ASSERT_FALSE(one.has_value());

  ASSERT_OK(run(repo::insert_file(pool(), 1, "a", 1, "/s", 1)));
  exec("UPDATE local_files SET created_at = 'yesterday' WHERE order_id = 1");
  auto files = run(repo::files(pool()));
  ASSERT_FALSE(files.has_value());
  // The number is the same as above only by coincidence: created_at is the fifth column of the
  // local_files select, hence index 4.
  EXPECT_NE(files.error().display().find("column 4"), std::string::npos) << files.error().display();
}

}  // namespace
}  // namespace velnar::node::orders
