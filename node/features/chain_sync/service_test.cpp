/*
 * Exercises the index service against a scripted chain source, a manual clock and a real test
 * database. A test puts logs and market state into the source and calls step(), which reads a
 * window of blocks after the stored cursor, stores event rows, re-reads the affected orders, slots
 * and offers, and moves the cursor. The checks then look at the rows, at the calls the source
 * recorded, and at the service's version and lagging flag. The later fixture skips the chain and
 * writes through the record calls, which share the same tables and version.
 */
#include "node/features/chain_sync/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "node/features/chain_sync/events.hpp"
#include "node/features/chain_sync/repo.hpp"
#include "node/features/chain_sync/testing/fake_sync_source.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain_sync {
namespace {

using chain::AbiWriter;
using chain::Bytes;
using testing::FakeSyncSource;

// Differs from the block times used below (5555 and 4242), so a stored time shows whether it came
// from the clock or from a block.
constexpr std::uint64_t kNow = 777'000;

core::Bytes32 word(std::uint64_t v) { return core::u256_be(v); }
core::Address addr(std::uint8_t fill) {
  core::Address a{};
  a.fill(fill);
  return a;
}
std::string addr_text(std::uint8_t fill) { return chain::to_hex(addr(fill)); }
core::Bytes32 root_of(std::uint8_t fill) {
  core::Bytes32 r{};
  r.fill(fill);
  return r;
}

// Holds one source, one clock and one service per test. The source and clock are shared with the
// tests, so changing them between steps changes what the existing service sees.
class StepTest : public ::testing::Test, protected testing::IndexDb {
 protected:
  void SetUp() override { make_service(1); }

  // Replaces the service but keeps the database. A stored cursor survives this and takes
  // precedence over start_block, so a test that wants the start block used must clear kv first.
  void make_service(std::uint64_t start_block) {
    service_ = build(pool(), clock_, start_block);
  }

  Result<std::uint64_t> step() { return run(service_->step(source_)); }
  FakeSyncSource& src() { return *source_; }

  // Gives nullopt when no cursor has been stored. A failed read gives the same value but also
  // records a test failure.
  std::optional<std::string> cursor() {
    auto r = run(db::kv_get(pool(), std::string(kCursorKey)));
    EXPECT_OK(r);
    return r.value_or(std::nullopt);
  }
  void set_cursor(std::string text) { ASSERT_OK(run(db::kv_set(pool(), std::string(kCursorKey), std::move(text)))); }

  std::vector<EventRow> events() {
    auto r = run(service_->events(std::nullopt, std::nullopt, 0, kI64Max));
    EXPECT_OK(r);
    return r.value_or(std::vector<EventRow>{});
  }

  // The market's order `id` with `n` slots, the slots open with fixed roots.
  void market_order(std::uint64_t id, std::uint32_t n, std::string owner = addr_text(0xA1)) {
    chain::OrderView v;
    v.owner = std::move(owner);
    v.price = "123456789012345678901234";
    v.duration = 30;
    v.shard_bytes = 4096;
    // Keeps k at 1 or more: n = 3 gives 1, and n = 2 would give 0 without the special case.
    v.k = n / 3 == 0 ? 1 : n / 3;
    v.n = n;
    v.per_check = "5";
    v.step = 3;
    v.checks = 10;
    src().orders[id] = v;
    for (std::uint32_t i = 0; i < n; ++i) {
      chain::SlotView s;
      s.root = chain::to_hex(root_of(static_cast<std::uint8_t>(i + 1)));
      s.leaf_count = 4;
      s.collateral = "0";
      // Overwrites an existing slot, so calling this again for the same id undoes an earlier
      // match() and restores a slot that was erased.
      src().slots[{id, i}] = s;
    }
  }
  // Changes only the market's view and emits no log. The service learns of the match when it
  // re-reads the slot, so call this after market_order, which would reset it.
  void match(std::uint64_t id, std::uint32_t slot, std::uint8_t host) {
    chain::SlotView& s = src().slots[{id, slot}];
    s.provider = addr_text(host);
    s.status = kSlotMatched;
    s.collateral = "900";
    s.first_period = 12;
  }

