// StorageFixture: a migrated node.db and a storage folder in a temporary
// folder, a manual clock, and helpers that build the service, write shard files
// and store shards through reserve, receive and record. For tests only; use it
// from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "node/features/storage/build.hpp"
#include "node/features/storage/service.hpp"
#include "node/features/storage/testing/files.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/transport/testing/memory_stream.hpp"

namespace velnar::node::storage::testing {

class StorageFixture {
 public:
  StorageFixture() : clock_(std::make_shared<clock::testing::ManualClock>(1'000)) {
    auto pool = db::testing::run_blocking(db::connect(dir_.path() / "node.db"));
    if (!pool) {
      ADD_FAILURE() << pool.error().display();
      return;
    }
    pool_.emplace(std::move(*pool));
  }
  ~StorageFixture() {
    if (pool_) {
      db::testing::run_blocking(pool_->close());
    }
  }
  StorageFixture(const StorageFixture&) = delete;
  StorageFixture& operator=(const StorageFixture&) = delete;

  template <typename T>
  T run(Task<T> task) {
    return db::testing::run_blocking(std::move(task));
  }

  const db::Pool& pool() const { return *pool_; }
  std::filesystem::path root() const { return dir_.path() / "velnar-storage"; }
  clock::testing::ManualClock& clock() { return *clock_; }

  // A fresh service over the same database and folder (an empty tree cache).
  std::shared_ptr<StorageService> service(std::uint64_t capacity = std::uint64_t{1} << 40, StorageOptions options = {}) {
    auto built = build(*pool_, root(), capacity, clock_, std::move(options));
    if (!built) {
      ADD_FAILURE() << built.error().display();
      return nullptr;
    }
    return *built;
  }

  static NewShard new_shard(std::uint64_t order, std::uint32_t slot, std::uint64_t size, const core::Hash& root,
                            std::uint64_t leaf_count, std::filesystem::path path) {
    NewShard s;
    s.order_id = order;
    s.slot = slot;
    s.owner = "0x" + std::string(40, 'a');
    s.root = root;
    s.leaf_count = leaf_count;
    s.size = size;
    s.path = std::move(path);
    s.price = 5;
    s.duration = 30;
    s.step = 3;
    s.checks = 10;
    s.per_check = 7;
    s.collateral = 9;
    return s;
  }

  // Reserves, receives and records `bytes` as (order, slot); the stored record.
  StoredShard store(StorageService& service, std::uint64_t order, std::uint32_t slot, const std::string& bytes) {
    auto reservation = run(service.reserve(order, slot, bytes.size()));
    if (!reservation) {
      ADD_FAILURE() << reservation.error().display();
      return {};
    }
    transport::testing::StringReader reader(bytes, 64 * 1024);
    auto received = run(service.receive(*reservation, reader));
    if (!received) {
      ADD_FAILURE() << received.error().display();
      return {};
    }
    auto recorded = run(service.record(
        new_shard(order, slot, bytes.size(), received->root, received->leaf_count, received->path)));
    if (!recorded) {
      ADD_FAILURE() << recorded.error().display();
    }
    auto got = run(service.get(order, slot));
    if (!got || !*got) {
      ADD_FAILURE() << "no record";
      return {};
    }
    return **got;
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
  void exec(std::string sql) {
    auto r = run(pool_->run([sql](db::Connection& c) { return c.execute(sql); }));
    if (!r) {
      ADD_FAILURE() << r.error().display();
    }
  }

 private:
  db::testing::TempDir dir_;
  std::shared_ptr<clock::testing::ManualClock> clock_;
  std::optional<db::Pool> pool_;
};

}  // namespace velnar::node::storage::testing
