/*
 * Runs the orders service over a test index database, a fake chain port and a manual clock, and
 * checks both its answers and the rows it leaves behind. The main fixture gives the service, the
 * chain index and the key service one shared pool; tests script the chain through fields of the
 * fake, run a coroutine to its end, then read back through the index, the repo or raw SQL.
 * Progress messages are checked through a subscription that must exist before the publishing call.
 * The removal test at the end starts a copy of this binary as a child, so the child test's name,
 * the filter and the environment variable must change together.
 */
#include "node/features/orders/service.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "codec/manifest.hpp"
#include "codec/stream.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/quoting.hpp"
#include "node/features/orders/testing/fake_orders_chain.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::orders {
namespace {

// Lower case on purpose: recording an address written with capital A must store exactly this text
// as the owner, and the listing tests rely on orders stored under it being found for the same
// wallet.
const std::string kRenter = "0x" + std::string(40, 'a');

// IndexDb is a base and not a member, so the database already exists when the constructor body
// calls pool().
class OrdersServiceTest : public ::testing::Test, protected chain_sync::testing::IndexDb {
 protected:
  OrdersServiceTest() {
    // This start time is visible in results: a local file recorded without moving the clock has
    // created_at 1000.
    clock_ = std::make_shared<clock::testing::ManualClock>(1'000);
    sync_ = chain_sync::build(pool(), clock_, 0);
    // The null wallet leaves this key service without a root key to open manifests, so `service_`
    // plays the locked node in the manifest listing test.
    keys_ = std::make_shared<keys::KeysService>(pool(), staging_root_.path(), nullptr);
    chain_ = std::make_shared<testing::FakeOrdersChain>();
    // Built last because it takes all the objects above. The "staging" folder is only named here,
    // not created; tests that need it on disk create it themselves.
    service_ = build(OrdersDeps{pool(), sync_, keys_, chain_, nullptr, clock_, staging_root_.path() / "staging"});
  }

  // Roots and leaf counts are sized separately so that a test can make them disagree. The layout
  // stays at k = 2, n = 6 whatever the arguments are: ready(3, 3) still gives an order of three
  // slots, since the recorded n follows the roots.
  Ready ready(std::size_t roots, std::size_t leaves) {
    Ready r;
    r.name = "q3-report.pdf";
    for (std::size_t i = 0; i < roots; ++i) {
      core::Bytes32 root{};
      // A different fill for each root (0xA0, 0xA1, ...) lets a slot stored with the wrong root
      // show up in a comparison.
      root.fill(static_cast<std::uint8_t>(0xA0 + i));
      r.roots.push_back(root);
    }
    for (std::size_t i = 0; i < leaves; ++i) {
      r.leaf_counts.push_back(10 + i);
    }
    r.manifest = {9, 9, 9};
    // Pending id 5, the same as in row(), so the upload and its row belong together.
    r.staging = service_->staging_of(5);
    r.plaintext_len = 1234;
    r.layout = codec::Layout{2, 6, 4096, 1300};
    return r;
  }
  // The price is text, as in the pending row, so tests can pass forms such as "+42" or "lots" and
  // see what recording makes of them.
  PendingRow row(std::string price = "1000", std::int64_t duration = 864) {
    PendingRow p;
    p.id = 5;
    p.name = "q3-report.pdf";
    p.price = std::move(price);
    p.duration = duration;
    return p;
  }

  // Declared before the other members and therefore destroyed after them, so the folder object
  // outlives the services that hold paths into it. The extra "staging" level leaves room for a
  // sibling folder that lies outside the staging area.
  db::testing::TempDir staging_root_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<keys::KeysService> keys_;
  // Shared with the service, so an answer changed here takes effect on the service's next call
  // without building it again.
  std::shared_ptr<testing::FakeOrdersChain> chain_;
  std::shared_ptr<OrdersService> service_;
};

// Whether a wait on `wake` returns now: raced against a token already cancelled.
Task<bool> wakes_now(const runtime::Notify& wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  runtime::CancelToken done;
  // Cancelled before the wait starts, so the race has a side that is ready; without it a wait with
  // no stored wake-up would hang the test.
  done.cancel();
  // The result holds the index of the side that won, 0 being the wake-up. A true answer also uses
  // the stored wake-up up, so calling this twice after one notification gives true, then false.
  auto outcome = co_await (wake.notified() || done.cancelled());
  co_return outcome.index() == 0;
}

// ---- records and small functions ----

TEST_F(OrdersServiceTest, EachWakeUpKeepsAtMostOneStoredWakeUp) {
  struct Case {
    const char* name;
    const runtime::Notify& wake;
    // The wake that is not notified; it must stay silent, which shows that the two signals are
    // separate.
    const runtime::Notify& other;
  };
  const Case cases[] = {{"upload_wake", service_->upload_wake(), service_->match_wake()},
                        {"match_wake", service_->match_wake(), service_->upload_wake()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is stored at the start. In the second round this also shows that the first round
    // left nothing behind.
    EXPECT_FALSE(run(wakes_now(c.wake)));
    // Two wake-ups while nobody waits give one wait that returns at once.
    c.wake.notify_one();
    c.wake.notify_one();
    EXPECT_FALSE(run(wakes_now(c.other)));
    EXPECT_TRUE(run(wakes_now(c.wake)));
    // Two notifications were sent and one wait has returned, so a counting signal would answer
    // true here. False shows that they were merged into one.
    EXPECT_FALSE(run(wakes_now(c.wake)));
  }
}

TEST_F(OrdersServiceTest, PublishWritesSortedKeysAndReceiversSeeWhatTheyMissed) {
  // Subscribed before the first publish, because the receiver is expected to get all three
  // messages.
  auto rx = service_->subscribe_uploads();
  service_->publish(7, std::string("preparing"), 42, std::nullopt, std::nullopt);
  service_->publish(7, std::nullopt, 100, 99, std::nullopt);
  service_->publish(8, std::nullopt, 0, std::nullopt, std::nullopt);
  std::vector<std::string> texts;
  while (auto item = rx.try_recv()) {
    texts.push_back(nlohmann::json(*item->value).dump());
  }
  // Absent values are written as null instead of being left out, and both ids are decimal strings
  // while percent stays a number. Comparing the dumped text fixes the key order as well.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"error":null,"order_id":null,"percent":42,"status":"preparing","upload_id":"7"})",
                       R"({"error":null,"order_id":"99","percent":100,"status":null,"upload_id":"7"})",
                       R"({"error":null,"order_id":null,"percent":0,"status":null,"upload_id":"8"})"}));