  // The order of the fields is what the decoder relies on: price, duration, step, checks, shard
  // bytes, k, n, manifest. The price of 1000 differs from the one in market_order, so a test can
  // tell which source a stored price came from.
  Bytes placed_data(std::uint32_t n, Bytes manifest) {
    return AbiWriter()
        .uint(std::uint64_t{1000})
        .uint(std::uint64_t{30})
        .uint(std::uint64_t{3})
        .uint(std::uint64_t{10})
        .uint(std::uint64_t{4096})
        .uint(std::uint64_t{n / 3})
        .uint(std::uint64_t{n})
        .bytes(manifest)
        .encode();
  }
  // Returns the stored log itself, so a test can damage or strip it before the step reads it.
  chain::SyncLog& placed_log(std::uint64_t block, std::uint64_t id, std::uint32_t n, Bytes manifest = {9, 8, 7}) {
    return src().add(block, {events::kOrderPlacedTopic, word(id), core::address_word(addr(0xA1))},
                     placed_data(n, std::move(manifest)));
  }

  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(kNow);
  std::shared_ptr<FakeSyncSource> source_ = std::make_shared<FakeSyncSource>();
  std::shared_ptr<ChainSyncService> service_;
};

// A window starts one past the cursor and covers at most 5000 blocks, ending at the head if that
// comes first. The step counts as lagging when the window ends before the head.
TEST_F(StepTest, WindowsFollowTheCursorAndTheHead) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t start_block;
    std::optional<std::string> stored;
    std::uint64_t head;
    std::optional<FakeSyncSource::Window> window;
    std::uint64_t advanced;
    bool lagging;
  };
  // With cursor 1000 and head 10000 the window is 1001 to 6000: 5000 blocks, still lagging. With
  // head 6000 the same window reaches the head, so the flag is false. Near 2^64 - 1, adding the
  // window size would wrap round, so the end stops at the maximum and only 10 blocks are counted.
  const Case cases[] = {
      {"no cursor, start 100", 100, std::nullopt, 10000, FakeSyncSource::Window{100, 5099}, 5000, true},
      {"no cursor, start 0 begins at block 1", 0, std::nullopt, 10, FakeSyncSource::Window{1, 10}, 10, false},
      {"cursor 1000, head 10000", 1, "1000", 10000, FakeSyncSource::Window{1001, 6000}, 5000, true},
      {"head exactly one window ahead", 1, "1000", 6000, FakeSyncSource::Window{1001, 6000}, 5000, false},
      {"head one past the window", 1, "1000", 6001, FakeSyncSource::Window{1001, 6000}, 5000, true},
      {"a plus sign is accepted", 1, "+5", 7, FakeSyncSource::Window{6, 7}, 2, false},
      {"window end saturates at 2^64 - 1", 1, std::to_string(kMax - 10), kMax, FakeSyncSource::Window{kMax - 9, kMax},
       10, false},
      {"head equal to the cursor", 1, "50", 50, std::nullopt, 0, false},
      {"head below the cursor", 1, "50", 20, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cursor of the previous case would otherwise override this case's start block.
    exec("DELETE FROM kv");
    make_service(c.start_block);
    if (c.stored) {
      set_cursor(*c.stored);
    }
    src().head_block = c.head;
    src().clear_calls();
    auto r = step();
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.advanced);
    EXPECT_EQ(service_->lagging(), c.lagging);
    if (c.window) {
      EXPECT_EQ(src().log_windows, std::vector<FakeSyncSource::Window>{*c.window});
      EXPECT_EQ(cursor(), std::to_string(c.window->last));
    } else {
      // With nothing to read, the source is not asked for logs and the cursor text stays as it
      // was, even when the head is behind it.
      EXPECT_TRUE(src().log_windows.empty());
      EXPECT_EQ(cursor(), c.stored);
    }
    // None of the cases adds a log, so moving the cursor alone must not raise the version.
    EXPECT_EQ(service_->version(), 0u);
  }
}

