// The wallet transfer scan: windows and cursors against a scripted chain,
// and the stored rows against the development chain's payment token.
#include <gtest/gtest.h>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/sync_loop.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/integrations/chain/testing/scripted_sync_source.hpp"
#include "node/shared/integrations/chain/token_abi.hpp"

namespace velnar::node::chain_sync {
namespace {

using chain::SyncLog;
using chain::testing::ScriptedSyncSource;
using db::testing::run_blocking;
using Window = ScriptedSyncSource::Window;

const core::Address kToken{0xbb};
// Non-zero bytes at both ends of the address let the cursor key test catch a dropped leading zero
// (0x0a must print as "0a") or a reversed byte order.
const core::Address kMe = [] {
  core::Address a{};
  a[0] = 0x0a;
  a[19] = 0x01;
  return a;
}();
const core::Address kOther = [] {
  core::Address a{};
  a[19] = 0x02;
  return a;
}();

// A Transfer log as the token emits it.
SyncLog transfer(core::Address from, core::Address to, std::uint64_t value, std::optional<std::uint64_t> block,
                 std::optional<std::uint64_t> index, std::optional<std::uint8_t> tx = std::nullopt) {
  SyncLog l;
  l.address = kToken;
  core::Bytes32 f{};
  core::Bytes32 t{};
  // An indexed address fills a 32-byte topic from the right: 12 zero bytes first, then the 20
  // address bytes. Copying to the start of the topic instead would make the decoder read a shifted
  // address.
  std::copy(from.begin(), from.end(), f.begin() + 12);
  std::copy(to.begin(), to.end(), t.begin() + 12);
  l.topics = {chain::token::TransferEvent::topic(), f, t};
  // The amount is not indexed, so it travels in the data as one 32-byte big-endian word: 5 becomes
  // 31 zero bytes and then 0x05.
  const core::Bytes32 word = chain::U256(chain::U128{value}).to_be();
  l.data.assign(word.begin(), word.end());
  // Both may be absent. The scan then files the log under the last block of its window and under
  // index 0.
  l.block_number = block;
  l.log_index = index;
  // Without `tx` the hash stays unset and the row gets an empty tx_hash. With it just the last
  // byte is set, so 0xab reads as 62 zeros and then "ab".
  if (tx) {
    core::Hash h{};
    h[31] = *tx;
    l.transaction_hash = h;
  }
  return l;
}

// One chain_events row. rows() fills it by position, so the fields must stay in the column order
// of its SELECT. The defaulted equality lets a test compare whole lists of rows at once.
struct StoredRow {
  std::int64_t block;
  std::int64_t log_index;
  std::string tx_hash;
  std::string name;
  std::optional<std::int64_t> order_id;
  std::optional<std::string> owner;
  std::optional<std::string> provider;
  std::string data;
  std::int64_t ts;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

// The database half of the fixtures. It does not derive from a gtest class, so it can be mixed
// into a plain test and into the devnet fixture alike. Each fixture has to call close() from its
// own TearDown.
class TransferScanDb {
 protected:
  void close() { run_blocking(pool_.close()); }