  // A new receiver does not count the three messages sent before it subscribed, so its lag below
  // comes from the loop alone.
  auto late = service_->subscribe_uploads();
  // Sends 259 messages, ids 0 to 258, to a receiver for which 256 are kept. The oldest three (0,
  // 1, 2) are dropped, so the first read reports a lag of 3 and delivers id 3.
  for (int i = 0; i < 256 + 3; ++i) {
    service_->publish(i, std::string("waiting"), 0, std::nullopt, std::nullopt);
  }
  auto first = late.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->lagged, 3u);
  EXPECT_EQ(first->value->upload_id, "3");
}

TEST_F(OrdersServiceTest, StagingNowAndJob) {
  EXPECT_EQ(service_->staging_of(7), staging_root_.path() / "staging" / "pending-7");
  // The largest unsigned value does not fit a signed 64-bit time. now() must stop at the signed
  // maximum; a plain conversion would give -1.
  clock_->set(~std::uint64_t{0});
  EXPECT_EQ(service_->now(), std::numeric_limits<std::int64_t>::max());

  Job job;
  EXPECT_FALSE(job.stopped());
  EXPECT_FALSE(job.control().cancel_requested());
  // One stop() must show in both views: the job's own flag and the control object handed to the
  // work it runs.
  job.stop();
  EXPECT_TRUE(job.stopped());
  EXPECT_TRUE(job.control().cancel_requested());

  const AppError e = rejected_in_metamask();
  EXPECT_EQ(e.kind(), AppError::Kind::Rule);
  EXPECT_EQ(e.code(), ErrorCode::Unauthorized);
  EXPECT_EQ(e.text(), "Rejected in MetaMask.");
  EXPECT_EQ(not_found().kind(), AppError::Kind::NotFound);
  EXPECT_EQ(not_found().text(), "This upload is no longer in the list.");
}

TEST(OrdersUploadId, ReadsSignedDecimalsOnly) {
  // Blanks around the number and one leading sign are accepted; a blank inside, a second sign, a
  // fraction or a hex prefix is not. The largest signed 64-bit value passes, and one more is
  // refused instead of being clamped or wrapped.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
      {"  42 ", 42}, {"+7", 7}, {"-3", -3}, {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"1.5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"+", std::nullopt}, {"+-3", std::nullopt},
      {"9223372036854775808", std::nullopt}, {"4 2", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = upload_id(text);
    if (want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), AppError::Kind::Invalid);
      EXPECT_EQ(got.error().text(), "Invalid upload_id.");
    }
  }
}

TEST(OrdersPendingOut, ClampsPercentAndCountsSlots) {
  PendingRow row;
  row.id = 12;
  row.name = "photos";
  row.folder = 1;
  row.size = 50;
  row.k = 4;
  row.price = "9";
  row.duration = 3;
  row.status = "failed";
  row.error = "No hosts.";
  row.created_at = 77;
  // The last pair leaves row.percent at 40, which the JSON text below expects, so the order of
  // these pairs matters.
  const std::vector<std::pair<std::int64_t, std::int64_t>> percents{{250, 100}, {-5, 0}, {40, 40}};
  for (const auto& [in, want] : percents) {
    row.percent = in;
    EXPECT_EQ(pending_out(row).percent, want);
  }
  const PendingUploadOut out = pending_out(row);
  // There are three slots per data shard: k = 4 gives 12.
  EXPECT_EQ(out.total_slots, 12);
  EXPECT_EQ(nlohmann::json(out).dump(),
            R"({"created_at":77,"duration":3,"error":"No hosts.","k":4,"kind":"folder","name":"photos",)"
            R"("order_id":null,"percent":40,"price":"9","size_bytes":50,"status":"failed","total_slots":12,)"
            R"("upload_id":"12"})");
  row.folder = 0;
  // Three times this k exceeds the signed 64-bit range, so the slot count must stop at the maximum
  // instead of overflowing.
  row.k = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_EQ(pending_out(row).kind, "file");
  EXPECT_EQ(pending_out(row).total_slots, std::numeric_limits<std::int64_t>::max());
}