// The first step ends at block 5000 of 20000 and sets the flag. The second finds the cursor at the
// head and moves nothing, yet it must still clear the flag.
TEST_F(StepTest, CaughtUpStepClearsTheLaggingFlag) {
  src().head_block = 20000;
  ASSERT_OK(step());
  EXPECT_TRUE(service_->lagging());
  set_cursor("20000");
  ASSERT_OK(step());
  EXPECT_FALSE(service_->lagging());
}

TEST_F(StepTest, CorruptCursorFailsEveryStepAndWritesNothing) {
  // These cover letters, a negative number, trailing text and a doubled sign, while a single plus
  // is accepted. The last one is 2^64, one more than the largest 64-bit value.
  for (const char* stored : {"abc", "", "-1", "12a", "++1", "18446744073709551616"}) {
    SCOPED_TRACE(stored);
    set_cursor(stored);
    src().head_block = 100;
    src().clear_calls();
    auto r = step();
    EXPECT_ERR(r, AppError::Kind::Storage);
    if (!r) {
      EXPECT_EQ(r.error().display(), "storage: The chain sync cursor is corrupted.");
    }
    // The cursor is parsed before the log query, so a bad value stops the step early and stays in
    // place for the next one to fail on.
    EXPECT_TRUE(src().log_windows.empty());
    EXPECT_EQ(cursor(), stored);
    EXPECT_FALSE(service_->lagging());
  }
}

TEST_F(StepTest, VersionRisesForAnyLogButNotForAnEmptyWindow) {
  market_order(3, 3);
  ASSERT_OK(run(repo::upsert_order(pool(), src().orders[3], 3, 1)));
  // An order row with n = 3 and one open slot row make order 3 live, so the step re-reads it even
  // though its window has no logs.
  ASSERT_OK(run(repo::insert_open_slot(pool(), 3, 0, "0xold", 1)));
  src().head_block = 10;
  ASSERT_OK(step());
  EXPECT_EQ(service_->version(), 0u);
  EXPECT_EQ(cursor(), "10");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(src().offer_calls.empty());
  // The live order's slots are re-read from the market (only slot rows exist
  // for the ones the row's n names).
  EXPECT_EQ(src().slot_calls.size(), 3u);
  // The order row already exists, so its n is taken from the database and the order itself is not
  // fetched again.
  EXPECT_TRUE(src().order_calls.empty());
  // The re-read adds rows for slots 1 and 2 beside the one inserted above.
  EXPECT_EQ(count("chain_slots"), 3);

  // A log with an unknown topic 0 and one without topics: no row, version raised.
  src().add(11, {root_of(0x55), word(1)}, {});
  src().add(11, {}, {});
  src().head_block = 11;
  ASSERT_OK(step());
  EXPECT_EQ(service_->version(), 1u);
  EXPECT_TRUE(events().empty());
  // Block times are looked up only for blocks whose logs become rows, so block 11 costs no call.
  EXPECT_TRUE(src().ts_calls.empty());
}

