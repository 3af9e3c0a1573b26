/*
 * Runs the repository against the fixture's database and reads the results back, mostly through
 * the repository itself. put and shard write ordinary rows through upsert; raw SQL is used for
 * rows that upsert would not write, such as a negative slot or an unknown state. Together the
 * tests pin the column mapping, the orderings, the meaning of a live shard and the refusal of
 * numbers that do not fit. Times are small made-up integers passed in by each test, so none
 * depends on a clock.
 */
#include "node/features/storage/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "node/features/storage/testing/storage_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::storage {
namespace {

// 2^63 is the smallest value that does not fit a signed 64-bit column.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 63;

core::Hash root_of(std::uint8_t b) {
  core::Hash h{};
  h.fill(b);
  return h;
}

// Adds short helpers to the storage fixture, which supplies the pool and the runner that drives a
// task to its result.
class StoredShardRepo : public ::testing::Test, protected testing::StorageFixture {
 protected:
  // The root is the order id's low byte repeated, so shards of different small orders have
  // different roots: order 7 gives 32 bytes of 0x07.
  NewShard shard(std::uint64_t order, std::uint32_t slot, std::uint64_t size = 100) {
    return new_shard(order, slot, size, root_of(static_cast<std::uint8_t>(order)), 4, "/s/" + std::to_string(order));
  }
  void put(std::uint64_t order, std::uint32_t slot, ShardState state, std::uint64_t now, std::uint64_t size = 100) {
    // A failed ASSERT here leaves only this helper; the calling test goes on and then fails on its
    // own expectations.
    ASSERT_OK(run(repo::upsert(pool(), shard(order, slot, size), state, now)));
  }
  // Inserts a row with a state outside the CHECK list on one connection.
  void plant_bad_state(std::uint64_t order, const std::string& state) {
    const std::string insert =
        "INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at) "
        "VALUES (" + std::to_string(order) + ", 0, 'o', '0x" + std::string(64, '1') + "', 1, 1, 'p', '" + state +
        "', 1)";
    auto r = run(pool().run([insert](db::Connection& c) -> Result<void> {
      VELNAR_TRY(c.execute("PRAGMA ignore_check_constraints = ON"));
      // The result is kept instead of returned at once, so that the checks are switched on again
      // even when the insert fails. Otherwise the connection would go back to the pool with its
      // constraints ignored.
      auto inserted = c.execute(insert);
      VELNAR_TRY(c.execute("PRAGMA ignore_check_constraints = OFF"));
      VELNAR_TRY(inserted);
      return {};
    }));
    ASSERT_OK(r);
  }
  // Reduces a list to its (order, slot) pairs in the order received, so one comparison checks both
  // the selection and the sorting.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(const std::vector<StoredShard>& list) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    for (const StoredShard& s : list) {
      out.emplace_back(s.order_id, s.slot);
    }
    return out;
  }
};

TEST_F(StoredShardRepo, AnEmptyTableAnswersNothing) {
  EXPECT_TRUE(run(repo::list(pool()))->empty());
  EXPECT_TRUE(run(repo::list_by_state(pool(), ShardState::Matched))->empty());
  // A sum over no rows must read as 0 and not fail as a NULL.
  EXPECT_EQ(*run(repo::used_bytes(pool())), 0);
  EXPECT_EQ(*run(repo::count_matched_of_owner(pool(), "0x" + std::string(40, 'a'))), 0);
  EXPECT_FALSE(run(repo::get(pool(), 7, 2))->has_value());
  EXPECT_TRUE(run(repo::live_slots_of_order(pool(), 7))->empty());
}

TEST_F(StoredShardRepo, UpsertWritesEveryFieldAndReadsItBack) {
  NewShard s = shard(7, 2);
  // The largest 128-bit amount shows that prices travel as text; an integer column could not hold
  // it.
  s.price = core::kU128Max;
  ASSERT_OK(run(repo::upsert(pool(), s, ShardState::Matching, 50)));
  auto got = run(repo::get(pool(), 7, 2));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const StoredShard& r = **got;
  EXPECT_EQ(r.owner, s.owner);
  EXPECT_EQ(r.root, s.root);
  EXPECT_EQ(r.leaf_count, 4u);
  EXPECT_EQ(r.size, 100u);
  EXPECT_EQ(r.path, "/s/7");
  EXPECT_EQ(r.state, ShardState::Matching);
  EXPECT_EQ(r.created_at, 50u);
  EXPECT_EQ(r.updated_at, 50u);
  EXPECT_TRUE(r.price == core::kU128Max);
  EXPECT_EQ(r.duration, 30u);
  EXPECT_EQ(r.step, 3u);
  EXPECT_EQ(r.checks, 10u);
  EXPECT_TRUE(r.per_check == 7);
  EXPECT_TRUE(r.collateral == 9);
  EXPECT_FALSE(r.first_period || r.match_tx || r.error);
  // Reads the stored text directly, since a round trip alone would not notice a changed storage
  // format. Root bytes of 0x07 must appear as "07" thirty-two times after the prefix.
  auto raw = rows("SELECT root, price FROM stored_shards");
  std::string hex = "0x";
  for (int i = 0; i < 32; ++i) {
    hex += "07";
  }
  EXPECT_EQ(*raw[0].text(0), hex);
  EXPECT_EQ(*raw[0].text(1), "340282366920938463463374607431768211455");
}

