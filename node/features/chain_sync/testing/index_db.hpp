// IndexDb: a migrated node.db in a temporary folder for the chain index's
// tests, with a blocking runner and a raw query helper. Use from the test's
// thread only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"

namespace velnar::node::chain_sync::testing {

class IndexDb {
 public:
  IndexDb() {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / "node.db"));
    if (!pool) {
      ADD_FAILURE() << pool.error().display();
      return;
    }
    pool_.emplace(std::move(*pool));
  }
  ~IndexDb() {
    if (pool_) {
      db::testing::run_blocking(pool_->close());
    }
  }
  IndexDb(const IndexDb&) = delete;
  IndexDb& operator=(const IndexDb&) = delete;

  const db::Pool& pool() const { return *pool_; }

  template <typename T>
  T run(Task<T> task) {
    return db::testing::run_blocking(std::move(task));
  }

  // Every row of a fixed statement (test text only).
  std::vector<db::Row> rows(std::string sql) {
    auto r = run(pool_->run([sql](db::Connection& c) { return c.query(sql); }));
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return {};
    }
    return std::move(*r);
  }
  std::int64_t count(const std::string& table) {
    auto r = rows("SELECT COUNT(*) FROM " + table);
    return r.empty() ? -1 : r[0].integer(0).value_or(-1);
  }
  void exec(std::string sql) {
    auto r = run(pool_->run([sql](db::Connection& c) { return c.execute(sql); }));
    if (!r) {
      ADD_FAILURE() << r.error().display();
    }
  }

 private:
  db::testing::TempDir dir_;
  std::optional<db::Pool> pool_;
};

}  // namespace velnar::node::chain_sync::testing