  // Each call builds a new service with its own version counter, but on the same pool, so a later
  // service picks up the cursors an earlier one stored.
  std::shared_ptr<ChainSyncService> service(std::uint64_t start_block) {
    return build(pool_, std::make_shared<clock::testing::ManualClock>(1'700'000'000), start_block);
  }

  std::vector<StoredRow> rows() {
    auto out = run_blocking(pool_.run([](db::Connection& c) -> Result<std::vector<StoredRow>> {
      // Sorting by block and log index makes the result independent of insertion order, so tests
      // can compare it with a fixed list.
      VELNAR_TRY_ASSIGN(auto rows, c.query("SELECT block, log_index, tx_hash, name, order_id, owner, provider, "
                                           "data, ts FROM chain_events ORDER BY block, log_index"));
      std::vector<StoredRow> list;
      for (const auto& r : rows) {
        list.push_back({r.integer(0).value(), r.integer(1).value(), r.text(2).value(), r.text(3).value(),
                        r.optional_integer(4).value(), r.optional_text(5).value(), r.optional_text(6).value(),
                        r.text(7).value(), r.integer(8).value()});
      }
      return list;
    }));
    // A failed query is recorded as a test failure here, and the caller goes on with an empty
    // list.
    EXPECT_OK(out);
    return out ? *out : std::vector<StoredRow>{};
  }

  // nullopt means that no entry exists, which tests tell apart from a stored text such as "0".
  std::optional<std::string> cursor(const core::Address& account) {
    return run_blocking(db::kv_get(pool_, transfer_cursor_key(account))).value();
  }

  // dir_ must stay declared before pool_: the pool's initialiser opens a file inside the
  // directory, and destruction in reverse order drops the pool first.
  db::testing::TempDir dir_;
  db::Pool pool_ = run_blocking(db::connect(dir_.path() / "node.db")).value();
};

class TransferScan : public ::testing::Test, protected TransferScanDb {
 protected:
  void TearDown() override { close(); }

  // The default limit of 4 equals kTransferWindowsPerCycle, so a plain scan() covers what the loop
  // does in one cycle.
  Result<std::uint64_t> scan(const std::shared_ptr<ChainSyncService>& svc,
                             const std::shared_ptr<ScriptedSyncSource>& source, std::uint32_t limit = 4,
                             core::Address account = kMe) {
    std::shared_ptr<const chain::SyncSource> src = source;
    return run_blocking(svc->sync_transfers(src, kToken, account, limit));
  }
};

TEST_F(TransferScan, CursorKeyIsTheLowerCaseAddress) {
  EXPECT_EQ(transfer_cursor_key(kMe), "transfers.0x0a00000000000000000000000000000000000001");
}

// Windows are inclusive ranges that begin one block after the cursor. With no entry and start
// block 1000 the cursor counts as 999, so the first window is 1000 to 5999 and the call reports
// 5999 - 999 = 5000 blocks. Start block 0 also gives cursor 0, which means that block 0 itself is
// not scanned.
TEST_F(TransferScan, WindowsStartAtTheStoredCursorOrTheStartBlock) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::uint64_t start_block;
    std::uint64_t head;
    std::uint32_t limit;
    std::vector<Window> windows;
    std::uint64_t advanced;
    std::optional<std::string> after;
  };
  // In the long case each window begins where the last one ended, plus one. Four windows of 5000
  // take the cursor from 0 to 20000, and the remaining 10000 blocks are left for later calls.
  const std::vector<Case> cases = {
      {"no entry, start block 1000", std::nullopt, 1000, 9000, 1, {{1000, 5999}}, 5000, "5999"},
      {"no entry, start block 0", std::nullopt, 0, 30, 4, {{1, 30}}, 30, "30"},
      {"a plus sign is accepted", "+5", 1, 8, 4, {{6, 8}}, 3, "8"},
      {"cursor at the head", "40", 1, 40, 4, {}, 0, "40"},
      {"cursor above the head", "50", 1, 40, 4, {}, 0, "50"},
      {"no entry and nothing new writes nothing", std::nullopt, 41, 40, 4, {}, 0, std::nullopt},
      {"30,000 behind: four windows this call",
       "0",
       1,
       30000,
       4,
       {{1, 5000}, {5001, 10000}, {10001, 15000}, {15001, 20000}},
       20000,
       "20000"},
      {"a limit of 0 scans nothing", "0", 1, 30000, 0, {}, 0, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so each gets its own account, made from its index plus one.
    // Otherwise the cursor saved by one case would be the starting point of the next.
    const core::Address account{static_cast<std::uint8_t>(&c - cases.data() + 1)};
    if (c.stored) {
      ASSERT_OK(run_blocking(db::kv_set(pool_, transfer_cursor_key(account), *c.stored)));
    }
    auto source = std::make_shared<ScriptedSyncSource>();
    source->steady_head = c.head;
    auto advanced = scan(service(c.start_block), source, c.limit, account);
    ASSERT_OK(advanced);
    EXPECT_EQ(*advanced, c.advanced);
    EXPECT_EQ(source->transfer_windows, c.windows);
    // The head is read once, before the window loop, so it is asked even when the limit is 0 or
    // the cursor is already past it, and it does not move between windows.
    EXPECT_EQ(source->head_calls, 1u);
    // The cursor is written only after a finished window. A call without windows therefore leaves
    // "50" as it was, even above the head, and creates no entry where there was none.
    EXPECT_EQ(cursor(account), c.after);
  }
}

// The stored text is parsed before the head is read, so a bad cursor costs no chain call. The last
// text is 2^64, one more than a 64-bit unsigned value can hold.
TEST_F(TransferScan, CorruptCursorFailsBeforeAskingTheChain) {
  for (const char* stored : {"abc", "", "-5", "5 ", "1.5", "+", "18446744073709551616"}) {
    SCOPED_TRACE(stored);
    ASSERT_OK(run_blocking(db::kv_set(pool_, transfer_cursor_key(kMe), stored)));
    auto source = std::make_shared<ScriptedSyncSource>();
    source->steady_head = 100;
    auto r = scan(service(1), source);
    EXPECT_ERR(r, AppError::Kind::Storage);
    EXPECT_EQ(r.error().display(), "storage: The transfer scan cursor is corrupted.");
    EXPECT_EQ(source->head_calls, 0u);
    // The bad text is neither reset nor overwritten, so later scans of this account fail in the
    // same way until the entry is changed.
    EXPECT_EQ(cursor(kMe), stored);
  }
}

TEST_F(TransferScan, StoresOneRowPerTransferWithItsPositionAndFields) {
  auto svc = service(1);
  auto source = std::make_shared<ScriptedSyncSource>();
  source->steady_head = 20;
  source->times[7] = 1'699'999'000;
  source->times[20] = std::uint64_t{1} << 63;  // does not fit: stored as 0
  // This log fails to decode, and the scan drops it before it raises the version or asks for a
  // block time, so it must leave no trace in the counts below.
  SyncLog broken = transfer(kOther, kMe, 1, 7, 9);
  broken.data.resize(31);  // too short: skipped silently
  // The answer ignores the window bounds, which works because head 20 gives a single window, 1 to
  // 20. With more windows the same logs would come back again.
  source->transfers = [&](std::uint64_t, std::uint64_t) -> Result<std::vector<SyncLog>> {
    return std::vector<SyncLog>{transfer(kOther, kMe, 5, 7, 0, 0xab), transfer(kMe, kMe, 0, 7, 3, 0xcd), broken,
                                transfer(kMe, kOther, 12, std::nullopt, std::nullopt)};
  };
  auto r = scan(svc, source);
  ASSERT_OK(r);
  EXPECT_EQ(*r, 20u);
  // Four logs were returned, but just the three that decode raise the version.
  EXPECT_EQ(svc->version(), 3u);
  // The second log of block 7 takes its time from the map kept for the call. Block 20 is asked for
  // the log without a block number, since 20 is the end of its window.
  EXPECT_EQ(source->ts_calls, (std::vector<std::uint64_t>{7, 20}));  // block 7 once

  const std::string me = "0x0a00000000000000000000000000000000000001";
  const std::string other = "0x0000000000000000000000000000000000000002";
  const std::string tx_ab = "0x" + std::string(62, '0') + "ab";
  const std::string tx_cd = "0x" + std::string(62, '0') + "cd";
  // Spelling out the JSON text pins the key order and the absence of spaces, and shows that the
  // amount is stored as a decimal string, not as a number.
  auto data = [](const std::string& f, const std::string& t, const char* v) {
    return R"({"from":")" + f + R"(","to":")" + t + R"(","value":")" + v + R"("})";
  };
  const std::vector<StoredRow> expected = {
      {7, 0, tx_ab, "Transfer", std::nullopt, other, me, data(other, me, "5"), 1'699'999'000},
      {7, 3, tx_cd, "Transfer", std::nullopt, me, me, data(me, me, "0"), 1'699'999'000},
      {20, 0, "", "Transfer", std::nullopt, me, other, data(me, other, "12"), 0},
  };
  EXPECT_EQ(rows(), expected);

  // The same window again: no second row, but the counter moves per decoded log.
  ASSERT_OK(run_blocking(db::kv_set(pool_, transfer_cursor_key(kMe), "0")));
  // Setting the cursor back to 0 makes the scan insert the same logs again. The call has to
  // succeed, because a repeated row must not count as an error: a window that failed halfway is
  // scanned again from its start.
  ASSERT_OK(scan(svc, source));
  EXPECT_EQ(rows(), expected);
  EXPECT_EQ(svc->version(), 6u);
}

// The first window, 1 to 5000, is empty and saves its cursor. The second, 5001 to 10000, fails
// before its cursor is written, so the next call would resume at block 5001.
TEST_F(TransferScan, FailureKeepsTheWindowsDoneBefore) {
  struct Case {
    const char* name;
    bool fail_logs;
    bool fail_ts;
  };
  for (const Case c : {Case{"log query", true, false}, Case{"block time", false, true}}) {
    SCOPED_TRACE(c.name);
    // A separate account per case keeps the cursor 5000 left by the first case from becoming the
    // start of the second.
    const core::Address account{static_cast<std::uint8_t>(c.fail_logs ? 0x31 : 0x32)};
    auto source = std::make_shared<ScriptedSyncSource>();
    source->steady_head = 12000;
    source->transfers = [&](std::uint64_t first, std::uint64_t) -> Result<std::vector<SyncLog>> {
      if (first > 5000 && c.fail_logs) {
        return AppError::chain("logs down");
      }
      // The block time is asked only for a decoded log, so this case needs one in the second
      // window; an empty answer would never reach block_ts.
      if (first > 5000) {
        return std::vector<SyncLog>{transfer(kOther, account, 1, 6000, 0)};
      }
      return std::vector<SyncLog>{};
    };
    auto svc = service(1);
    std::shared_ptr<const chain::SyncSource> src = source;
    if (c.fail_ts) {
      // A block time that fails: the scripted source answers every block, so
      // wrap it with a source whose block_ts fails.
      struct Wrap final : chain::SyncSource {
        // The other calls are passed on to the scripted source, so it still records the transfer
        // windows that are checked below.
        std::shared_ptr<const chain::SyncSource> inner;
        Task<Result<std::uint64_t>> head() const override { return inner->head(); }
        Task<Result<std::vector<SyncLog>>> logs(std::uint64_t a, std::uint64_t b) const override {
          return inner->logs(a, b);
        }
        Task<Result<std::uint64_t>> block_ts(std::uint64_t) const override { co_return AppError::chain("ts down"); }
        Task<Result<chain::OrderView>> order(std::uint64_t id) const override { return inner->order(id); }
        Task<Result<chain::SlotView>> slot(std::uint64_t id, std::uint32_t s) const override {
          return inner->slot(id, s);
        }
        Task<Result<chain::OfferView>> offer(core::Address a) const override { return inner->offer(a); }
        Task<Result<std::vector<SyncLog>>> transfer_logs(core::Address t, core::Address a, std::uint64_t f,
                                                         std::uint64_t l) const override {
          return inner->transfer_logs(t, a, f, l);
        }
      };
      auto wrap = std::make_shared<Wrap>();
      wrap->inner = source;
      src = wrap;
    }
    auto r = run_blocking(svc->sync_transfers(src, kToken, account, 4));
    EXPECT_ERR(r, AppError::Kind::Chain);
    EXPECT_EQ(cursor(account), "5000");
    // The failure ends the call although the limit allows four windows, so the third one, 10001 to
    // 12000, is never asked for.
    EXPECT_EQ(source->transfer_windows.size(), 2u);
  }
}

// Against the payment token of the development chain.
class TransferScanDevnet : public chain::testing::DevnetTest, protected TransferScanDb {
 protected:
  void TearDown() override { close(); }
};

TEST_F(TransferScanDevnet, SentReceivedAndSelfTransfersGiveOneRowEach) {
  const std::size_t me = 1;
  const std::size_t other = 2;
  const chain::Chain mine = chain(local_sender(me));
  const chain::Chain theirs = chain(local_sender(other));
  // Both accounts need a balance before they can send: 50 each covers 3 + 5 for one and 4 + 6 for
  // the other.
  ASSERT_OK(run(mine.send_token(chain::token::Mint{address(me), chain::U256(chain::U128{50})})));
  ASSERT_OK(run(theirs.send_token(chain::token::Mint{address(other), chain::U256(chain::U128{50})})));
  auto sent = run(mine.send_token(chain::token::Transfer{address(other), chain::U256(chain::U128{3})}));
  ASSERT_OK(sent);
  auto received = run(theirs.send_token(chain::token::Transfer{address(me), chain::U256(chain::U128{4})}));
  ASSERT_OK(received);
  auto self = run(mine.send_token(chain::token::Transfer{address(me), chain::U256(chain::U128{5})}));
  ASSERT_OK(self);
  // The scanned account is neither sender nor receiver here, so this transfer must add no row and
  // must not raise the version.
  ASSERT_OK(run(theirs.send_token(chain::token::Transfer{address(3), chain::U256(chain::U128{6})})));

  // Blocks after the mints only: the three transfers of this test.
  auto svc = service(sent->block_number);
  auto source = chain::make_sync_source(chain());
  auto advanced = run(svc->sync_transfers(source, net().zodi(), address(me), 4));
  ASSERT_OK(advanced);
  EXPECT_GE(*advanced, 1u);

  const std::string a = chain::to_hex(address(me));
  const std::string b = chain::to_hex(address(other));
  auto rows_now = rows();
  // The self transfer matches the account both as sender and as receiver, yet it must appear once.
  ASSERT_EQ(rows_now.size(), 3u);
  // The three arrays run in parallel, in sending order, which is also the order of the rows. The
  // pointers refer to the results above, which stay alive until the end of the test.
  const chain::TxReceipt* receipts[] = {&*sent, &*received, &*self};
  const std::pair<std::string, std::string> parties[] = {{a, b}, {b, a}, {a, a}};
  const char* values[] = {"3", "4", "5"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const StoredRow& r = rows_now[i];
    EXPECT_EQ(r.block, static_cast<std::int64_t>(receipts[i]->block_number));
    EXPECT_EQ(r.tx_hash, chain::to_hex(receipts[i]->transaction_hash));
    EXPECT_EQ(r.name, "Transfer");
    EXPECT_EQ(r.order_id, std::nullopt);
    EXPECT_EQ(r.owner, parties[i].first);
    EXPECT_EQ(r.provider, parties[i].second);
    EXPECT_EQ(r.data, R"({"from":")" + parties[i].first + R"(","to":")" + parties[i].second + R"(","value":")" +
                          values[i] + R"("})");
    // A time of 0 is what the scan stores when a block time does not fit, so a real block must
    // give more.
    EXPECT_GT(r.ts, 0);
  }
  EXPECT_EQ(svc->version(), 3u);
  // The cursor ends at the newest block, not at the last matching log, so blocks without transfers
  // of this account are not read again.
  EXPECT_EQ(cursor(address(me)), std::to_string(run(mine.block_number()).value()));
}

}  // namespace
}  // namespace velnar::node::chain_sync
