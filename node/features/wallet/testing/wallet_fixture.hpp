// A wallet service over a real node.db in a temporary folder, with a manual
// clock and cheap scrypt, for the wallet's and the key service's tests. Used
// from the test's own thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"

namespace velnar::node::wallet::testing {

inline constexpr const char* kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline constexpr const char* kAbandonAddress = "0x9858effd232b4033e47d90003d41ec34ecaeda94";
inline constexpr const char* kAnvil = "test test test test test test test test test test test junk";
inline constexpr const char* kAnvilAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
inline constexpr const char* kAnvilKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 0777;
}

class WalletFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_.emplace(db::testing::run_blocking(db::connect(dir_.path() / "node.db")).value());
    wallet_ = make_wallet();
  }
  void TearDown() override {
    wallet_.reset();
    if (pool_) {
      db::testing::run_blocking(pool_->close());
    }
  }

  // A fresh service over the same database and folder: the node after a restart.
  std::shared_ptr<WalletService> make_wallet() {
    return WalletService::build(*pool_, dir_.path(), clock_, WalletOptions{keystore::ScryptParams{1024, 8, 1}});
  }

  template <typename T>
  T run(Task<T> task) {
    return db::testing::run_blocking(std::move(task));
  }

  db::testing::TempDir dir_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(1'700'000'000);
  std::optional<db::Pool> pool_;
  std::shared_ptr<WalletService> wallet_;
};

}  // namespace velnar::node::wallet::testing