TEST(OrdersFileState, FirstRuleThatApplies) {
  struct Case {
    std::int64_t open, matched, terminated, cancelled, withdrawn;
    std::string want;
  };
  // The counts are open, matched, terminated, cancelled, withdrawn, and several rules can fit one
  // row. A terminated slot wins over an open one ({1, 0, 1, 0, 0} is degraded), and a withdrawn
  // slot wins over cancelled ones ({0, 0, 0, 2, 1} is expired). With all counts zero the answer is
  // "stored", which is why the file list must not pass in the counts of an order whose slots are
  // not indexed yet.
  const std::vector<Case> cases{{1, 2, 0, 0, 0, "partial"},   {3, 0, 0, 0, 0, "matching"},
                                {0, 2, 1, 0, 0, "degraded"},  {0, 3, 0, 0, 0, "stored"},
                                {0, 0, 0, 2, 1, "expired"},   {0, 0, 0, 3, 0, "cancelled"},
                                {0, 0, 0, 0, 0, "stored"},    {1, 0, 1, 0, 0, "degraded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(file_state(c.open, c.matched, c.terminated, c.cancelled, c.withdrawn), c.want);
  }
}

// ---- stored_ready ----

class StoredReadyTest : public OrdersServiceTest {
 protected:
  // An intact row of 100 plaintext bytes over k = 2, with its shard files.
  PendingRow intact() {
    // The layout is computed from the ciphertext length, not from the 100 plaintext bytes;
    // stored_ready has to arrive at the same shard size for the files written below to match.
    const auto layout = codec::Layout::create(codec::ciphertext_len(100), 2);
    EXPECT_TRUE(layout.has_value());
    layout_ = *layout;
    PendingRow p;
    p.id = 3;
    p.name = "a.txt";
    p.k = 2;
    p.plaintext_len = 100;
    nlohmann::json roots = nlohmann::json::array();
    nlohmann::json counts = nlohmann::json::array();
    for (std::uint32_t i = 0; i < layout_.n; ++i) {
      // Makes 64 hex digits, that is 32 bytes, ending in the index written as two decimal digits.
      // Index 5 ends in "05" and index 12 would end in "12", which reads as the byte 0x12.
      roots.push_back("0x" + std::string(62, '0') + (i < 10 ? "0" : "") + std::to_string(i));
      counts.push_back(4);
    }
    p.roots = roots.dump();
    p.leaf_counts = counts.dump();
    p.manifest = std::vector<std::uint8_t>{1, 2};
    const auto dir = service_->staging_of(3);
    std::filesystem::create_directories(dir);
    for (std::uint32_t i = 0; i < layout_.n; ++i) {
      // The roots above are not computed from these bytes, yet the row counts as intact: what
      // stored_ready needs from a shard file here is that it exists with the full length.
      std::ofstream(dir / upload::shard_file_name(i), std::ios::binary) << std::string(layout_.shard_bytes, 'x');
    }
    return p;
  }
  // Set by intact(), so a test must call that before reading it.
  codec::Layout layout_;
};

// Two routes must give the same value: the one rebuilt from the database row and the shard files,
// and the one converted directly from a finished preparation.
TEST_F(StoredReadyTest, AnIntactRowEqualsTheConversionOfItsPreparation) {
  const PendingRow p = intact();
  auto got = service_->stored_ready(p);
  ASSERT_TRUE(got.has_value());
  upload::PreparedFile prepared;
  prepared.name = "a.txt";
  prepared.manifest = {1, 2};
  prepared.dir = service_->staging_of(3);
  prepared.plaintext_len = 100;
  prepared.shard_bytes = layout_.shard_bytes;
  prepared.data_len = layout_.data_len;
  prepared.k = layout_.k;
  prepared.n = layout_.n;
  // The stored row holds no file key, so the two sides can be equal only if this key plays no part
  // in the compared value.
  prepared.file_key.fill(7);
  for (std::uint32_t i = 0; i < layout_.n; ++i) {
    core::Bytes32 root{};
    // Reads the two decimal digits as hex, to match the root text built in intact(): index 12
    // gives 1 * 16 + 2 = 0x12.
    root[31] = static_cast<std::uint8_t>((i / 10) * 16 + i % 10);
    prepared.shards.push_back(upload::PreparedShard{i, prepared.dir / upload::shard_file_name(i), root, 4});
  }
  EXPECT_EQ(*got, ready_of(prepared));
}

TEST_F(StoredReadyTest, BrokenRowsGiveNone) {
  const PendingRow good = intact();
  const auto dir = service_->staging_of(3);
  struct Case {
    std::string what;
    std::function<void(PendingRow&)> change;
  };
  const std::string bad_root = "\"0x" + std::string(62, '0') + "\"";
  // Each entry spoils one thing in a copy of the good row. A k of 2^32 is one past the 32-bit
  // range and would become 0 if it were simply narrowed. The last entry keeps both lists whole but
  // lowers k, so the layout worked out from the row has another number of shards than the lists.
  const std::vector<Case> cases{
      {"no length", [](PendingRow& p) { p.plaintext_len.reset(); }},
      {"negative length", [](PendingRow& p) { p.plaintext_len = -1; }},
      {"k negative", [](PendingRow& p) { p.k = -1; }},
      {"k too large", [](PendingRow& p) { p.k = std::int64_t{1} << 32; }},
      {"no manifest", [](PendingRow& p) { p.manifest.reset(); }},
      {"roots not JSON", [](PendingRow& p) { p.roots = "[\"0x"; }},
      {"roots not strings", [](PendingRow& p) { p.roots = "[1,2,3,4,5,6]"; }},
      {"leaf counts negative", [](PendingRow& p) { p.leaf_counts = "[-1,4,4,4,4,4]"; }},
      {"a 31-byte root",
       [&](PendingRow& p) {
         auto r = nlohmann::json::parse(*p.roots);
         // 62 digits are valid hex but give 31 bytes, one short of a root.
         r[0] = "0x" + std::string(62, '0');
         p.roots = r.dump();
       }},
      {"odd hex",
       [&](PendingRow& p) {
         auto r = nlohmann::json::parse(*p.roots);
         // 63 digits cannot be split into whole bytes, so this fails in decoding and not only in
         // the length check.
         r[0] = "0x" + std::string(63, '0');
         p.roots = r.dump();
       }},
      {"fewer counts",
       [](PendingRow& p) {
         auto c = nlohmann::json::parse(*p.leaf_counts);
         // Leaves one root without its leaf count.
         c.erase(c.size() - 1);
         p.leaf_counts = c.dump();
       }},
      {"counts differ from n", [](PendingRow& p) { p.k = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingRow p = good;
    c.change(p);
    EXPECT_FALSE(service_->stored_ready(p).has_value());
  }
  {
    SCOPED_TRACE("a shard one byte short");
    std::filesystem::resize_file(dir / upload::shard_file_name(1), layout_.shard_bytes - 1);
    EXPECT_FALSE(service_->stored_ready(good).has_value());
  }
  {
    SCOPED_TRACE("a shard missing");
    // Growing the file back restores its length, with a zero byte at the end. The assertion that
    // the row is accepted again shows that the missing file alone causes the refusal after it.
    std::filesystem::resize_file(dir / upload::shard_file_name(1), layout_.shard_bytes);
    ASSERT_TRUE(service_->stored_ready(good).has_value());
    // Removes the last shard, so a check that stopped before index n - 1 would be noticed.
    std::filesystem::remove(dir / upload::shard_file_name(layout_.n - 1));
    EXPECT_FALSE(service_->stored_ready(good).has_value());
  }
}

// ---- recording ----

TEST_F(OrdersServiceTest, RecordOrderWritesTheOrderItsSlotsAndTheLocalFile) {
  // Capital letters here and lower case in the expected owner: recording must normalise the
  // address, or later comparisons with the wallet would miss the order.
  chain_->address = std::string("0x" + std::string(40, 'A'));
  const auto before = sync_->version();
  ASSERT_OK(run(service_->record_order(ready(6, 6), row("+42"), 11)));
  // The order and its six slots raise the index version by one together, not once per row.
  EXPECT_EQ(sync_->version(), before + 1);
  auto order = run(sync_->order(11));
  ASSERT_OK(order);
  ASSERT_TRUE(order->has_value());
  const auto& o = **order;
  EXPECT_EQ(o.owner, kRenter);
  // The pending row said "+42"; the stored price is the plain number.
  EXPECT_EQ(o.price, "42");
  EXPECT_EQ(o.n, 6);
  EXPECT_EQ(o.k, 2);
  EXPECT_EQ(o.shard_bytes, 4096);
  EXPECT_EQ(o.manifest, std::optional<std::vector<std::uint8_t>>({9, 9, 9}));
  // Asks the service for the terms of the same price, shard size and duration instead of writing
  // numbers here, so the test checks that recording used those inputs.
  auto want = run(service_->terms(42, 4096, 864));
  ASSERT_OK(want);
  EXPECT_EQ(o.step, static_cast<std::int64_t>(want->step));
  EXPECT_EQ(o.checks, static_cast<std::int64_t>(want->checks));
  auto slots = run(sync_->slots(11));
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*slots)[i].slot, static_cast<std::int64_t>(i));
    EXPECT_EQ((*slots)[i].status, 0);
    EXPECT_EQ((*slots)[i].provider, std::nullopt);
    EXPECT_EQ((*slots)[i].collateral, "0");
    EXPECT_EQ((*slots)[i].root, chain::to_hex(ready(6, 6).roots[i]));
  }
  auto file = run(repo::file(pool(), 11));
  ASSERT_OK(file);
  // The creation time is the manual clock's 1000, and the path is the staging folder that held the
  // prepared shards.
  EXPECT_EQ(**file, (LocalFile{11, "q3-report.pdf", 1234, service_->staging_of(5).string(), 1000}));
}

