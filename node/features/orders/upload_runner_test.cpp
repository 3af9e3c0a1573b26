/*
 * Drives the service's upload queue against a scripted chain and checks the database rows,
 * progress records and staging directories it leaves behind. The runner takes queued rows in id
 * order, prepares and places each one, and hands the outcome to settle, which updates or deletes
 * the row and publishes a record. Two further passes deal with rows left by an earlier run: one
 * interrupts uploads that cannot have been sent, the other asks the chain about those that may
 * have been. Tests subscribe before the step they watch, so that drain returns the records of that
 * step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "node/features/orders/testing/upload_fixture.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::orders {
namespace {

using testing::PlacingChain;
using Placed = std::pair<std::uint64_t, std::string>;

class UploadRunnerTest : public testing::UploadFixture {
 protected:
  // Tells whether the match wake has been signalled, without waiting for one. The wake is raced
  // against a token that is already cancelled, so the race ends even when no wake is there.
  bool match_woken() {
    auto probe = [](const runtime::Notify& wake) -> Task<bool> {
      using namespace boost::asio::experimental::awaitable_operators;
      runtime::CancelToken done;
      // Cancelling before the race makes the second arm ready at once. With a live token, a
      // missing wake would hang the test instead of returning false.
      done.cancel();
      auto woken = wake.notified();
      auto over = done.cancelled();
      // The variant index follows the operand order: 0 means the wake finished first, 1 means the
      // cancelled token did. Swapping the operands would invert the answer.
      auto outcome = co_await (std::move(woken) || std::move(over));
      co_return outcome.index() == 0;
    };
    return run(probe(service_->match_wake()));
  }
};

// Runs the runner until `done` says so, then stops it.
Task<void> run_until(std::shared_ptr<OrdersService> service, runtime::CancelToken token,
                     std::function<bool()> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto runner = run_uploads(service, token);
  // Detached, so nobody awaits the runner and its result is dropped. The tests judge it by the
  // records and rows it leaves.
  boost::asio::co_spawn(ex, std::move(runner), boost::asio::detached);
  // The bound is 5000 polls of 2 ms, so at least 10 seconds. Running out is not reported, and the
  // caller has to check its condition again afterwards.
  for (int i = 0; i < 5000 && !done(); ++i) {
    co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }
  token.cancel();
}

TEST_F(UploadRunnerTest, QueuedUploadsRunOneAtATimeInIdOrder) {
  const std::int64_t first = queue(source("one.bin", 3000));
  const std::int64_t second = queue(source("two.bin", 3000));
  // The two order ids differ, so a receipt credited to the wrong upload would show up in the
  // expected order below.
  chain_->receipts[PlacingChain::hash_of(1)] = {PlaceStatus::placed(501)};
  chain_->receipts[PlacingChain::hash_of(2)] = {PlaceStatus::placed(502)};
  // Subscribed before the runner starts, so the first "preparing" record is not missed.
  auto rx = service_->subscribe_uploads();
  std::vector<UploadProgressOut> seen;
  // Called on each poll and once more after the run. Draining empties the receiver, so records
  // pile up in seen and the count is taken over all of them, not only the newest batch.
  auto placed_both = [&] {
    for (auto& r : drain(rx)) {
      seen.push_back(r);
    }
    int placed = 0;
    for (const auto& r : seen) {
      placed += r.order_id.has_value() ? 1 : 0;
    }
    return placed == 2;
  };
  run(run_until(service_, runtime::CancelToken(), placed_both));
  ASSERT_TRUE(placed_both());
  // The second starts only once the first has settled.
  std::vector<std::string> order;
  for (const auto& r : seen) {
    // Only the record at 0 percent marks a start. Later "preparing" records carry a higher percent
    // and would otherwise add extra entries.
    if (r.status == "preparing" && r.percent == 0) {
      order.push_back("prepare " + r.upload_id);
    }
    if (r.order_id) {
      order.push_back("placed " + r.upload_id + " as " + *r.order_id);
      EXPECT_EQ(r.status, std::nullopt);
      EXPECT_EQ(r.percent, 100);
    }
  }
  const std::string a = std::to_string(first);
  const std::string b = std::to_string(second);
  // If the runs overlapped, "prepare" of the second upload would come before "placed" of the first
  // and the vectors would differ.
  EXPECT_EQ(order, (std::vector<std::string>{"prepare " + a, "placed " + a + " as 501", "prepare " + b,
                                             "placed " + b + " as 502"}));
  EXPECT_TRUE(match_woken());
  EXPECT_FALSE(row(first).has_value());
  EXPECT_FALSE(row(second).has_value());
}

TEST_F(UploadRunnerTest, SettleWritesEachOutcome) {
  // The prepared flag picks how the row is made, stopped cancels the single job, and node_stopping
  // cancels the token of the whole node. The last four fields are what settle should leave behind.
  struct Case {
    std::string name;
    bool prepared;
    bool stopped;
    bool node_stopping;
    Result<Placed> outcome;
    std::optional<std::string> status;  // none: row deleted
    std::uint8_t percent;
    bool staging_kept;
  };
  // The same cancelled error ends in two ways: the row is deleted when the user stops the job, but
  // left alone when the node is stopping. A real failure keeps the row at 100 percent if its
  // preparation was finished, and at 0 if not.
  const std::vector<Case> cases = {
      {"placed", false, false, false, Placed(9, "0x1"), std::nullopt, 100, false},
      {"user cancel", true, true, false, upload::cancelled(), std::nullopt, 0, false},
      {"cancelled error", false, false, false, upload::cancelled(), std::nullopt, 0, false},
      {"node stopping", true, false, true, upload::cancelled(), std::string("placing"), 0, true},
      {"failed after its preparation", true, false, false, AppError::chain("quote failed"), std::string("failed"), 100,
       true},
      {"failed before its preparation", false, false, false, AppError::chain("no key"), std::string("failed"), 0,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "settle" + std::to_string(n++) + ".bin";
    const std::int64_t id = c.prepared ? prepared(name) : queue(source(name, 100), "preparing");
    if (!c.prepared) {
      // An unprepared row gets an empty staging directory, so the later check shows that settle
      // removed it and not that it was never there.
      std::filesystem::create_directories(service_->staging_of(id));
    }
    Job job;
    if (c.stopped) {
      job.stop();
    }
    runtime::CancelToken token;
    if (c.node_stopping) {
      token.cancel();
    }
    auto rx = service_->subscribe_uploads();
    ASSERT_OK(run(service_->settle(*row(id), job, c.outcome, token)));
    const auto after = row(id);
    const auto records = drain(rx);
    // A node shutdown publishes nothing and leaves the row "placing", so the upload can be picked
    // up again instead of being lost or shown as failed.
    if (c.node_stopping) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(after->status, "placing");
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, c.status);
    EXPECT_EQ(records[0].percent, c.percent);
    if (c.status) {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->status, *c.status);
      // The row and the record carry the same public message, so a client reading either one sees
      // the same reason.
      EXPECT_EQ(after->error, c.outcome.error().public_message());
      EXPECT_EQ(records[0].error, after->error);
    } else if (!c.outcome) {
      EXPECT_FALSE(after.has_value());
    }
    if (!c.outcome) {
      // Of the errors checked here, only a failure after preparation keeps the directory, since
      // the prepared data can still be used. A user cancel removes it even though it was prepared.
      EXPECT_EQ(std::filesystem::exists(service_->staging_of(id)), c.staging_kept);
    }
  }
}

// A transaction that was not confirmed in time may still be mined. Keeping its hash on the failed
// row lets a later look at the chain find out, where dropping it could lead to a second order.
TEST_F(UploadRunnerTest, AFailureWithAStoredHashKeepsTheHash) {
  const std::int64_t id = queue(source("h.bin", 100), "placing");
  ASSERT_OK(run(repo::set_pending_tx(pool(), id, PlacingChain::hash_of(3), 1)));
  Result<Placed> failed = AppError::chain(std::string(kNotConfirmedMessage));
  ASSERT_OK(run(service_->settle(*row(id), Job(), failed, runtime::CancelToken())));
  EXPECT_EQ(row(id)->status, "failed");
  EXPECT_EQ(row(id)->tx_hash, PlacingChain::hash_of(3));
}

// What decides is whether a transaction could have gone out, not the status alone: "placing"
// without a preparation is interrupted, while "placing" with one is left for recovery. "preparing"
// is interrupted even with a preparation stored.
TEST_F(UploadRunnerTest, StartInterruptsOnlyUploadsThatCannotHaveBeenSent) {
  struct Case {
    std::string status;
    bool with_preparation;
    bool with_hash;
    bool interrupted;
  };
  const std::vector<Case> cases = {
      {"waiting", false, false, true},          {"preparing", false, false, true},
      {"preparing", true, false, true},         {"confirm_metamask", false, false, true},
      {"placing", false, false, true},          {"placing", true, false, false},
      {"confirm_metamask", true, false, false}, {"placing", true, true, false},
      {"failed", false, false, false},          {"interrupted", false, false, false},
  };
  std::vector<std::int64_t> ids;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "start" + std::to_string(n++) + ".bin";
    const std::int64_t id = c.with_preparation ? prepared(name) : queue(source(name, 100));
    // Overwrites the status the helper gave the row, so each case starts from exactly the one in
    // its table line.
    ASSERT_OK(run(repo::set_pending_status(pool(), id, c.status, std::nullopt, 1)));
    if (c.with_hash) {
      ASSERT_OK(run(repo::set_pending_tx(pool(), id, PlacingChain::hash_of(900 + n), 1)));
    }
    ids.push_back(id);
  }
  // Capturing starts after the rows are set up, so only messages from the pass itself are counted.
  telemetry::LogCapture capture;
  ASSERT_OK(run(service_->interrupt_unfinished_uploads()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status + (cases[i].with_preparation ? " prepared" : "") + (cases[i].with_hash ? " hash" : ""));
    const auto after = row(ids[i]);
    if (cases[i].interrupted) {
      EXPECT_EQ(after->status, "interrupted");
      // Interrupting discards the preparation as a whole: manifest, percent and staging directory
      // go together, so no row points at data that is gone.
      EXPECT_EQ(after->manifest, std::nullopt);
      EXPECT_EQ(after->percent, 0);
      EXPECT_FALSE(std::filesystem::exists(service_->staging_of(ids[i])));
    } else {
      EXPECT_EQ(after->status, cases[i].status);
    }
  }
  std::size_t logged = 0;
  for (const auto& e : capture.events()) {
    logged += e.message == "file chưa đặt lệnh xong bị gián đoạn" ? 1 : 0;
  }
  // Five of the ten cases are marked interrupted, and each logs one message. Rows already "failed"
  // or "interrupted" log nothing.
  EXPECT_EQ(logged, 5u);
}

TEST_F(UploadRunnerTest, RecoveryRecordsPlacedOrdersAndNeverInterruptsAnUnsettledOne) {
  using Kind = PlaceSettlement::Kind;
  struct Case {
    std::string name;
    // Two layers of absence: an empty optional means no hash was stored, while an error inside it
    // means the hash exists but the chain could not be read.
    std::optional<Result<PlaceSettlement>> settlement;  // none: no hash stored
    bool indexed;                                      // the manifest is on chain
    std::string outcome;                               // "placed", "interrupted" or "failed"
  };
  // Only a definite answer ends an upload: placed records the order, reverted or dropped
  // interrupts it. Pending and unreachable prove neither, so both become "failed" with the hash
  // kept.
  const std::vector<Case> cases = {
      {"hash placed", PlaceSettlement{Kind::Placed, 61}, false, "placed"},
      {"hash reverted", PlaceSettlement{Kind::Reverted, 0}, false, "interrupted"},
      {"hash dropped", PlaceSettlement{Kind::Dropped, 0}, false, "interrupted"},
      {"hash still pending", PlaceSettlement{Kind::Unconfirmed, 0}, false, "failed"},
      {"chain unreachable", AppError::network("refused"), false, "failed"},
      {"no hash, broadcast before the write", std::nullopt, true, "placed"},
      {"no hash, never sent", std::nullopt, false, "interrupted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = prepared("rec" + std::to_string(n++) + ".bin");
    // The counter was already raised for the file name, so the first case uses rec0.bin with
    // hash_of(701).
    const std::string hash = PlacingChain::hash_of(700 + n);
    if (c.settlement) {
      ASSERT_OK(run(repo::set_pending_tx(pool(), id, hash, 1)));
      chain_->settlements[hash] = *c.settlement;
    }
    // Stands for a broadcast whose hash was never written: the order is found by its manifest. Its
    // id is 62, against 61 from a settlement, so the result shows which path found it.
    if (c.indexed) {
      chain_sync::NewOrder order;
      order.order_id = 62;
      order.owner = "0x" + std::string(40, 'A');
      order.k = 2;
      order.manifest = *row(id)->manifest;
      ASSERT_OK(run(sync_->record_placed(order)));
    }
    auto rx = service_->subscribe_uploads();
    ASSERT_OK(run(service_->recover_placing(runtime::CancelToken())));
    const auto after = row(id);
    const auto records = drain(rx);
    ASSERT_EQ(records.size(), 1u);
    if (c.outcome == "placed") {
      EXPECT_FALSE(after.has_value());
      EXPECT_EQ(records[0].order_id, c.indexed ? "62" : "61");
      EXPECT_TRUE(match_woken());
      auto file = run(repo::file(pool(), c.indexed ? 62 : 61));
      ASSERT_OK(file);
      ASSERT_TRUE(file->has_value());
      // A placed order still needs its prepared data, so the file entry takes over the staging
      // directory of the deleted upload row.
      EXPECT_EQ((*file)->staging_dir, service_->staging_of(id).string());
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->status, c.outcome);
      EXPECT_EQ(records[0].status, c.outcome);
      if (c.outcome == "failed") {
        EXPECT_EQ(after->error, std::string(kNotConfirmedMessage));
        EXPECT_EQ(after->tx_hash, hash);
        // The preparation must still be loadable after an unsettled recovery, otherwise the row
        // could not be taken further.
        EXPECT_TRUE(service_->stored_ready(*after).has_value());
      } else {
        EXPECT_EQ(after->tx_hash, std::nullopt);
      }
    }
    // One submission per case is expected, so the total equals n. A higher count would mean that
    // recovery sent a second transaction.
    EXPECT_TRUE(chain_->submits.size() == static_cast<std::size_t>(n));  // nothing sent by the recovery
    if (c.settlement) {
      // The recovery's bound of reads per upload, not the job's two minutes.
      ASSERT_FALSE(chain_->settle_reads.empty());
      EXPECT_EQ(chain_->settle_reads.back(), kRecoverReceiptTries);
    }
    // Done rows are out of the way of the next case.
    if (after) {
      ASSERT_OK(run(repo::delete_pending(pool(), id)));
    }
  }
}

}  // namespace
}  // namespace velnar::node::orders