TEST_F(StoredShardRepo, UpsertOverARejectedRowClearsMatchDataAndRenewsCreatedAt) {
  put(7, 2, ShardState::Matching, 10);
  // The row first collects a transaction, a period and then an error, because set_state keeps the
  // match data. All three are therefore present for the second upsert to clear.
  ASSERT_OK(run(repo::set_matched(pool(), 7, 2, "0xtx", 12, 11)));
  ASSERT_OK(run(repo::set_state(pool(), 7, 2, ShardState::Rejected, std::string("refused"), 12)));
  NewShard again = shard(7, 2, 200);
  // The default root depends on the order alone and would be equal in both writes, so another is
  // set to prove that it was replaced.
  again.root = root_of(0xEE);
  ASSERT_OK(run(repo::upsert(pool(), again, ShardState::Matching, 20)));
  auto got = run(repo::get(pool(), 7, 2));
  ASSERT_OK(got);
  const StoredShard& r = **got;
  EXPECT_EQ(r.state, ShardState::Matching);
  EXPECT_EQ(r.size, 200u);
  EXPECT_EQ(r.root, root_of(0xEE));
  EXPECT_EQ(r.created_at, 20u);
  EXPECT_EQ(r.updated_at, 20u);
  EXPECT_EQ(r.first_period, std::nullopt);
  EXPECT_EQ(r.match_tx, std::nullopt);
  EXPECT_EQ(r.error, std::nullopt);
}

TEST_F(StoredShardRepo, NumbersAboveTheSignedRangeFailBeforeAnyStatement) {
  struct Case {
    const char* name;
    NewShard shard;
    std::uint64_t now;
  };
  // Each case spoils one number and leaves the rest valid, so a missing check on that field alone
  // would let its write through.
  NewShard size = shard(1, 0);
  size.size = kTooLarge;
  NewShard order = shard(kTooLarge, 0);
  NewShard leaves = shard(1, 0);
  leaves.leaf_count = kTooLarge;
  NewShard checks = shard(1, 0);
  checks.checks = UINT64_MAX;
  const Case cases[] = {
      {"size 2^63", size, 5}, {"order id", order, 5}, {"leaf count", leaves, 5}, {"checks", checks, 5},
      {"time", shard(1, 0), kTooLarge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(repo::upsert(pool(), c.shard, ShardState::Matching, c.now));
    EXPECT_ERR(r, AppError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), "The number is too large.");
  }
  // An empty table shows that none of the refused writes left a row behind.
  EXPECT_TRUE(run(repo::list(pool()))->empty());
  EXPECT_ERR(run(repo::get(pool(), kTooLarge, 0)), AppError::Kind::Invalid);
  EXPECT_ERR(run(repo::live_slots_of_order(pool(), kTooLarge)), AppError::Kind::Invalid);
  EXPECT_ERR(run(repo::set_state(pool(), kTooLarge, 0, ShardState::Released, std::nullopt, 1)), AppError::Kind::Invalid);
  // The period is the value that is too large here, and the time in the next call; both go through
  // the same conversion.
  EXPECT_ERR(run(repo::set_matched(pool(), 1, 0, "0x", kTooLarge, 1)), AppError::Kind::Invalid);
  EXPECT_ERR(run(repo::set_matched(pool(), 1, 0, "0x", 1, kTooLarge)), AppError::Kind::Invalid);
}

TEST_F(StoredShardRepo, ListsComeInTheirOrders) {
  // Three rows share time 10, so both tie-breaks are needed: order 9 comes before order 5, and
  // within order 5 slot 0 comes before slot 1. Slot 1 is inserted first, so insertion order can't
  // give the expected result.
  put(5, 1, ShardState::Matched, 10);
  put(9, 0, ShardState::Matching, 10);
  put(5, 0, ShardState::Matched, 10);
  put(3, 4, ShardState::Matched, 30);
  put(8, 0, ShardState::Released, 20);
  using K = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  EXPECT_EQ(keys(*run(repo::list(pool()))), (K{{3, 4}, {8, 0}, {9, 0}, {5, 0}, {5, 1}}));
  EXPECT_EQ(keys(*run(repo::list_by_state(pool(), ShardState::Matched))), (K{{3, 4}, {5, 0}, {5, 1}}));
  EXPECT_EQ(keys(*run(repo::list_by_state(pool(), ShardState::Released))), (K{{8, 0}}));
}

