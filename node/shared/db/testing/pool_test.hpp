// A test base for services over the database: an io thread, a temporary folder
// and a pool on its "node.db", with blocking `run` and `exec` helpers. Derived
// fixtures call PoolTest::SetUp() first and PoolTest::TearDown() last, after
// dropping what uses the pool.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::db::testing {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    pool_.emplace(run_blocking(connect(dir_.path() / "node.db")).value());
  }
  void TearDown() override {
    if (pool_) {
      runtime::block_on(io_.get_executor(), pool_->close());
    }
    work_.reset();
    thread_.join();
  }

  template <typename T>
  T run(Task<T> task) {
    return runtime::block_on(io_.get_executor(), std::move(task));
  }
  void exec(std::string sql) {
    auto r = run(pool_->run([sql](Connection& c) { return c.execute(sql); }));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  TempDir dir_;
  std::optional<Pool> pool_;
};

}  // namespace velnar::node::db::testing