// Slots are made from pairs of root and leaf count: six roots with four counts give four slots,
// while the order's n still says six. A price that cannot be read as a number is stored as "0" and
// does not fail the recording.
TEST_F(OrdersServiceTest, FewerLeafCountsGiveFewerSlotsAndUnreadablePriceIsZero) {
  chain_->address = kRenter;
  ASSERT_OK(run(service_->record_order(ready(6, 4), row("lots"), 12)));
  auto slots = run(sync_->slots(12));
  ASSERT_OK(slots);
  EXPECT_EQ(slots->size(), 4u);
  auto order = run(sync_->order(12));
  ASSERT_OK(order);
  EXPECT_EQ((*order)->price, "0");
  EXPECT_EQ((*order)->n, 6);
}

TEST_F(OrdersServiceTest, AnIndexedOrderTakesRealTermsAndKeepsFallbacksOut) {
  // The index read the order first, with a matched slot 0.
  chain_->address = kRenter;
  ASSERT_OK(run(service_->record_order(ready(6, 6), row("7"), 13)));
  // Sets values that a recording would not produce itself, so the checks below can tell a kept
  // field from a rewritten one.
  exec("UPDATE chain_orders SET placed_at = 5, step = 99 WHERE order_id = 13");
  exec("UPDATE chain_slots SET status = 1, provider = '0xbb' WHERE order_id = 13 AND slot = 0");

  // Real terms overwrite the order's terms; placed_at and the slot stay.
  ASSERT_OK(run(service_->record_order(ready(6, 6), row("8"), 13)));
  auto order = run(sync_->order(13));
  ASSERT_OK(order);
  EXPECT_EQ((*order)->price, "8");
  EXPECT_NE((*order)->step, 99);
  EXPECT_EQ((*order)->placed_at, 5);
  auto slots = run(sync_->slots(13));
  ASSERT_OK(slots);
  EXPECT_EQ((*slots)[0].status, 1);
  EXPECT_EQ((*slots)[0].provider, std::optional<std::string>("0xbb"));

  // With the address unreadable (or terms failing) the index row is kept whole.
  exec("UPDATE chain_orders SET step = 99 WHERE order_id = 13");
  // Without the address the terms are fallbacks, and these must not replace a row the index
  // already has. Price "9" is offered but "8" stays.
  chain_->address = AppError::network("down");
  ASSERT_OK(run(service_->record_order(ready(6, 6), row("9"), 13)));
  order = run(sync_->order(13));
  EXPECT_EQ((*order)->owner, kRenter);
  EXPECT_EQ((*order)->price, "8");
  EXPECT_EQ((*order)->step, 99);
  chain_->address = kRenter;
  // The second way into the fallback: the address is readable again but the period is not.
  chain_->period = AppError::chain("no period");
  ASSERT_OK(run(service_->record_order(ready(6, 6), row("9"), 13)));
  order = run(sync_->order(13));
  EXPECT_EQ((*order)->price, "8");
  EXPECT_EQ((*order)->step, 99);

  // A fresh order recorded with fallbacks: step 1, checks = duration, per_check 0, no owner.
  chain_->address = AppError::network("down");
  // No row exists for order 14, so here the fallback is written. With step 1 the number of checks
  // equals the duration, 864.
  ASSERT_OK(run(service_->record_order(ready(6, 6), row("9", 864), 14)));
  order = run(sync_->order(14));
  ASSERT_TRUE(order->has_value());
  EXPECT_EQ((*order)->owner, "");
  EXPECT_EQ((*order)->step, 1);
  EXPECT_EQ((*order)->checks, 864);
  EXPECT_EQ((*order)->per_check, "0");
}