TEST_F(StoredShardRepo, UsedBytesAndLiveSlotsCountOnlyLiveRows) {
  put(1, 0, ShardState::Matching, 1, 100);
  put(1, 1, ShardState::Matched, 1, 20);
  put(1, 2, ShardState::Released, 1, 1000);
  put(2, 0, ShardState::Rejected, 1, 5000);
  // Supplies the third live state, with a size of 3. The live sizes are then 100 + 20 + 3 = 123,
  // and the released 1000 and rejected 5000 must not appear in the sum.
  exec("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at) "
       "VALUES (3, 0, 'o', 'r', 1, 3, 'p', 'received', 1)");
  EXPECT_EQ(*run(repo::used_bytes(pool())), 123);
  auto slots = *run(repo::live_slots_of_order(pool(), 1));
  // The query promises no order, so the slots are sorted before the comparison.
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(run(repo::live_slots_of_order(pool(), 2))->empty());
  EXPECT_EQ(*run(repo::count_matched_of_owner(pool(), "0x" + std::string(40, 'a'))), 1);
  // Same digits in upper case: the owner comparison is case-sensitive, so nothing matches.
  EXPECT_EQ(*run(repo::count_matched_of_owner(pool(), "0x" + std::string(40, 'A'))), 0);
  // Sizes past 2^63 - 1 together saturate rather than fail the read.
  put(4, 0, ShardState::Matched, 1, std::uint64_t{3} << 61);
  // Each size, 3 * 2^61, fits the signed range by itself, but two of them make 3 * 2^62, which is
  // above 2^63 - 1.
  put(4, 1, ShardState::Matched, 1, std::uint64_t{3} << 61);
  EXPECT_EQ(*run(repo::used_bytes(pool())), std::numeric_limits<std::int64_t>::max());
}

TEST_F(StoredShardRepo, MalformedStoredValuesReadLeniently) {
  // The root has no prefix and upper-case digits, which the parser accepts, so it reads as 32
  // bytes of 0xAA. The other odd values, in contrast, are replaced: the slot by UINT32_MAX, the
  // duration and the amounts by 0.
  exec("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, price, "
       "duration, per_check, collateral) VALUES (4, -1, 'o', '" + std::string(64, 'A') +
       "', 1, 1, 'p', 'matched', 1, '', -5, '12a', '340282366920938463463374607431768211456')");
  auto list = run(repo::list(pool()));
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  const StoredShard& s = (*list)[0];
  EXPECT_EQ(s.slot, UINT32_MAX);
  EXPECT_EQ(s.duration, 0u);
  EXPECT_TRUE(s.price == 0 && s.per_check == 0 && s.collateral == 0);
  EXPECT_EQ(s.root, root_of(0xAA));
}

TEST_F(StoredShardRepo, OneUnknownStateFailsTheWholeList) {
  put(1, 0, ShardState::Matched, 1);
  put(3, 0, ShardState::Matched, 1);
  // Planted between two sound orders, so that skipping the bad row would show as a list of two
  // instead of an error.
  plant_bad_state(2, "lost");
  auto all = run(repo::list(pool()));
  EXPECT_ERR(all, AppError::Kind::Storage);
  EXPECT_EQ(all.error().text(), "Unknown shard state: lost.");
  EXPECT_ERR(run(repo::get(pool(), 2, 0)), AppError::Kind::Storage);
  // A state filter never selects the unknown text, so that list still reads.
  auto matched = run(repo::list_by_state(pool(), ShardState::Matched));
  ASSERT_OK(matched);
  EXPECT_EQ(matched->size(), 2u);
}

TEST_F(StoredShardRepo, UpdatesOfAMissingRowSucceedAndChangeNothing) {
  EXPECT_OK(run(repo::set_state(pool(), 7, 2, ShardState::Rejected, std::string("x"), 5)));
  EXPECT_OK(run(repo::set_matched(pool(), 7, 2, "0xtx", std::nullopt, 5)));
  // An update must not create the row it fails to find.
  EXPECT_TRUE(run(repo::list(pool()))->empty());
}

TEST_F(StoredShardRepo, SetMatchedAndSetStateWriteTheirColumns) {
  put(7, 2, ShardState::Matching, 10);
  // Leaves an error on the row, so that its absence after set_matched proves the clearing.
  ASSERT_OK(run(repo::set_state(pool(), 7, 2, ShardState::Matching, std::string("slow"), 11)));
  ASSERT_OK(run(repo::set_matched(pool(), 7, 2, "0xtx", std::nullopt, 12)));
  StoredShard s = **run(repo::get(pool(), 7, 2));
  EXPECT_EQ(s.state, ShardState::Matched);
  EXPECT_EQ(s.match_tx, std::optional<std::string>("0xtx"));
  EXPECT_EQ(s.first_period, std::nullopt);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.updated_at, 12u);
  EXPECT_EQ(s.created_at, 10u);
  // Matching a row that is already matched is accepted and fills in the period that was missing
  // the first time.
  ASSERT_OK(run(repo::set_matched(pool(), 7, 2, "0xtx2", 44, 13)));
  EXPECT_EQ((**run(repo::get(pool(), 7, 2))).first_period, std::optional<std::uint64_t>(44));
  ASSERT_OK(run(repo::set_state(pool(), 7, 2, ShardState::Released, std::string("done"), 14)));
  s = **run(repo::get(pool(), 7, 2));
  EXPECT_EQ(s.state, ShardState::Released);
  EXPECT_EQ(s.error, std::optional<std::string>("done"));
}

}  // namespace
}  // namespace velnar::node::storage
