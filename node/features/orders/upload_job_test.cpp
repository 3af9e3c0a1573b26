/*
 * Runs single uploads through the orders service against a scripted chain and checks what is left
 * in the database, the staging folder and the progress stream. A test queues or prepares a pending
 * row, loads the chain with the answers it should give, calls run_upload on that row, and then
 * compares the result with the recorded submits. The scripted chain is shared by the steps of one
 * test, so its submit count carries over and decides which transaction hash comes next. Answers
 * for a hash must therefore be set before the upload that will use it starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/features/orders/testing/upload_fixture.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::orders {
namespace {

using testing::PlacingChain;

class UploadJobTest : public testing::UploadFixture {
 protected:
  // Folds runs of equal statuses into one entry, because the number of progress records depends on
  // timing while the order of phases does not. For example preparing, preparing, placing gives
  // preparing, placing. A record without a status shows up as "null", so an unexpected removal
  // notice would break the comparison.
  std::vector<std::string> statuses(const std::vector<UploadProgressOut>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      const std::string s = r.status.value_or("null");
      if (out.empty() || out.back() != s) {
        out.push_back(s);
      }
    }
    return out;
  }
};

TEST_F(UploadJobTest, PreparesPlacesAndRecordsWithEachSender) {
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "browser wallet" : "node wallet");
    chain_->confirm = confirm;
    const std::int64_t id = queue(source(confirm ? "b.bin" : "a.bin", 5000));
    // The chain numbers its hashes by submission, starting at 1, so the hash is known before the
    // run: with no submits yet it is hash_of(1), and the second pass of the loop gets hash_of(2).
    const std::string hash = PlacingChain::hash_of(static_cast<int>(chain_->submits.size()) + 1);
    const std::uint64_t order_id = confirm ? 72 : 71;
    // The first receipt is still pending, so the upload has to ask again before it learns the
    // order id.
    chain_->receipts[hash] = {PlaceStatus::pending(), PlaceStatus::placed(order_id)};
    // Subscribed before the run starts, so the first "preparing" record is not missed.
    auto rx = service_->subscribe_uploads();
    Job job;
    auto placed = run(service_->run_upload(*row(id), job, runtime::CancelToken()));
    ASSERT_OK(placed);
    EXPECT_EQ(*placed, std::make_pair(order_id, hash));
    EXPECT_TRUE(job.placed());
    // Success deletes the pending row; from here on the order is found through the index and the
    // file table.
    EXPECT_FALSE(row(id).has_value());

    // The statuses in order; progress stays below 100 until the preparation is stored.
    const auto records = drain(rx);
    const std::vector<std::string> want = confirm ? std::vector<std::string>{"preparing", "confirm_metamask", "placing"}
                                                  : std::vector<std::string>{"preparing", "placing"};
    EXPECT_EQ(statuses(records), want);
    for (const auto& r : records) {
      if (r.status == "preparing") {
        EXPECT_LT(r.percent, 100);
      }
    }

    // The order carries the prepared roots; the shards stay for matching.
    const PlaceOrderCall& call = chain_->submits.back();
    auto order = run(sync_->order(order_id));
    ASSERT_OK(order);
    ASSERT_TRUE(order->has_value());
    EXPECT_EQ((*order)->manifest, call.manifest);
    // Six shards with k 2, so the last shard file checked below has the zero-based number 5.
    EXPECT_EQ(call.roots.size(), 6u);
    EXPECT_EQ(call.k, 2u);
    auto file = run(repo::file(pool(), static_cast<std::int64_t>(order_id)));
    ASSERT_OK(file);
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ((*file)->staging_dir, service_->staging_of(id).string());
    EXPECT_TRUE(std::filesystem::exists(service_->staging_of(id) / upload::shard_file_name(5)));
    // The allowance asked for is the quote's total cost.
    auto quoted = run(service_->quote(Pricing::manual(1000), call.shard_bytes, 864, 2));
    ASSERT_OK(quoted);
    EXPECT_EQ(core::u128_to_decimal(chain_->allowances.back()), quoted->total_cost);
  }
}

TEST_F(UploadJobTest, DamagedRowsFailBeforeAnyWrite) {
  struct Case {
    std::string price;
    std::int64_t duration;
    std::int64_t k;
    std::string error;
  };
  // 1LL << 32 is 4294967296, one more than 32 bits can hold; a plain narrowing cast would turn it
  // into 0, so the range has to be checked before the conversion.
  const std::vector<Case> cases = {
      {"", 864, 2, "Invalid price."},      {"-5", 864, 2, "Invalid price."},
      {"+", 864, 2, "Invalid price."},     {"12a", 864, 2, "Invalid price."},
      {"1000", -1, 2, "Invalid duration."}, {"1000", 864, 1LL << 32, "Invalid k."},
      {"1000", 864, -1, "Invalid k."},
  };
  const std::int64_t id = queue(source("x.bin", 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price + " " + std::to_string(c.duration) + " " + std::to_string(c.k));
    // The damage is done to a copy in memory. The stored row stays intact, and its status still
    // being "waiting" afterwards shows that the values were checked before the first status write.
    PendingRow r = *row(id);
    r.price = c.price;
    r.duration = c.duration;
    r.k = c.k;
    auto out = run(service_->run_upload(r, Job(), runtime::CancelToken()));
    EXPECT_ERR(out, AppError::Kind::Invalid);
    EXPECT_EQ(out.error().text(), c.error);
    EXPECT_EQ(row(id)->status, "waiting");
  }
  // A leading plus is a price.
  PendingRow plus = *row(id);
  plus.price = "+1000";
  // None of the damaged rows reached a submit, so the next hash is still the first one.
  chain_->receipts[PlacingChain::hash_of(1)] = {PlaceStatus::placed(5)};
  EXPECT_OK(run(service_->run_upload(plus, Job(), runtime::CancelToken())));
}

// A stored hash is settled before anything is sent again; only a reverted
// or dropped transaction is placed anew.
TEST_F(UploadJobTest, StoredHashIsSettledBeforeAnotherPlacement) {
  using Kind = PlaceSettlement::Kind;
  struct Case {
    std::string name;
    // A Result, so that a case can hold either a settlement or the error of a chain that could not
    // be read; the checks below branch on which of the two it is.
    Result<PlaceSettlement> settlement;
    bool break_shard;
    int new_submits;
    bool placed;
    bool hash_kept;
  };
  const std::vector<Case> cases = {
      {"placed", PlaceSettlement{Kind::Placed, 40}, false, 0, true, false},
      {"placed without usable preparation", PlaceSettlement{Kind::Placed, 41}, true, 0, true, false},
      {"reverted", PlaceSettlement{Kind::Reverted, 0}, false, 1, true, false},
      {"dropped", PlaceSettlement{Kind::Dropped, 0}, false, 1, true, false},
      {"pending after the wait", PlaceSettlement{Kind::Unconfirmed, 0}, false, 0, false, true},
      {"unreadable", AppError::network("connection refused"), false, 0, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = prepared("s" + std::to_string(n++) + ".bin");
    // n was already raised by the line above, so it runs from 1 to 6 here. The 63 letters and one
    // digit make the 64 hex digits of a transaction hash; a tenth case would make it one digit too
    // long.
    const std::string stored = "0x" + std::string(63, 'e') + std::to_string(n);
    ASSERT_OK(run(repo::set_pending_tx(pool(), id, stored, 1)));
    ASSERT_OK(run(repo::set_pending_status(pool(), id, "waiting", std::nullopt, 1)));
    if (c.break_shard) {
      // Cutting the first shard to 10 bytes makes the stored preparation unusable while the row
      // keeps its hash, so the order has to be recorded from the row alone.
      std::filesystem::resize_file(service_->staging_of(id) / upload::shard_file_name(0), 10);
    }
    chain_->settlements[stored] = c.settlement;
    const std::size_t before = chain_->submits.size();
    const std::string fresh = PlacingChain::hash_of(static_cast<int>(before) + 1);
    // Fresh placements get ids from 91 up, apart from the 40 and 41 of the settled cases, so the
    // order id tells which transaction the result came from.
    chain_->receipts[fresh] = {PlaceStatus::placed(90 + n)};
    telemetry::LogCapture capture;

    auto out = run(service_->run_upload(*row(id), Job(), runtime::CancelToken()));
    EXPECT_EQ(static_cast<int>(chain_->submits.size() - before), c.new_submits);
    if (!c.placed) {
      ASSERT_FALSE(out.has_value());
      // A settlement that stays unconfirmed ends with the fixed sentence, while a failure to read
      // the chain is handed on with its own kind.
      if (c.settlement) {
        EXPECT_EQ(out.error().text(), std::string(kNotConfirmedMessage));
      } else {
        EXPECT_ERR(out, AppError::Kind::Network);
      }
      // The hash has to outlive the failure: without it a later run could not settle the first
      // transaction and might pay for a second order.
      EXPECT_EQ(row(id)->tx_hash, stored);
      continue;
    }
    ASSERT_OK(out);
    EXPECT_FALSE(row(id).has_value());
    // For "reverted" n is 3, so order 93 with the fresh hash is expected; for "placed" it is order
    // 40 with the stored hash.
    const std::uint64_t order_id = c.new_submits ? 90 + n : c.settlement->order_id;
    EXPECT_EQ(out->first, order_id);
    EXPECT_EQ(out->second, c.new_submits ? fresh : stored);
    auto file = run(repo::file(pool(), static_cast<std::int64_t>(order_id)));
    ASSERT_OK(file);
    ASSERT_TRUE(file->has_value());
    auto order = run(sync_->order(order_id));
    ASSERT_OK(order);
    EXPECT_TRUE(order->has_value());
    if (c.break_shard) {
      // Recorded from the row so its slots can be cancelled; no shards to send.
      EXPECT_EQ((*file)->staging_dir, std::nullopt);
      bool warned = false;
      // The lost preparation must leave a warning that names this upload; other log events of the
      // run are ignored.
      for (const auto& e : capture.events()) {
        warned = warned || (e.level == telemetry::Level::Warn && e.field("upload") == std::to_string(id));
      }
      EXPECT_TRUE(warned);
    } else {
      EXPECT_EQ((*file)->staging_dir, service_->staging_of(id).string());
    }
  }
}

TEST_F(UploadJobTest, PlacementBroadcastBeforeItsHashIsFoundByItsManifest) {
  const std::int64_t id = prepared("lost.bin");
  PendingRow r = *row(id);
  // The earlier attempt's broadcast made it on chain; the hash write did not.
  chain_sync::NewOrder order;
  order.order_id = 77;
  order.owner = "0x" + std::string(40, 'a');
  order.price = 1000;
  order.duration = 864;
  order.step = 1;
  order.checks = 864;
  order.k = 2;
  order.shard_bytes = 64;
  // The manifest is what ties this order to the row, which carries no transaction hash for it. The
  // order is put into the index by hand, as if the chain had been read.
  order.manifest = *r.manifest;
  ASSERT_OK(run(sync_->record_placed(order)));
  // The wallet still has a transaction in the pool at first.
  chain_->quiet = {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)};
  auto out = run(service_->run_upload(r, Job(), runtime::CancelToken()));
  ASSERT_OK(out);
  // The id 77 exists only in the index, so getting it back proves the order was looked up and not
  // placed.
  EXPECT_EQ(out->first, 77u);
  EXPECT_EQ(chain_->submits.size(), 1u);  // only the first attempt's
  EXPECT_FALSE(row(id).has_value());

  // A pool that never empties places nothing and keeps the preparation.
  const std::int64_t other = prepared("busy.bin");
  chain_->quiet = {std::optional<std::uint64_t>()};
  auto busy = run(service_->run_upload(*row(other), Job(), runtime::CancelToken()));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text(), std::string(kNotConfirmedMessage));
  // One submit comes from each of the two prepared() calls; neither run_upload call in this test
  // added another.
  EXPECT_EQ(chain_->submits.size(), 2u);
  // The preparation is still usable, so a later run can go straight to placing.
  EXPECT_TRUE(service_->stored_ready(*row(other)).has_value());
}

TEST_F(UploadJobTest, StoredPreparationIsPlacedWithoutPreparingAgain) {
  const std::int64_t id = prepared("again.bin");
  const auto shard = service_->staging_of(id) / upload::shard_file_name(0);
  const auto written = std::filesystem::last_write_time(shard);
  ASSERT_OK(run(repo::set_pending_status(pool(), id, "waiting", std::nullopt, 1)));
  // prepared() already used the first submission, so this placement gets the second hash.
  chain_->receipts[PlacingChain::hash_of(2)] = {PlaceStatus::placed(8)};
  auto rx = service_->subscribe_uploads();
  auto out = run(service_->run_upload(*row(id), Job(), runtime::CancelToken()));
  ASSERT_OK(out);
  EXPECT_EQ(statuses(drain(rx)), std::vector<std::string>{"placing"});
  // The unchanged write time shows that the shard was reused; comparing contents could not tell,
  // since preparing again might write the same bytes.
  EXPECT_EQ(std::filesystem::last_write_time(shard), written);
}

TEST_F(UploadJobTest, EndsWithTheSentencesOfTheCall) {
  struct Case {
    std::string name;
    bool confirm;
    Result<void> allowance;
    // Left empty, the chain gives its usual answer; a value replaces the answer to the next
    // submit.
    std::optional<Result<std::string>> submit;
    std::vector<Result<PlaceStatus>> receipts;
    std::string error;
    bool hash_stored;
  };
  // The same refusal serves both kinds of wallet, so the different sentences expected below come
  // from the confirm flag alone.
  const AppError refused = AppError::rule(ErrorCode::Unauthorized, "User rejected the request.");
  const std::vector<Case> cases = {
      {"browser wallet refuses the allowance", true, refused, std::nullopt, {}, "Rejected in MetaMask.", false},
      {"browser wallet refuses the order", true, Result<void>(), Result<std::string>(refused), {},
       "Rejected in MetaMask.", false},
      {"node wallet keeps its sentence", false, refused, std::nullopt, {}, "User rejected the request.", false},
      {"reverted", false, Result<void>(), std::nullopt, {PlaceStatus::reverted()}, "reverted", true},
      {"a receipt never shows the order", false, Result<void>(), std::nullopt,
       {AppError::chain("The order transaction has no OrderPlaced event.")}, std::string(kNotConfirmedMessage), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = queue(source("e" + std::to_string(n++) + ".bin", 700));
    chain_->confirm = c.confirm;
    chain_->allowance = c.allowance;
    // The chain is shared by the cases, so an answer left over from an earlier one would be given
    // to the wrong submit.
    chain_->submit_answers.clear();
    if (c.submit) {
      chain_->submit_answers.push_back(*c.submit);
    }
    const std::string next = PlacingChain::hash_of(static_cast<int>(chain_->submits.size()) + 1);
    chain_->receipts[next] = c.receipts;
    auto out = run(service_->run_upload(*row(id), Job(), runtime::CancelToken()));
    ASSERT_FALSE(out.has_value());
    // "reverted" is a marker and not the expected text: for that case the message must contain the
    // transaction hash, so the user can look it up.
    EXPECT_NE(out.error().text().find(c.error == "reverted" ? next : c.error), std::string::npos)
        << out.error().text();
    // A refusal leaves no hash, as nothing was sent. Once a submit has returned one it is kept,
    // even when the placement then fails.
    EXPECT_EQ(row(id)->tx_hash.has_value(), c.hash_stored);
  }
}

TEST_F(UploadJobTest, CancelBeforeTheHashEndsCancelledAfterThePreparationStopped) {
  const std::int64_t id = queue(source("c.bin", 4000));
  Job job;
  // Stopped before the run begins, so the upload meets the cancel at its first check and no submit
  // may follow.
  job.stop();
  auto out = run(service_->run_upload(*row(id), job, runtime::CancelToken()));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(upload::is_cancelled(out.error()));
  EXPECT_TRUE(chain_->submits.empty());

  // A node stop during the allowance ends it the same way.
  const std::int64_t other = queue(source("d.bin", 700));
  // The allowance call now waits until it is released, which gives the test a fixed moment to
  // cancel in.
  chain_->hold_allowance = true;
  runtime::CancelToken stop;
  // Both lambdas take what they need as parameters instead of captures: a coroutine keeps its
  // parameters in its own frame, while captures would stay in the lambda object, which may be gone
  // when the coroutine resumes.
  auto body = [](std::shared_ptr<OrdersService> s, PendingRow r, runtime::CancelToken t,
                 std::shared_ptr<PlacingChain> chain) -> Task<Result<std::pair<std::uint64_t, std::string>>> {
    auto job_task = s->run_upload(std::move(r), Job(), t);
    auto stopper = [](runtime::CancelToken t2, std::shared_ptr<PlacingChain> c) -> Task<void> {
      // Waits until the allowance has been asked for, then cancels before releasing it. In the
      // other order the upload could pass its check and submit before the cancel arrived.
      while (c->allowances.empty()) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      t2.cancel();
      c->release_allowance();
    };
    auto stopping = stopper(t, chain);
    auto ex = co_await boost::asio::this_coro::executor;
    // Started on the same executor before the job is awaited; the job cannot finish until the
    // allowance is released, so the stopper has to run beside it.
    boost::asio::co_spawn(ex, std::move(stopping), boost::asio::detached);
    co_return co_await std::move(job_task);
  };
  auto stopped = run(body(service_, *row(other), stop, chain_));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(upload::is_cancelled(stopped.error()));
  EXPECT_TRUE(chain_->submits.empty());
}

TEST_F(UploadJobTest, FailedProgressWriteStopsThePreparationFirst) {
  const std::int64_t id = queue(source("big.bin", 6 << 20));
  // The trigger fires for 1 to 99 percent, so the writes of 0 and 100 still succeed and the
  // failure falls in the middle of the preparation. The file of 6 MiB is there to give such a
  // write a chance to happen.
  exec("CREATE TRIGGER no_progress BEFORE UPDATE OF percent ON pending_uploads "
       "WHEN NEW.percent > 0 AND NEW.percent < 100 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Job job;
  auto out = run(service_->run_upload(*row(id), job, runtime::CancelToken()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), AppError::Kind::Db);
  // The test never stops the job itself, so the request must come from the upload reacting to the
  // failed write.
  EXPECT_TRUE(job.control().cancel_requested());
  // The preparation has returned: nothing is written into the folder any more.
  const auto dir = service_->staging_of(id);
  // Adds up the file sizes twice, 100 ms apart; a worker still writing shards in the background
  // would make the second sum larger.
  std::uintmax_t before = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    before += e.is_regular_file() ? e.file_size() : 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uintmax_t after = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    after += e.is_regular_file() ? e.file_size() : 0;
  }
  EXPECT_EQ(before, after);
  EXPECT_TRUE(chain_->submits.empty());
}

}  // namespace
}  // namespace velnar::node::orders