TEST_F(OrdersServiceTest, FinishDeletesThePendingRowOnlyAfterTheFileRow) {
  chain_->address = kRenter;
  auto id = run(repo::insert_pending(pool(), "/x", "x", false, 1, 2, "5", 864, "placing", 1));
  ASSERT_OK(id);
  PendingRow p = row();
  // row() carries the fixed id 5; the id the database gave is needed for finish() to find and
  // delete the pending row.
  p.id = *id;
  // Makes the write of the local file row fail, to stop finish() partway. The pending row must
  // still be there afterwards, since it is what a second attempt works from.
  exec("CREATE TRIGGER no_files BEFORE INSERT ON local_files BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_ERR(run(service_->finish(ready(6, 6), p, 20)), AppError::Kind::Db);
  EXPECT_EQ(count("pending_uploads"), 1);
  exec("DROP TRIGGER no_files");
  ASSERT_OK(run(service_->finish(ready(6, 6), p, 20)));
  EXPECT_EQ(count("pending_uploads"), 0);
  EXPECT_EQ(count("local_files"), 1);
  // Repeating finish() when the pending row is already gone succeeds and adds nothing: one local
  // file and six slots remain.
  ASSERT_OK(run(service_->finish(ready(6, 6), p, 20)));
  EXPECT_EQ(count("local_files"), 1);
  EXPECT_EQ(count("chain_slots"), 6);
}

TEST_F(OrdersServiceTest, RemoveStagingStaysInsideTheStagingFolder) {
  // Missing: success at once, even with a long pause.
  EXPECT_OK(run(service_->remove_staging(service_->staging_of(40), std::chrono::hours(1))));
  const auto dir = service_->staging_of(41);
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "0.shard") << "x";
  ASSERT_OK(run(service_->remove_staging(dir, std::chrono::milliseconds(0))));
  EXPECT_FALSE(std::filesystem::exists(dir));

  const auto outside = staging_root_.path() / "elsewhere";
  std::filesystem::create_directories(outside);
  // Three refused paths: a sibling of the staging folder, a path that starts inside it but climbs
  // out (staging/pending-1/../../elsewhere is the same sibling), and the staging folder itself.
  for (const auto& path : {outside, service_->staging_of(1) / ".." / ".." / "elsewhere",
                           staging_root_.path() / "staging"}) {
    SCOPED_TRACE(path.string());
    EXPECT_ERR(run(service_->remove_staging(path, std::chrono::milliseconds(0))), AppError::Kind::Storage);
  }
  EXPECT_TRUE(std::filesystem::exists(outside));
  // A link inside the staging folder that leads out is refused too.
  std::filesystem::create_directories(staging_root_.path() / "staging");
  // As text, the path link/victim lies inside the staging folder. Only resolving the link shows
  // that it leads to elsewhere/victim, so a comparison of path prefixes would not be enough.
  std::filesystem::create_directory_symlink(outside, staging_root_.path() / "staging" / "link");
  std::filesystem::create_directories(outside / "victim");
  EXPECT_ERR(run(service_->remove_staging(staging_root_.path() / "staging" / "link" / "victim",
                                          std::chrono::milliseconds(0))),
             AppError::Kind::Storage);
  EXPECT_TRUE(std::filesystem::exists(outside / "victim"));
}

// ---- upload job ----

