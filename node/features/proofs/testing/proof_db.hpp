// ProofDb: a migrated node.db in a temporary folder for the proof feature's
// tests, with a blocking runner and a raw statement helper for planting rows.
// Use from the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"

namespace velnar::node::proofs::testing {

// The owner address the proof tests store rows for.
inline const std::string kOwner = "0x00000000000000000000000000000000000000aa";

class ProofDb {
 public:
  ProofDb() {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / "node.db"));
    if (!pool) {
      ADD_FAILURE() << pool.error().display();
      return;
    }
    pool_.emplace(std::move(*pool));
  }
  ~ProofDb() {
    if (pool_) {
      db::testing::run_blocking(pool_->close());
    }
  }
  ProofDb(const ProofDb&) = delete;
  ProofDb& operator=(const ProofDb&) = delete;

  const db::Pool& pool() const { return *pool_; }

  template <typename T>
  T run(Task<T> task) {
    return db::testing::run_blocking(std::move(task));
  }

  // Runs one fixed statement, CHECK constraints off, so that tests can plant
  // states the schema refuses.
  void plant(std::string sql) {
    auto done = run(pool_->run([sql](db::Connection& c) -> Result<void> {
      VELNAR_TRY(c.execute("PRAGMA ignore_check_constraints = ON"));
      auto r = c.execute(sql);
      VELNAR_TRY(c.execute("PRAGMA ignore_check_constraints = OFF"));
      VELNAR_TRY(r);
      return {};
    }));
    ASSERT_TRUE(done) << done.error().display();
  }

 private:
  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
};

}  // namespace velnar::node::proofs::testing
