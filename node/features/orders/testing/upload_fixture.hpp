// UploadFixture: an orders service over a real SQLite file, a real keys
// service whose backup is confirmed, a temporary staging folder and the
// scripted PlacingChain, with the runner's and operations' waits shortened.
// For the upload job, runner and operation tests; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/testing/index_db.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/orders/service.hpp"
#include "node/features/orders/testing/placing_chain.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::orders::testing {

inline UploadWaits short_waits() {
  UploadWaits w;
  w.runner_period = std::chrono::milliseconds(20);
  w.cancel_reads = 200;
  w.cancel_pause = std::chrono::milliseconds(5);
  w.quiet_reads = 3;
  w.quiet_pause = std::chrono::milliseconds(1);
  w.receipt_pause = std::chrono::milliseconds(1);
  return w;
}

class UploadFixture : public ::testing::Test, protected chain_sync::testing::IndexDb {
 protected:
  UploadFixture() {
    clock_ = std::make_shared<clock::testing::ManualClock>(1'000);
    sync_ = chain_sync::build(pool(), clock_, 0);
    wallet::WalletOptions cheap;
    cheap.scrypt = wallet::keystore::ScryptParams{1024, 8, 1};
    auto wallet = wallet::WalletService::build(pool(), root_.path(), clock_, cheap);
    keys_ = std::make_shared<keys::KeysService>(pool(), root_.path(), wallet);
    EXPECT_OK(run(keys_->create_wallet("correct horse", false)));
    EXPECT_OK(run(keys_->save_backup(keys::Backup::confirmed_record())));
    chain_ = std::make_shared<PlacingChain>();
    service_ = build(OrdersDeps{pool(), sync_, keys_, chain_, nullptr, clock_, root_.path() / "staging"}, short_waits());
  }

  // A file of `bytes` bytes in the test's folder.
  std::filesystem::path source(const std::string& name, std::size_t bytes) {
    const auto path = root_.path() / "src" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < bytes; ++i) {
      out.put(static_cast<char>('a' + i % 23));
    }
    return path;
  }

  // A pending row for `path` with k 2, price 1000 and 864 base periods.
  std::int64_t queue(const std::filesystem::path& path, const std::string& status = "waiting") {
    auto id = run(repo::insert_pending(pool(), path.string(), path.filename().string(), false,
                                       static_cast<std::int64_t>(std::filesystem::file_size(path)), 2, "1000", 864,
                                       status, 1'000));
    EXPECT_OK(id);
    return id.value_or(0);
  }

  std::optional<PendingRow> row(std::int64_t id) {
    auto r = run(repo::pending(pool(), id));
    EXPECT_OK(r);
    return r ? *r : std::nullopt;
  }

  std::vector<UploadProgressOut> drain(runtime::BroadcastReceiver<UploadProgressOut>& rx) {
    std::vector<UploadProgressOut> out;
    while (auto item = rx.try_recv()) {
      out.push_back(*item->value);
    }
    return out;
  }

  // A row prepared by a job that then failed to submit: its preparation,
  // percent 100 and staging folder are stored.
  std::int64_t prepared(const std::string& name) {
    const std::int64_t id = queue(source(name, 3000));
    chain_->submit_answers.push_back(AppError::network("wallet unreachable"));
    Job job;
    auto r = run(service_->run_upload(*row(id), job, runtime::CancelToken()));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(service_->stored_ready(*row(id)).has_value());
    return id;
  }

  db::testing::TempDir root_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<keys::KeysService> keys_;
  std::shared_ptr<PlacingChain> chain_;
  std::shared_ptr<OrdersService> service_;
};

}  // namespace velnar::node::orders::testing