TEST_F(OrdersServiceTest, SetStatusWritesTheStatusThenPublishesIt) {
  auto id = run(repo::insert_pending(pool(), "/x", "x", false, 1, 2, "5", 864, "failed", 1));
  ASSERT_OK(id);
  // Leaves an error behind so that the check below can show that set_status clears it.
  ASSERT_OK(run(repo::set_pending_status(pool(), *id, "failed", std::string("boom"), 1)));
  // The stored 37 differs from the 100 passed to set_status, which separates what goes into the
  // row from what is published.
  ASSERT_OK(run(repo::set_pending_percent(pool(), *id, 37, 1)));
  auto rx = service_->subscribe_uploads();
  clock_->set(2'000);
  ASSERT_OK(run(service_->set_status(*id, "placing", 100)));
  auto stored = run(repo::pending(pool(), *id));
  ASSERT_OK(stored);
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->status, "placing");
  EXPECT_EQ((*stored)->error, std::nullopt);
  EXPECT_EQ((*stored)->percent, 37);  // the percent column is not written
  const auto updated = rows("SELECT updated_at FROM pending_uploads WHERE id = " + std::to_string(*id));
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].integer(0).value_or(-1), 2'000);
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent->value, (UploadProgressOut{std::to_string(*id), std::string("placing"), 100, std::nullopt,
                                             std::nullopt}));

  // A failed write publishes nothing.
  exec("CREATE TRIGGER no_updates BEFORE UPDATE ON pending_uploads BEGIN SELECT RAISE(ABORT, 'full'); END");
  // The write comes first and its failure ends the call, so receivers do not hear of a status the
  // database does not hold. The earlier message was already taken from `rx`, so an empty receiver
  // is conclusive.
  EXPECT_ERR(run(service_->set_status(*id, "waiting", 0)), AppError::Kind::Db);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(OrdersServiceTest, WaitReceiptReadsUntilAnOutcomeOrItsTriesRunOut) {
  const Result<PlaceStatus> pending = PlaceStatus::pending();
  const Result<PlaceStatus> unread = AppError::network("connection refused");
  struct Case {
    std::string name;
    std::vector<Result<PlaceStatus>> answers;
    std::uint32_t tries;
    PlaceStatus want;
    std::size_t reads;
    std::size_t logged;
  };
  // The numbers after the answers are the allowed tries, and after the outcome the reads and log
  // lines expected. With {unread, pending, placed(9)} and 5 tries, the first read logs, the second
  // is pending and the third ends the wait: 3 reads, 1 log line. Zero tries still read once, and
  // running out of tries answers pending, not an error.
  const std::vector<Case> cases = {
      {"0 tries read once", {pending}, 0, PlaceStatus::pending(), 1, 0},
      {"1 try", {unread}, 1, PlaceStatus::pending(), 1, 1},
      {"pending throughout", {pending}, 4, PlaceStatus::pending(), 4, 0},
      {"an unread receipt counts as pending", {unread, pending, PlaceStatus::placed(9)}, 5, PlaceStatus::placed(9), 3, 1},
      {"reverted at once", {PlaceStatus::reverted()}, 240, PlaceStatus::reverted(), 1, 0},
      {"placed on the last try", {pending, pending, PlaceStatus::placed(3)}, 3, PlaceStatus::placed(3), 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain_->placed = c.answers;
    // The fake goes on collecting across rounds, so the list is emptied before each case counts
    // its reads.
    chain_->placed_reads.clear();
    telemetry::LogCapture capture;
    runtime::CancelToken token;
    auto outcome = run(service_->wait_receipt("0xabc", c.tries, token, std::chrono::milliseconds(1)));
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, c.want);
    EXPECT_EQ(chain_->placed_reads, std::vector<std::string>(c.reads, "0xabc"));
    std::size_t logged = 0;
    for (const auto& e : capture.events()) {
      // Matches the level and the exact log text, so changing that message in the service means
      // changing it here too; other events are ignored.
      if (e.level == telemetry::Level::Info && e.message == "chưa đọc được biên nhận đặt lệnh") {
        EXPECT_EQ(e.field("error"), "network: connection refused");
        ++logged;
      }
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(OrdersServiceTest, WaitReceiptEndsCancelledOnlyInAPause) {
  chain_->placed = {PlaceStatus::pending()};
  runtime::CancelToken token;
  token.cancel();
  // The token is already cancelled, yet one read still happens before the pause. The pause is an
  // hour long, so the test ends only if cancellation cuts it short.
  auto cancelled = run(service_->wait_receipt("0xabc", 240, token, std::chrono::hours(1)));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(upload::is_cancelled(cancelled.error()));
  EXPECT_EQ(chain_->placed_reads.size(), 1u);
  // A read that finds the outcome answers it, whatever the token says.
  chain_->placed = {PlaceStatus::placed(4)};
  auto placed = run(service_->wait_receipt("0xabc", 240, token, std::chrono::hours(1)));
  ASSERT_OK(placed);
  EXPECT_EQ(*placed, PlaceStatus::placed(4));
}

// ---- file list ----

TEST_F(OrdersServiceTest, ListFilesUsesLocalRecordsAndFallsBack) {
  chain_->address = kRenter;
  ASSERT_OK(run(service_->record_order(ready(3, 3), row(), 30)));
  // Another installation's order of the same wallet: no local record, no key.
  ASSERT_OK(run(sync_->record_placed(chain_sync::NewOrder{31, kRenter, 5, 864, 1, 864, 0, 4096, 1, ready(3, 3).roots,
                                                          {1, 1, 1}, {}})));
  // A file key on the order is what makes it public in the list; order 30 has none and must come
  // out as not public.
  exec("UPDATE chain_orders SET placed_at = 444, file_key = '0xkey' WHERE order_id = 31");
  // Two of three slots matched and one open gives the state "partial".
  exec("UPDATE chain_slots SET status = 1 WHERE order_id = 31 AND slot < 2");
  // Another owner's order and a local record without an order are not listed.
  ASSERT_OK(run(sync_->record_placed(chain_sync::NewOrder{32, "0x" + std::string(40, 'c'), 5, 864, 1, 864, 0, 4096,
                                                          1, ready(3, 3).roots, {1, 1, 1}, {}})));
  ASSERT_OK(run(repo::insert_file(pool(), 33, "stray", 1, "/s", 1)));

  auto files = run(service_->list_files());
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 2u);
  const FileOut& other = (*files)[0];
  EXPECT_EQ(other.order_id, 31);
  // With no local record and no manifest that opens, the name is made from the order id, the size
  // is 0 and the date is the order's placing time.
  EXPECT_EQ(other.name, "order-31");
  EXPECT_EQ(other.size_bytes, 0);
  EXPECT_EQ(other.created_at, 444);
  EXPECT_EQ(other.state, "partial");
  EXPECT_EQ(other.matched_slots, 2);
  EXPECT_EQ(other.open_slots, 1);
  EXPECT_TRUE(other.is_public);
  const FileOut& mine = (*files)[1];
  EXPECT_EQ(mine.order_id, 30);
  EXPECT_EQ(mine.name, "q3-report.pdf");
  EXPECT_EQ(mine.size_bytes, 1234);
  EXPECT_EQ(mine.created_at, 1000);
  EXPECT_EQ(mine.state, "matching");
  EXPECT_EQ(mine.total_slots, 3);
  EXPECT_EQ(mine.k, 2);
  EXPECT_EQ(mine.duration, 864);
  EXPECT_FALSE(mine.is_public);

  // The index holds the order's row before its slots: until they are read,
  // the order is matching with every slot open, never stored with none.
  exec("DELETE FROM chain_slots WHERE order_id = 30");
  // Leaves order 31 with two matched slots out of three. The missing slot counts as open, so the
  // order stays "partial" instead of turning to "stored".
  exec("DELETE FROM chain_slots WHERE order_id = 31 AND slot = 2");
  files = run(service_->list_files());
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].state, "matching");
  EXPECT_EQ((*files)[1].matched_slots, 0);
  EXPECT_EQ((*files)[1].open_slots, 3);
  EXPECT_EQ((*files)[0].state, "partial");
  EXPECT_EQ((*files)[0].open_slots, 1);

  // Without an address nothing matches.
  chain_->address = AppError::network("down");
  // An unreadable address gives an empty list, not an error.
  files = run(service_->list_files());
  ASSERT_OK(files);
  EXPECT_TRUE(files->empty());
}

