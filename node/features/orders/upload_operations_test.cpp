/*
 * Drives OrdersService through queueing, cancelling, retrying, removing and directly placing
 * uploads, and through cancelling unmatched orders, then compares the answers with database rows,
 * staging folders and published progress records. The chain is a PlacingChain whose balances,
 * prompts and answers are scripted through chain_ ahead of the operation under test. A progress
 * subscription has to be opened before the call whose records it checks. Tests that need a job in
 * flight use beside_runner, which puts run_uploads on the same executor as the operation; the
 * others run without the queue runner, so no job picks up their waiting rows in between.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/features/orders/dto.hpp"
#include "node/features/orders/testing/upload_fixture.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::orders {
namespace {

using testing::PlacingChain;

// The helpers share one set of terms: k 2, price 1000 and duration 864. total_for must quote the
// same terms that start_dto sends, or the balance limits in the tests would no longer sit exactly
// at the order's cost.
class UploadOperationsTest : public testing::UploadFixture {
 protected:
  StartUploadDto start_dto(const std::filesystem::path& path) {
    StartUploadDto dto;
    dto.path = path.string();
    dto.k = 2;
    dto.price = "1000";
    dto.duration = 864;
    return dto;
  }
  PlaceOrderDto place_dto(const std::filesystem::path& path) {
    PlaceOrderDto dto;
    dto.path = path.string();
    dto.duration = 864;
    dto.price.kind = PriceChoice::Kind::Manual;
    dto.price.price = "1000";
    dto.k = 2;
    return dto;
  }
  // Asks the service itself for the cost: the plan gives the shard size for k 2, and the quote
  // turns that into a total. The tests can then work one unit either side of the real limit
  // without a hard-coded amount.
  U128 total_for(const std::filesystem::path& path) {
    auto plan = run(service_->plan(path.string(), 2));
    EXPECT_OK(plan);
    auto quoted = run(service_->quote(Pricing::manual(1000), plan->shard_bytes, 864, 2));
    EXPECT_OK(quoted);
    return *core::u128_from_decimal(quoted->total_cost);
  }
};

// Runs `operation` while the runner works; the runner stops once it is done.
template <typename T>
Task<T> beside_runner(std::shared_ptr<OrdersService> service, Task<T> operation) {
  // The runner gets its token by value, so cancelling here works because copies share one
  // cancellation state.
  runtime::CancelToken token;
  auto runner = run_uploads(service, token);
  auto ex = co_await boost::asio::this_coro::executor;
  // Detached, because run_uploads loops until its token is cancelled; awaiting it here would keep
  // the operation from ever starting.
  boost::asio::co_spawn(ex, std::move(runner), boost::asio::detached);
  T out = co_await std::move(operation);
  // Ends the runner's idle wait and its loop. It must follow the operation: a job that fails under
  // a cancelled token is left unsettled by settle, so its row and staging folder would stay.
  token.cancel();
  co_return out;
}

TEST_F(UploadOperationsTest, StartUploadChecksZodiBeforeEth) {
  const auto file = source("f.bin", 2000);
  const U128 total = total_for(file);
  const U128 fee = 1000;
  // An empty error means the upload is accepted; otherwise it is the expected start of the
  // refusal.
  struct Case {
    std::string name;
    U128 tokens;
    U128 native;
    std::string error;
  };
  // The "both short" case is the one that proves the order of the checks: with tokens and native
  // coin each one unit short, the ZODI sentence must win. The exact case shows that a balance
  // equal to the need is enough.
  const std::vector<Case> cases = {
      {"exact balances", total, fee, ""},
      {"one token short", total - 1, fee, "Not enough ZODI for this order: it locks " + zodi_text(total) +
                                              " and the wallet has " + zodi_text(total - 1) + "."},
      {"both short", total - 1, fee - 1, "Not enough ZODI"},
      {"one wei short", total, fee - 1, "Not enough ETH for the network fee: about " + eth_text(fee) +
                                            " is needed and the wallet has " + eth_text(fee - 1) + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair holds the token balance first and the native balance second.
    chain_->wallet = std::pair<U128, U128>(c.tokens, c.native);
    // A new subscription per case keeps the record of an accepted upload out of the next case's
    // count.
    auto rx = service_->subscribe_uploads();
    auto out = run(service_->start_upload(start_dto(file)));
    if (c.error.empty()) {
      ASSERT_OK(out);
      EXPECT_EQ(out->status, "waiting");
      EXPECT_EQ(out->name, "f.bin");
      EXPECT_EQ(out->kind, "file");
      EXPECT_EQ(out->price, "1000");
      // With k 2 the order has 6 slots; direct placement below reports the same number as n.
      EXPECT_EQ(out->total_slots, 6);
      const auto records = drain(rx);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].status, "waiting");
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code(), ErrorCode::InsufficientFunds);
    // rfind with position 0 matches only at the start of the text, so a case may give a full
    // sentence or just its opening words.
    EXPECT_EQ(out.error().text().rfind(c.error, 0), 0u) << out.error().text();
    // A refused start must publish nothing, since no upload was queued.
    EXPECT_TRUE(drain(rx).empty());
  }

  // A folder is queued under its name and ".tar".
  source("album/a.jpg", 300);
  source("album/b.jpg", 300);
  // The largest possible balances take the wallet checks out of play for the folder.
  chain_->wallet = std::pair<U128, U128>(core::kU128Max, core::kU128Max);
  auto folder = run(service_->start_upload(start_dto(root_.path() / "src" / "album")));
  ASSERT_OK(folder);
  EXPECT_EQ(folder->name, "album.tar");
  EXPECT_EQ(folder->kind, "folder");
}

// Each row gets its status written directly and is then put through retry, remove and cancel in
// that order. The order matters: a refused call must leave the row as it was for the next one, and
// an accepted removal ends the row.
TEST_F(UploadOperationsTest, CancelRetryAndRemoveFollowTheStatus) {
  struct Case {
    std::string status;
    bool cancel_ok;
    std::string cancel_error;
    bool retry_ok;
    bool remove_ok;
  };
  const std::vector<Case> cases = {
      {"waiting", true, "", false, false},
      {"preparing", true, "", false, false},
      {"confirm_metamask", true, "", false, false},
      {"placing", false, std::string(kAlreadyPlacingMessage), false, false},
      {"failed", false, std::string(kCancelOnlyMessage), true, true},
      {"interrupted", false, std::string(kCancelOnlyMessage), true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto file = source("ops" + std::to_string(n++) + ".bin", 100);
    const std::int64_t id = queue(file, c.status);
    // The folder is made by hand so that its deletion can be observed; queueing a row here runs no
    // preparation.
    std::filesystem::create_directories(service_->staging_of(id));
    auto retried = run(service_->retry_upload(id));
    EXPECT_EQ(retried.has_value(), c.retry_ok);
    if (!c.retry_ok) {
      EXPECT_EQ(retried.error().text(), std::string(kRetryOnlyMessage));
    } else {
      EXPECT_EQ(retried->status, "waiting");
      // The accepted retry moved the row to "waiting", where removal is refused, so the case's own
      // status is put back first.
      ASSERT_OK(run(repo::set_pending_status(pool(), id, c.status, std::nullopt, 1)));
    }
    auto removed_early = run(service_->remove_upload(id));
    if (!c.remove_ok) {
      EXPECT_EQ(removed_early.error().text(), std::string(kRemoveOnlyMessage));
    }
    if (!c.remove_ok) {
      auto rx = service_->subscribe_uploads();
      auto cancelled = run(service_->cancel_upload(id));
      EXPECT_EQ(cancelled.has_value(), c.cancel_ok);
      if (c.cancel_ok) {
        EXPECT_FALSE(row(id).has_value());
        EXPECT_FALSE(std::filesystem::exists(service_->staging_of(id)));
        const auto records = drain(rx);
        ASSERT_EQ(records.size(), 1u);
        // A record with neither a status nor an order id tells subscribers that the upload is gone
        // without an order.
        EXPECT_EQ(records[0].status, std::nullopt);
        EXPECT_EQ(records[0].order_id, std::nullopt);
      } else {
        EXPECT_EQ(cancelled.error().text(), c.cancel_error);
        EXPECT_TRUE(row(id).has_value());
      }
    } else {
      ASSERT_OK(removed_early);
      EXPECT_FALSE(row(id).has_value());
      EXPECT_FALSE(std::filesystem::exists(service_->staging_of(id)));
      // The row no longer exists, so cancelling answers NotFound instead of a message about its
      // status.
      auto again = run(service_->cancel_upload(id));
      EXPECT_ERR(again, AppError::Kind::NotFound);
    }
  }
}

// Retry keeps a stored preparation only while stored_ready still accepts it. The kept upload
// returns to the queue at 100 percent; the other loses its manifest and starts again from 0.
TEST_F(UploadOperationsTest, RetryKeepsAUsablePreparationAndClearsAnUnusableOne) {
  const std::int64_t kept = prepared("keep.bin");
  ASSERT_OK(run(repo::set_pending_status(pool(), kept, "failed", std::string("x"), 1)));
  auto rx = service_->subscribe_uploads();
  auto out = run(service_->retry_upload(kept));
  ASSERT_OK(out);
  EXPECT_EQ(out->percent, 100);
  EXPECT_TRUE(service_->stored_ready(*row(kept)).has_value());
  EXPECT_EQ(drain(rx).back().percent, 100);

  const std::int64_t cleared = prepared("clear.bin");
  // One missing shard file is enough to make the whole stored preparation unusable, although the
  // row still has its manifest.
  std::filesystem::remove(service_->staging_of(cleared) / upload::shard_file_name(1));
  ASSERT_OK(run(repo::set_pending_status(pool(), cleared, "interrupted", std::nullopt, 1)));
  auto again = run(service_->retry_upload(cleared));
  ASSERT_OK(again);
  EXPECT_EQ(again->percent, 0);
  EXPECT_EQ(row(cleared)->manifest, std::nullopt);
}

TEST_F(UploadOperationsTest, RemoveSettlesAStoredHashFirst) {
  using Kind = PlaceSettlement::Kind;
  // Pairs the chain's verdict on the stored hash with the caller's confirmation. A hash that may
  // belong to a paid order blocks removal, while a reverted or dropped one does not.
  struct Case {
    std::string name;
    Result<PlaceSettlement> settlement;
    bool confirm_unseen;
    std::optional<ErrorCode> refused;  // none: removed, or awaiting the confirmation
    bool asks = false;                 // answers the hash and keeps the row
  };
  const std::vector<Case> cases = {
      {"reverted", PlaceSettlement{Kind::Reverted, 0}, false, std::nullopt},
      {"dropped", PlaceSettlement{Kind::Dropped, 0}, false, std::nullopt},
      {"placed", PlaceSettlement{Kind::Placed, 3}, false, ErrorCode::Conflict},
      {"pending", PlaceSettlement{Kind::Unconfirmed, 0}, false, ErrorCode::Conflict},
      {"unseen", PlaceSettlement{Kind::Unseen, 0}, false, std::nullopt, true},
      {"unseen, confirmed", PlaceSettlement{Kind::Unseen, 0}, true, std::nullopt},
      // The confirmation covers only a hash never seen.
      {"pending, confirmed", PlaceSettlement{Kind::Unconfirmed, 0}, true, ErrorCode::Conflict},
      {"placed, confirmed", PlaceSettlement{Kind::Placed, 3}, true, ErrorCode::Conflict},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = queue(source("rm" + std::to_string(n++) + ".bin", 100), "failed");
    // n has already been raised on the line above, so the first case uses hash_of(301). Each case
    // needs its own hash because settlements are looked up by it.
    const std::string hash = PlacingChain::hash_of(300 + n);
    ASSERT_OK(run(repo::set_pending_tx(pool(), id, hash, 1)));
    chain_->settlements[hash] = c.settlement;
    auto out = run(service_->remove_upload(id, c.confirm_unseen));
    // The row survives both a refusal and an unanswered request for confirmation.
    const bool kept = c.refused || c.asks;
    EXPECT_EQ(row(id).has_value(), kept);
    if (c.refused) {
      EXPECT_ERR(out, *c.refused);
      EXPECT_EQ(out.error().text(), std::string(kAlreadyPlacingMessage));
    } else {
      ASSERT_OK(out);
      // Success has two meanings: a returned hash asks the caller to confirm and nothing was
      // removed, while an empty value means the row is gone.
      EXPECT_EQ(*out, c.asks ? std::optional<std::string>(hash) : std::nullopt);
    }
    if (kept) {
      // The hash must survive, as it is what a later attempt needs to settle the transaction.
      EXPECT_EQ(row(id)->tx_hash, hash);
    }
  }
}

TEST_F(UploadOperationsTest, CancellingARunningJobWaitsForItsOutcome) {
  // Held in the browser wallet's allowance prompt: the cancel stops it and
  // the runner removes it.
  chain_->confirm = true;
  chain_->hold_allowance = true;
  const std::int64_t id = queue(source("run.bin", 2000));
  // The lambda takes its pointers as parameters because a coroutine copies those into its frame;
  // captures would live in the closure object and could be gone when it resumes.
  auto cancel_when_held = [](std::shared_ptr<OrdersService> s, std::shared_ptr<PlacingChain> chain,
                             std::int64_t upload) -> Task<Result<void>> {
    // A recorded allowance shows that the runner has reached the prompt. Each sleep gives the
    // executor back so that the runner can get there.
    while (chain->allowances.empty()) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    auto out = co_await s->cancel_upload(upload);
    co_return out;
  };
  auto out = run(beside_runner(service_, cancel_when_held(service_, chain_, id)));
  ASSERT_OK(out);
  // Checked straight after the cancel returns, so cancel_upload has to wait until settle has
  // deleted the folder and the row.
  EXPECT_FALSE(row(id).has_value());
  EXPECT_FALSE(std::filesystem::exists(service_->staging_of(id)));
  EXPECT_TRUE(chain_->submits.empty());
}

// The browser wallet's prompt is open when the user cancels: the job waits
// for the wallet's own answer.
TEST_F(UploadOperationsTest, CancelDuringTheWalletPromptFollowsTheWalletsAnswer) {
  chain_->confirm = true;
  chain_->hold_submit = true;
  struct Case {
    std::string name;
    Result<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"refused", AppError::rule(ErrorCode::Unauthorized, "User rejected the request.")},
      {"sent anyway", PlacingChain::hash_of(444)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = queue(source("mm" + std::to_string(n++) + ".bin", 1500));
    chain_->submit_answers = {c.answer};
    chain_->receipts[PlacingChain::hash_of(444)] = {PlaceStatus::placed(44)};
    // The chain object serves both cases, so the second prompt is recognised by the counter moving
    // past this value, not by it being above zero.
    const int started = chain_->submits_started;
    auto cancel_in_prompt = [](std::shared_ptr<OrdersService> s, std::shared_ptr<PlacingChain> chain,
                               std::int64_t upload, int before) -> Task<Result<void>> {
      while (chain->submits_started == before) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      // The wallet's answer has to come from a separate coroutine, because cancel_upload does not
      // return until that answer is in. The 30 ms delay lets the cancel arrive while the prompt is
      // still open.
      auto release = [](std::shared_ptr<PlacingChain> ch) -> Task<void> {
        co_await runtime::sleep_for(std::chrono::milliseconds(30));
        ch->release_submit();
      };
      auto ex = co_await boost::asio::this_coro::executor;
      auto later = release(chain);
      boost::asio::co_spawn(ex, std::move(later), boost::asio::detached);
      auto out = co_await s->cancel_upload(upload);
      co_return out;
    };
    auto out = run(beside_runner(service_, cancel_in_prompt(service_, chain_, id, started)));
    // A hash means the wallet sent the transaction, so the cancel is refused and the upload ends
    // as stored file 44, with its pending row gone.
    if (c.answer) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().text(), std::string(kAlreadyPlacingMessage));
      EXPECT_FALSE(row(id).has_value());
      auto file = run(repo::file(pool(), 44));
      ASSERT_OK(file);
      EXPECT_TRUE(file->has_value());
    } else {
      // The wallet's refusal counts as a successful cancel: the row is deleted rather than kept as
      // "failed".
      ASSERT_OK(out);
      EXPECT_FALSE(row(id).has_value());
      EXPECT_FALSE(std::filesystem::exists(service_->staging_of(id)));
    }
  }
}

TEST_F(UploadOperationsTest, DirectPlacementSucceedsFailsOrIsCancelled) {
  const auto file = source("direct.bin", 2500);
  // The first submit answers hash_of(1), and this receipt turns it into order 81.
  chain_->receipts[PlacingChain::hash_of(1)] = {PlaceStatus::placed(81)};
  auto rx = service_->subscribe_uploads();
  auto placed = run(service_->place_order(place_dto(file)));
  ASSERT_OK(placed);
  EXPECT_EQ(placed->order_id, 81u);
  EXPECT_EQ(placed->tx_hash, PlacingChain::hash_of(1));
  EXPECT_EQ(placed->n, 6u);
  const auto records = drain(rx);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().order_id, "81");
  EXPECT_EQ(records.back().percent, 100);
  auto listed = run(service_->list_pending_uploads(std::nullopt));
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());

  // A refused placement leaves no row and no staging folder.
  chain_->submit_answers = {AppError::chain("execution reverted")};
  auto failed = run(service_->place_order(place_dto(file)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "execution reverted");
  auto after = run(service_->list_pending_uploads(std::nullopt));
  ASSERT_OK(after);
  EXPECT_TRUE(after->empty());
  // Direct placements also take a pending row: the successful one had id 1, this one has 2 and the
  // cancelled one below gets 3. The record has no status and no order id, so subscribers drop the
  // upload.
  EXPECT_EQ(drain(rx).back(), (UploadProgressOut{"2", std::nullopt, 0, std::nullopt, std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(service_->staging_of(2)));

  // Cancelled by the user while the browser wallet asks for the allowance.
  chain_->confirm = true;
  chain_->hold_allowance = true;
  auto place_and_cancel = [](std::shared_ptr<OrdersService> s, std::shared_ptr<PlacingChain> chain,
                             PlaceOrderDto dto) -> Task<std::pair<Result<PlaceOrderOut>, Result<void>>> {
    auto canceller = [](std::shared_ptr<OrdersService> s2, std::shared_ptr<PlacingChain> c,
                        std::shared_ptr<Result<void>> out) -> Task<void> {
      // Earlier placements in this test may have left allowances behind, so the wait is for a new
      // entry rather than for a non-empty list.
      const std::size_t before = c->allowances.size();
      while (c->allowances.size() == before) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      *out = co_await s2->cancel_upload(3);
    };
    // Shared, so the detached canceller can still write to it safely in time, and filled with a
    // marker error that tells "no answer yet" from a real failure.
    auto result = std::make_shared<Result<void>>(AppError::chain("not run"));
    auto ex = co_await boost::asio::this_coro::executor;
    auto cancelling = canceller(s, chain, result);
    boost::asio::co_spawn(ex, std::move(cancelling), boost::asio::detached);
    auto placed_out = co_await s->place_order(std::move(dto));
    // place_order may return before the canceller has stored its result, so this polls up to 1000
    // times, 1 ms apart, instead of waiting forever.
    for (int i = 0; i < 1000 && !*result && result->error().text() == "not run"; ++i) {
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_return std::make_pair(std::move(placed_out), *result);
  };
  auto both = run(place_and_cancel(service_, chain_, place_dto(file)));
  ASSERT_FALSE(both.first.has_value());
  // The placement itself must end with the cancellation error, while the cancel call reports
  // success.
  EXPECT_TRUE(upload::is_cancelled(both.first.error()));
  EXPECT_OK(both.second);
  EXPECT_FALSE(row(3).has_value());
  EXPECT_FALSE(std::filesystem::exists(service_->staging_of(3)));
}

TEST_F(UploadOperationsTest, CancelUnmatchedChecksTheOwnerInAnyLetterCase) {
  chain_sync::NewOrder order;
  order.order_id = 12;
  // Stored in upper case and matched later against a lower-case wallet address, so a plain string
  // comparison would refuse the real owner.
  order.owner = "0x" + std::string(40, 'A');
  order.k = 1;
  order.roots = {core::Bytes32{}, core::Bytes32{}, core::Bytes32{}};
  order.leaf_counts = {1, 1, 1};
  ASSERT_OK(run(sync_->record_placed(order)));
  // The folder number 99 differs from order id 12 on purpose: the clean-up has to follow the path
  // stored with the file, not one built from the order id.
  const auto staging = service_->staging_of(99);
  std::filesystem::create_directories(staging);
  ASSERT_OK(run(repo::insert_file(pool(), 12, "a", 1, staging.string(), 1)));

  chain_->address = "0x" + std::string(40, 'b');
  EXPECT_EQ(run(service_->cancel_unmatched(12)).error().code(), ErrorCode::Unauthorized);
  // The owner check must come before anything is sent to the chain.
  EXPECT_TRUE(chain_->cancels.empty());
  EXPECT_ERR(run(service_->cancel_unmatched(13)), AppError::Kind::NotFound);

  chain_->address = "0x" + std::string(40, 'a');
  const std::uint64_t version = sync_->version();
  auto tx = run(service_->cancel_unmatched(12));
  ASSERT_OK(tx);
  EXPECT_EQ(*tx, "0x" + std::string(64, 'c'));
  EXPECT_GT(sync_->version(), version);
  auto slots = run(sync_->slots(12));
  ASSERT_OK(slots);
  for (const auto& s : *slots) {
    EXPECT_EQ(s.status, 3);
  }
  EXPECT_FALSE(std::filesystem::exists(staging));
  // The file's row stays after the cancel; just its staging path is cleared.
  EXPECT_EQ(run(repo::file(pool(), 12)).value()->staging_dir, std::nullopt);

  // A failed index write still answers the hash.
  order.order_id = 14;
  ASSERT_OK(run(sync_->record_placed(order)));
  // Makes any update of chain_slots fail while inserts still work, so the order can be recorded
  // but its cancellation cannot be written.
  exec("CREATE TRIGGER no_slots BEFORE UPDATE ON chain_slots BEGIN SELECT RAISE(ABORT, 'locked'); END");
  telemetry::LogCapture capture;
  auto again = run(service_->cancel_unmatched(14));
  ASSERT_OK(again);
  bool warned = false;
  for (const auto& e : capture.events()) {
    warned = warned || (e.level == telemetry::Level::Warn && e.message == "không ghi được việc huỷ vào chỉ mục");
  }
  EXPECT_TRUE(warned);

  // So does a failed clean-up of the local record once the cancel is sent.
  order.order_id = 15;
  ASSERT_OK(run(sync_->record_placed(order)));
  const auto staging15 = service_->staging_of(98);
  std::filesystem::create_directories(staging15);
  ASSERT_OK(run(repo::insert_file(pool(), 15, "b", 1, staging15.string(), 1)));
  // The chain_slots trigger is still in place, so this cancel meets both failures and must still
  // answer the hash.
  exec("CREATE TRIGGER no_clear BEFORE UPDATE ON local_files BEGIN SELECT RAISE(ABORT, 'locked'); END");
  // Drops the warnings logged for order 14, so the search below sees just this call's events.
  capture.clear();
  const std::size_t sent = chain_->cancels.size();
  auto cleaned = run(service_->cancel_unmatched(15));
  ASSERT_OK(cleaned);
  EXPECT_EQ(*cleaned, "0x" + std::string(64, 'c'));
  // Exactly one more cancel: a failed local clean-up must not make the service send the
  // transaction again.
  EXPECT_EQ(chain_->cancels.size(), sent + 1);
  bool cleanup_warned = false;
  for (const auto& e : capture.events()) {
    cleanup_warned = cleanup_warned || (e.level == telemetry::Level::Warn &&
                                        e.message == "không dọn được file tạm của lệnh đã huỷ" && e.field("order_id") == "15");
  }
  EXPECT_TRUE(cleanup_warned);
}

}  // namespace
}  // namespace velnar::node::orders