// Follows one window from logs to rows. Order 42 is known to the market with slot 1 matched, while
// order 77 is unknown, which shows the fields that depend on an order row.
TEST_F(StepTest, EventsBecomeRowsWithTheirFieldsAndFollowUps) {
  market_order(42, 3);
  match(42, 1, 0xB2);
  src().times[5] = 5555;
  placed_log(5, 42, 3);
  src().add(5, {events::kSlotMatchedTopic, word(42), core::address_word(addr(0xB2))},
            AbiWriter().uint(std::uint64_t{1}).uint(std::uint64_t{900}).uint(std::uint64_t{12}).encode());
  src().add(6, {events::kOfferPostedTopic, core::address_word(addr(0xB2))}, {});
  // Two logs in this block name the same host, yet its offer is read from the market only once.
  src().add(6, {events::kOfferWithdrawnTopic, core::address_word(addr(0xB2))}, {});
  src().add(6, {events::kOfferPostedTopic}, {});  // no host topic: a bare row
  src().add(7, {events::kMarkedPublicTopic, word(42)}, AbiWriter().bytes32(root_of(0xCD)).encode());
  // The challenge id, order and host come from the topics. The data holds slot 1, leaf start 0,
  // leaf count 4, deadline 900 and refund 3, as the expected JSON below shows.
  src().add(7, {events::kRetrievalOpenedTopic, word(1), word(42), core::address_word(addr(0xB2))},
            AbiWriter()
                .uint(std::uint64_t{1})
                .uint(std::uint64_t{0})
                .uint(std::uint64_t{4})
                .uint(std::uint64_t{900})
                .uint(std::uint64_t{3})
                .encode());
  src().add(7, {events::kRetrievalOpenedTopic, word(2), word(77), core::address_word(addr(0xB2))},
            AbiWriter()
                .uint(std::uint64_t{1})
                .uint(std::uint64_t{0})
                .uint(std::uint64_t{4})
                .uint(std::uint64_t{900})
                .uint(std::uint64_t{3})
                .encode());
  chain::OfferView offer;
  offer.price = "60";
  offer.capacity_bytes = 1 << 30;
  // Larger than the signed 64-bit column can hold, so the stored value is expected to be cut to
  // kI64Max.
  offer.max_duration = std::numeric_limits<std::uint64_t>::max();
  offer.tolerance_bps = 250;
  offer.auto_match = true;
  offer.active = true;
  offer.endpoint = "node-endpoint";
  src().offers[addr(0xB2)] = offer;
  src().head_block = 8;

  auto r = step();
  ASSERT_OK(r);
  // The window is blocks 1 to 8, so the count includes block 8, which has no log.
  EXPECT_EQ(*r, 8u);
  // Eight logs in one step raise the version once.
  EXPECT_EQ(service_->version(), 1u);
  // One time lookup per block that has rows, however many logs the block holds.
  EXPECT_EQ(src().ts_calls, (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(src().offer_calls, std::vector<core::Address>{addr(0xB2)});

  const std::vector<EventRow> rows = events();
  ASSERT_EQ(rows.size(), 8u);
  // Newest first: block 7 (index 7, 6, 5), block 6 (4, 3, 2), block 5 (1, 0).
  const EventRow& unknown_order = rows[0];
  EXPECT_EQ(unknown_order.name, "RetrievalOpened");
  EXPECT_EQ(unknown_order.order_id, 77);
  // The log carries no owner, so it is filled in from the order's row. Order 77 has none, and the
  // field stays empty where the next row, for order 42, gets its owner.
  EXPECT_EQ(unknown_order.owner, std::nullopt);
  const EventRow& retrieval = rows[1];
  EXPECT_EQ(retrieval.owner, addr_text(0xA1));
  EXPECT_EQ(retrieval.provider, addr_text(0xB2));
  EXPECT_EQ(retrieval.data,
            "{\"challenge_id\":1,\"deadline\":900,\"leaf_count\":4,\"leaf_start\":0,\"refund\":\"3\",\"slot\":1}");
  const EventRow& marked = rows[2];
  EXPECT_EQ(marked.name, "MarkedPublic");
  // The key is kept out of the event's data and written to the order, where file_key is checked
  // below.
  EXPECT_EQ(marked.data, "{}");
  EXPECT_EQ(marked.order_id, 42);
  EXPECT_EQ(rows[3].name, "OfferPosted");
  EXPECT_EQ(rows[3].provider, std::nullopt);
  EXPECT_EQ(rows[4].name, "OfferWithdrawn");
  EXPECT_EQ(rows[4].provider, addr_text(0xB2));
  EXPECT_EQ(rows[4].data, "{}");
  const EventRow& matched = rows[6];
  EXPECT_EQ(matched.name, "SlotMatched");
  EXPECT_EQ(matched.data, "{\"collateral\":\"900\",\"first_period\":12,\"slot\":1}");
  EXPECT_EQ(matched.provider, addr_text(0xB2));
  const EventRow& placed = rows[7];
  EXPECT_EQ(placed.name, "OrderPlaced");
  // An event takes the time of its block, here the 5555 set for block 5.
  EXPECT_EQ(placed.ts, 5555);
  EXPECT_EQ(placed.block, 5);
  EXPECT_EQ(placed.tx_hash, "0x" + std::string(62, '0') + "01");
  EXPECT_EQ(placed.owner, addr_text(0xA1));
  EXPECT_EQ(placed.data,
            "{\"checks\":10,\"duration\":30,\"k\":1,\"n\":3,\"price\":\"1000\",\"shard_bytes\":4096,\"step\":3}");

  auto order = run(service_->order(42));
  ASSERT_OK(order);
  ASSERT_TRUE(order->has_value());
  EXPECT_EQ((*order)->price, "123456789012345678901234");  // the market's view, not the event's
  EXPECT_EQ((*order)->placed_at, 5555);
  EXPECT_EQ((*order)->manifest, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ((*order)->file_key, chain::to_hex(root_of(0xCD)));

  auto slots = run(service_->slots(42));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[0].matched_at, std::nullopt);
  // The match time is the clock's reading when the slot was re-read, not the 5555 of the block
  // that held the match.
  EXPECT_EQ((*slots)[1].matched_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ((*slots)[1].provider, addr_text(0xB2));
  EXPECT_EQ((*slots)[1].collateral, "900");
  EXPECT_EQ((*slots)[1].first_period, 12);
  // Order 77 is not in the market: a RetrievalOpened does not touch it.
  EXPECT_EQ(std::count(src().order_calls.begin(), src().order_calls.end(), 77u), 0);

  auto stored_offer = run(service_->offer(addr_text(0xB2)));
  ASSERT_OK(stored_offer);
  ASSERT_TRUE(stored_offer->has_value());
  EXPECT_EQ((*stored_offer)->max_duration, kI64Max);
  EXPECT_EQ((*stored_offer)->posted_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ((*stored_offer)->endpoint, "node-endpoint");

  // Later re-reads keep the first match time.
  clock_->set(kNow + 100);
  src().head_block = 9;
  ASSERT_OK(step());
  auto again = run(service_->slots(42));
  ASSERT_OK(again);
  // The second step re-read the slot at kNow + 100. Had it overwritten the match time, this would
  // be 777100 instead of 777000.
  EXPECT_EQ((*again)[1].matched_at, static_cast<std::int64_t>(kNow));
}

TEST_F(StepTest, LogsWithoutPositionAndUndecodableLogs) {
  src().head_block = 30;
  // Neither of these two logs keeps a block or index, so both fall back to the same position. Rows
  // are unique by position, so only the first, period 4, is stored, although the second still has
  // its transaction hash.
  chain::SyncLog& no_block = src().add(20, {events::kPeriodOpenedTopic, word(4)}, AbiWriter().bytes32(root_of(1)).encode());
  no_block.block_number.reset();
  no_block.log_index.reset();
  no_block.transaction_hash.reset();
  chain::SyncLog& second = src().add(20, {events::kPeriodOpenedTopic, word(5)}, AbiWriter().bytes32(root_of(2)).encode());
  second.block_number.reset();
  second.log_index.reset();
  // Short data: stored bare, and no order is read or written.
  chain::SyncLog& bad = placed_log(25, 9, 3);
  // The fixed part of the data is eight words of 32 bytes, 256 in all, so 100 bytes cannot be
  // decoded.
  bad.data.resize(100);
  ASSERT_OK(step());

  const std::vector<EventRow> rows = events();
  ASSERT_EQ(rows.size(), 2u);
  // A log without a block takes the window's last block, which also sorts it ahead of the row from
  // block 25.
  EXPECT_EQ(rows[0].block, 30);  // the window's end
  EXPECT_EQ(rows[0].tx_hash, "");
  EXPECT_EQ(rows[0].data, "{\"period\":4,\"seed\":\"" + chain::to_hex(root_of(1)) + "\"}");
  EXPECT_EQ(rows[1].name, "OrderPlaced");
  EXPECT_EQ(rows[1].data, "{}");
  // The topics still name order 9 and its owner, but a log that fails to decode stores neither of
  // them.
  EXPECT_EQ(rows[1].order_id, std::nullopt);
  EXPECT_EQ(rows[1].owner, std::nullopt);
  EXPECT_TRUE(src().order_calls.empty());
  EXPECT_EQ(count("chain_orders"), 0);
  EXPECT_EQ(service_->version(), 1u);
}

// The cursor and version move only after the whole step succeeds. A retry therefore covers the
// same blocks, and event rows stored by the failed attempt must not be added twice.
TEST_F(StepTest, FailedStepIsRepeatedInFullWithoutDuplicates) {
  market_order(8, 3);
  placed_log(3, 8, 3);
  src().add(4, {events::kSlotMatchedTopic, word(8), core::address_word(addr(0xB2))},
            AbiWriter().uint(std::uint64_t{0}).uint(std::uint64_t{900}).uint(std::uint64_t{12}).encode());
  src().head_block = 10;
  // Orders are read before the events are stored, so this failure leaves no rows at all.
  src().fail_orders.insert(8);
  auto failed = step();
  EXPECT_ERR(failed, AppError::Kind::Chain);
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_EQ(service_->version(), 0u);
  EXPECT_TRUE(events().empty());

  // A failure after the events were stored (a slot read) also keeps the cursor.
  src().fail_orders.clear();
  // The missing slot makes the step fail later, once both events are already in the table.
  src().slots.erase({8, 2});
  EXPECT_ERR(step(), AppError::Kind::Chain);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_EQ(service_->version(), 0u);

  // Puts the erased slot back, so the next step can get through the window.
  market_order(8, 3);
  src().clear_calls();
  ASSERT_OK(step());
  const std::vector<FakeSyncSource::Window> one_window{{1, 10}};
  // The retry asks for blocks 1 to 10 again because the two failures left no cursor.
  EXPECT_EQ(src().log_windows, one_window);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(count("chain_orders"), 1);
  EXPECT_EQ(count("chain_slots"), 3);
  EXPECT_EQ(cursor(), "10");
  EXPECT_EQ(service_->version(), 1u);

  // A failing log query or head changes nothing.
  src().head_block = 20;
  src().fail_logs = true;
  EXPECT_ERR(step(), AppError::Kind::Chain);
  src().fail_logs = false;
  src().fail_head = true;
  EXPECT_ERR(step(), AppError::Kind::Chain);
  EXPECT_EQ(cursor(), "10");
}

TEST_F(StepTest, OrdersOutsideTheSlotRangeAreNotReRead) {
  // One value lies below the range of a 32-bit slot count and the other is 2^32, one past its end.
  for (const char* n : {"-1", "4294967296"}) {
    SCOPED_TRACE(n);
    exec("DELETE FROM chain_orders");
    exec("DELETE FROM chain_slots");
    exec("DELETE FROM kv");
    market_order(4, 3);
    ASSERT_OK(run(repo::upsert_order(pool(), src().orders[4], 4, 1)));
    ASSERT_OK(run(repo::insert_open_slot(pool(), 4, 0, "0xr", 1)));
    // Set directly in the table, because the market_order helper takes a 32-bit n and could carry
    // neither value.
    exec(std::string("UPDATE chain_orders SET n = ") + n);
    src().clear_calls();
    src().head_block = 5;
    // A row with an impossible n is passed over instead of failing the step, so one bad order does
    // not stop the cursor.
    ASSERT_OK(step());
    EXPECT_TRUE(src().slot_calls.empty());
    EXPECT_TRUE(src().order_calls.empty());
  }
}

TEST_F(StepTest, UnknownLiveOrderIsReadFromTheMarket) {
  market_order(6, 3);
  // A slot row without an order row makes the order live but leaves its n unknown, so the order
  // has to be fetched before its slots can be.
  ASSERT_OK(run(repo::insert_open_slot(pool(), 6, 0, "0xr", 1)));
  src().head_block = 5;
  ASSERT_OK(step());
  EXPECT_EQ(src().order_calls, std::vector<std::uint64_t>{6});
  auto order = run(service_->order(6));
  ASSERT_OK(order);
  ASSERT_TRUE(order->has_value());
  // No OrderPlaced log gave a block time, so the clock supplies the placing time.
  EXPECT_EQ((*order)->placed_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ(count("chain_slots"), 3);
}

class RecordTest : public StepTest {
 protected:
  // Has three roots but only two leaf counts, so the number of roots and the number of slots
  // written differ. The owner is in mixed case to show that it is stored in lower case, and the
  // price of 2^70 does not fit in 64 bits.
  NewOrder new_order(std::uint64_t id) {
    NewOrder o;
    o.order_id = id;
    o.owner = "0xAbCdEf" + std::string(34, 'A');
    o.price = core::U128{1} << 70;
    o.duration = 30;
    o.step = 3;
    o.checks = 10;
    o.per_check = 17;
    o.shard_bytes = 4096;
    o.k = 1;
    o.roots = {root_of(1), root_of(2), root_of(3)};
    o.leaf_counts = {4, 5};
    o.manifest = {1, 2};
    return o;
  }
};

TEST_F(RecordTest, RecordPlacedWritesTheOrderAndOneOpenSlotPerRootWithALeafCount) {
  ASSERT_OK(run(service_->record_placed(new_order(11))));
  EXPECT_EQ(service_->version(), 1u);
  auto order = run(service_->order(11));
  ASSERT_OK(order);
  ASSERT_TRUE(order->has_value());
  EXPECT_EQ((*order)->owner, "0xabcdef" + std::string(34, 'a'));
  EXPECT_EQ((*order)->price, "1180591620717411303424");
  EXPECT_EQ((*order)->per_check, "17");
  // n comes from the number of roots, while slot rows are written only where a leaf count exists,
  // hence the two below.
  EXPECT_EQ((*order)->n, 3);
  EXPECT_EQ((*order)->placed_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ((*order)->manifest, (std::vector<std::uint8_t>{1, 2}));
  auto slots = run(service_->slots(11));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[1].root, chain::to_hex(root_of(2)));
  EXPECT_EQ((*slots)[1].leaf_count, 5);
  EXPECT_EQ((*slots)[1].status, 0);
  // Found by the owner in any letter case.
  auto mine = run(service_->orders_by_owner("0xABCDEF" + std::string(34, 'A')));
  ASSERT_OK(mine);
  EXPECT_EQ(mine->size(), 1u);
}

TEST_F(RecordTest, RecordPlacedAfterTheIndexKeepsItsPlacingTimeAndSlots) {
  market_order(12, 3);
  match(12, 0, 0xB2);
  // The log carries no manifest, so the one found later can only have come from record_placed.
  placed_log(2, 12, 3, {});
  src().times[2] = 4242;
  src().head_block = 3;
  ASSERT_OK(step());
  clock_->set(kNow + 50);
  NewOrder o = new_order(12);
  o.manifest = {5, 5, 5};
  ASSERT_OK(run(service_->record_placed(o)));
  EXPECT_EQ(service_->version(), 2u);
  auto order = run(service_->order(12));
  ASSERT_OK(order);
  // The block time from the index wins over the clock, which now reads kNow + 50.
  EXPECT_EQ((*order)->placed_at, 4242);
  EXPECT_EQ((*order)->manifest, (std::vector<std::uint8_t>{5, 5, 5}));
  auto slots = run(service_->slots(12));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 3u);
  // record_placed offers open slots for this order, but the matched row keeps its status and
  // provider. Slot 2, which has no leaf count in the recorded order, also stays from the index.
  EXPECT_EQ((*slots)[0].status, 1);
  EXPECT_EQ((*slots)[0].provider, addr_text(0xB2));
}

TEST_F(RecordTest, RecordCancelledAndPublic) {
  // Slot 0 of order 13 starts as matched, with status 1. Cancelling moves open slots (0) to 3 and
  // leaves a matched one alone.
  ASSERT_OK(run(repo::upsert_slot(pool(), repo::SlotWrite{13, 0, "0xr", 1, "0xh", 1, "0", 0, 0, 0, 1})));
  ASSERT_OK(run(service_->record_cancelled(13)));
  // The version rises for a successful call even when no slot row changed.
  EXPECT_EQ(service_->version(), 1u);
  auto slots = run(service_->slots(13));
  ASSERT_OK(slots);
  EXPECT_EQ((*slots)[0].status, 1);

  ASSERT_OK(run(service_->record_placed(new_order(14))));
  ASSERT_OK(run(service_->record_cancelled(14)));
  auto cancelled = run(service_->slots(14));
  ASSERT_OK(cancelled);
  EXPECT_EQ((*cancelled)[0].status, 3);
  ASSERT_OK(run(service_->record_public(14, "0xKey")));
  auto order = run(service_->order(14));
  ASSERT_OK(order);
  // The key text is stored as given, with its letter case kept.
  EXPECT_EQ((*order)->file_key, "0xKey");
  // One for each successful call so far: two cancellations, one placing and one publishing.
  EXPECT_EQ(service_->version(), 4u);
}

TEST_F(RecordTest, FailedRecordingLeavesTheVersion) {
  exec("DROP TABLE chain_slots");
  // The order row is written first and the slot insert then fails. The calls are not one
  // transaction, so that row remains.
  EXPECT_ERR(run(service_->record_placed(new_order(15))), AppError::Kind::Db);
  EXPECT_ERR(run(service_->record_cancelled(15)), AppError::Kind::Db);
  EXPECT_EQ(service_->version(), 0u);
  // The statements before the failure stay done.
  EXPECT_EQ(count("chain_orders"), 1);
}

TEST_F(RecordTest, ReadsPrepareTheirArguments) {
  ASSERT_OK(run(service_->record_placed(new_order(16))));
  const std::string host = addr_text(0xB2);
  ASSERT_OK(run(repo::upsert_slot(pool(), repo::SlotWrite{16, 5, "0xr", 1, host, 1, "0", 0, 0, 0, 1})));
  ASSERT_OK(run(repo::upsert_offer(pool(), repo::OfferWrite{host, "1", 1, 1, 1, false, true, "e", 1})));
  std::string upper = host;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Upper-casing also turned the prefix into 0X, so the x is put back and only the digits differ
  // from the stored text.
  upper[1] = 'x';
  auto held = run(service_->slots_of_provider(upper));
  ASSERT_OK(held);
  EXPECT_EQ(held->size(), 1u);
  auto offer_upper = run(service_->offer(upper));
  ASSERT_OK(offer_upper);
  // The offer lookup compares the host exactly as given, whereas slots_of_provider above lowers
  // its argument and finds the row.
  EXPECT_FALSE(offer_upper->has_value());
  auto offer_lower = run(service_->offer(host));
  ASSERT_OK(offer_lower);
  EXPECT_TRUE(offer_lower->has_value());
  auto events_upper = run(service_->events(std::nullopt, upper, 0, 10));
  ASSERT_OK(events_upper);
  EXPECT_TRUE(events_upper->empty());
  auto huge = run(service_->order(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_OK(huge);
  EXPECT_FALSE(huge->has_value());
  // 2^63 is one more than kI64Max, so the id is stored as kI64Max. Reading the largest 64-bit id
  // is cut to the same value and finds this row, where the same read before it found none.
  ASSERT_OK(run(service_->record_placed(new_order(std::uint64_t{1} << 63))));
  auto saturated = run(service_->order(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_OK(saturated);
  ASSERT_TRUE(saturated->has_value());
  EXPECT_EQ((*saturated)->order_id, kI64Max);
}

// The clock is unsigned and the stored times are signed, so a reading above 2^63 - 1 is cut to
// that value instead of turning negative.
TEST_F(RecordTest, NowSaturates) {
  clock_->set(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(service_->now(), kI64Max);
  clock_->set(12);
  EXPECT_EQ(service_->now(), 12);
}

}  // namespace
}  // namespace velnar::node::chain_sync