TEST_F(OrdersServiceTest, ListFilesOpensTheSealedManifestsWithTheRootKey) {
  wallet::WalletOptions cheap;
  // A low scrypt cost keeps creating the wallet quick; the strength of the derived key does not
  // matter to this test.
  cheap.scrypt = wallet::keystore::ScryptParams{1024, 8, 1};
  auto wallet = wallet::WalletService::build(pool(), staging_root_.path(), clock_, cheap);
  auto keys = std::make_shared<keys::KeysService>(pool(), staging_root_.path(), wallet);
  ASSERT_OK(run(keys->create_wallet("correct horse", false)));
  auto root = run(keys->root_key());
  ASSERT_OK(root);
  // Shares the index, the chain and the database with `service_` and differs only in its keys, so
  // any difference between the two listings comes from holding the root key.
  auto unlocked = build(OrdersDeps{pool(), sync_, keys, chain_, nullptr, clock_, staging_root_.path() / "staging"});
  chain_->address = kRenter;

  codec::Manifest manifest;
  manifest.name = "ảnh cưới.zip";
  manifest.plaintext_len = 777;
  manifest.layout = codec::Layout{2, 6, 4096, 1300};
  manifest.file_key = "0x" + std::string(64, '1');
  codec::ManifestNonce nonce{};
  nonce.fill(3);
  auto sealed = codec::manifest::seal(*root, nonce, manifest);
  ASSERT_TRUE(sealed.has_value());
  core::Bytes32 other_key{};
  other_key.fill(0x77);
  auto foreign = codec::manifest::seal(other_key, nonce, manifest);
  ASSERT_TRUE(foreign.has_value());
  struct Case {
    std::uint64_t order_id;
    std::vector<std::uint8_t> manifest;
    bool local;
    std::string name;
    std::int64_t size;
    std::int64_t created_at;
  };
  // The fields are order id, manifest, local record, then the name, size and date expected with
  // the key held. An opened manifest supplies name and size but not the date: order 50 keeps the
  // placing time 555, while order 53 shows the local record's 1000.
  const std::vector<Case> cases = {
      {50, *sealed, false, "ảnh cưới.zip", 777, 555},
      {51, *foreign, false, "order-51", 0, 555},        // sealed under another key
      {52, {1, 2, 3}, false, "order-52", 0, 555},       // not a sealed manifest
      {53, *sealed, true, "q3-report.pdf", 1234, 1000}  // the local record comes first
  };
  for (const auto& c : cases) {
    ASSERT_OK(run(sync_->record_placed(
        chain_sync::NewOrder{c.order_id, kRenter, 5, 864, 1, 864, 0, 4096, 2, ready(6, 6).roots, {}, c.manifest})));
    exec("UPDATE chain_orders SET placed_at = 555 WHERE order_id = " + std::to_string(c.order_id));
    if (c.local) {
      ASSERT_OK(run(repo::insert_file(pool(), static_cast<std::int64_t>(c.order_id), "q3-report.pdf", 1234, "/s",
                                      1000)));
    }
  }
  const auto check = [&](const std::shared_ptr<OrdersService>& service, bool key_held) {
    auto files = run(service->list_files());
    ASSERT_OK(files);
    ASSERT_EQ(files->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[cases.size() - 1 - i];  // newest order first
      SCOPED_TRACE(c.order_id);
      const FileOut& f = (*files)[i];
      EXPECT_EQ(f.order_id, static_cast<std::int64_t>(c.order_id));
      // A local record needs no key, so order 53 looks the same for both services. Orders 51 and
      // 52 look the same too, because their expected values are the fallbacks already.
      const bool opened = key_held || c.local;
      EXPECT_EQ(f.name, opened ? c.name : "order-" + std::to_string(c.order_id));
      EXPECT_EQ(f.size_bytes, opened ? c.size : 0);
      EXPECT_EQ(f.created_at, c.created_at);
    }
  };
  {
    SCOPED_TRACE("root key held");
    check(unlocked, true);
  }
  {
    // A node whose key is locked lists the same orders under their fallbacks.
    SCOPED_TRACE("root key locked");
    check(service_, false);
  }
}

TEST_F(OrdersServiceTest, ListPendingUploadsMatchesUnicodeLowerCaseNewestFirst) {
  for (const char* name : {"q3-report.pdf", "photos", "ÉTÉ-Ωmega.txt"}) {
    // The three rows are given the same time, so newest first has to come from the order of
    // insertion.
    ASSERT_OK(run(repo::insert_pending(pool(), "/x", name, false, 1, 2, "5", 864, "waiting", 1)));
  }
  const auto names = [&](std::optional<std::string> search) {
    auto list = run(service_->list_pending_uploads(std::move(search)));
    EXPECT_OK(list);
    std::vector<std::string> out;
    // A failed listing is reported above and then treated as empty, so the helper does not read a
    // value that is not there.
    for (const auto& p : list.value_or(std::vector<PendingUploadOut>{})) {
      out.push_back(p.name);
    }
    return out;
  };
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"ÉTÉ-Ωmega.txt", "photos", "q3-report.pdf"}));
  // An empty search text means no filter, not a search that finds nothing.
  EXPECT_EQ(names(std::string("")), names(std::nullopt));
  EXPECT_EQ(names(std::string("REPORT")), (std::vector<std::string>{"q3-report.pdf"}));
  // Both the search and the names change case outside ASCII (É, Ω), so lowering only ASCII letters
  // would miss this row.
  EXPECT_EQ(names(std::string("été-ωMEGA")), (std::vector<std::string>{"ÉTÉ-Ωmega.txt"}));
  EXPECT_TRUE(names(std::string("zzz")).empty());
}

}  // namespace
}  // namespace velnar::node::orders

namespace velnar::node::orders {
namespace {

// Run in a child without privileges by the test below: the folder named by
// VELNAR_TEST_UNREMOVABLE cannot be removed, and every attempt must be made.
TEST(OrdersRemoveStagingChild, GivesUpAfterTenAttempts) {
  const char* folder = std::getenv("VELNAR_TEST_UNREMOVABLE");
  // In an ordinary run of the whole binary the variable is unset and this test skips itself; it
  // does its work only in the child process.
  if (folder == nullptr) {
    GTEST_SKIP() << "run by RemoveStagingRetriesAnUnremovableFolder";
  }
  const std::filesystem::path path(folder);
  const auto started = std::chrono::steady_clock::now();
  // Calls the free function with the folder's parent as the staging folder and a 20 ms pause. Ten
  // attempts with ten pauses take at least 200 ms, which is how the number of attempts is checked
  // from outside.
  auto result = db::testing::run_blocking(remove_staging(path, path.parent_path(), std::chrono::milliseconds(20)));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Storage);
  EXPECT_TRUE(result.error().text().starts_with("Could not delete the temporary files of this upload: "));
  EXPECT_TRUE(result.error().text().ends_with("."));
  // Ten attempts, each followed by its pause.
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(path / "keep" / "0.shard"));
}

TEST(OrdersRemoveStaging, RetriesAnUnremovableFolder) {
  db::testing::TempDir root;
  const auto staging = root.path() / "staging";
  const auto folder = staging / "pending-9";
  std::filesystem::create_directories(folder / "keep");
  std::ofstream(folder / "keep" / "0.shard") << "x";
  using std::filesystem::perms;
  // Execute permission for others lets another user pass through these folders to reach the
  // target, but not list or change them.
  std::filesystem::permissions(root.path(), perms::owner_all | perms::group_exec | perms::others_exec);
  std::filesystem::permissions(staging, perms::owner_all | perms::group_exec | perms::others_exec);
  std::filesystem::permissions(folder, perms::owner_all | perms::group_exec | perms::others_exec);
  // Without write permission even the owner cannot delete the file inside, so the removal also
  // fails when the tests do not run as root.
  std::filesystem::permissions(folder / "keep", perms::owner_read | perms::owner_exec | perms::group_exec |
                                                    perms::others_exec);
  // The child runs a copy of this binary from the test's folder: the checkout
  // may lie in a folder the unprivileged user cannot enter.
  const std::filesystem::path copy = root.path() / "test-binary";
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy);
  std::filesystem::permissions(copy, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                         perms::others_exec);
  const std::string self = copy.string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not bound by permission bits and could delete the folder, so the child gives up root
    // first. The group must change before the user, because after setuid the process may no longer
    // change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    ::setenv("VELNAR_TEST_UNREMOVABLE", folder.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=OrdersRemoveStagingChild.*", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself. Code 3 then says that
  // dropping privileges failed and 4 that the copy could not be started.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Gives the owner write permission back; without it an ordinary user could not delete the
  // contents afterwards.
  std::filesystem::permissions(folder / "keep", perms::owner_all);
}

}  // namespace
}  // namespace velnar::node::orders
