// The database pool: up to eight SQLite connections of `node.db`, each owned
// by its own worker thread, and connect(), which opens the file and migrates
// it. A Pool is a cheap shared handle; copies may be used from any thread or
// task at once. Jobs run on the pool's threads, never on the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "node/shared/db/connection.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::db {

struct PoolOptions {
  std::size_t max_connections = 8;
  // Longest wait for a connection; then the call fails with a Db error.
  std::chrono::milliseconds acquire_timeout{30'000};
  // A wait longer than this is logged at WARN.
  std::chrono::milliseconds slow_acquire{2'000};
  // A connection older than this is closed and replaced before its next use.
  std::chrono::milliseconds max_lifetime{1'800'000};
  // An unused connection is closed (and its thread ends) after this long.
  std::chrono::milliseconds idle_timeout{600'000};
  ConnectionOptions connection{};
};

namespace detail {
// A non-owning reference to the job of one run() call; the caller's coroutine
// frame owns the callable and stays suspended until the job has finished.
struct JobRef {
  void* object = nullptr;
  void (*call)(void*, Result<Connection*>) = nullptr;
  void operator()(Result<Connection*> c) const { call(object, std::move(c)); }
};
}  // namespace detail

class Pool {
 public:
  // A pool over `path` without running migrations (connect() is the usual way).
  // Opens nothing yet: the first run() opens the first connection.
  static Pool open(std::filesystem::path path, PoolOptions options = {});

  // Runs f(Connection&) on one of the pool's connections and returns its
  // Result<T>. Waits in arrival order for a free connection, up to the acquire
  // limit; a timed-out wait, a closed pool or a connection that cannot be
  // opened give a Db error and f does not run. Once started, f runs to its end
  // (the wait is not cancellable). An exception thrown by f is rethrown here.
  // f must not keep the Connection or anything of it after it returns.
  template <typename F>
  auto run(F f) const -> Task<std::invoke_result_t<F&, Connection&>> {
    return run_on(impl_, std::move(f));
  }

  // Refuses new work, fails the callers still waiting for a connection, waits
  // until every running job has finished and closes all connections. Safe to
  // call more than once and from several tasks.
  Task<void> close() const;
  bool is_closed() const;

  // Open connections, connections idle in the pool and callers waiting for
  // one, for checks and tests.
  std::size_t size() const;
  std::size_t idle() const;
  std::size_t waiting() const;
  const PoolOptions& options() const;

  struct Impl;

 private:
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  static Task<Result<void>> submit(std::shared_ptr<Impl> impl, detail::JobRef job);

  template <typename F>
  static auto run_on(std::shared_ptr<Impl> impl, F f) -> Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::optional<R> out;
    std::exception_ptr thrown;
    auto body = [&](Result<Connection*> c) {
      if (!c) {
        out.emplace(R(std::move(c).error()));
        return;
      }
      try {
        out.emplace(std::invoke(f, **c));
      } catch (...) {
        thrown = std::current_exception();
      }
    };
    detail::JobRef job{&body, [](void* o, Result<Connection*> c) { (*static_cast<decltype(body)*>(o))(std::move(c)); }};
    Result<void> status = co_await submit(std::move(impl), job);
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    if (!status) {
      co_return R(std::move(status).error());
    }
    co_return std::move(*out);
  }

  friend Task<Result<Pool>> connect(std::filesystem::path path, PoolOptions options);

  std::shared_ptr<Impl> impl_;
};

// Opens `path` (creating its parent folders and the file when missing) as a
// pool and applies the migrations. Io error when a folder cannot be made, Db
// error when the file cannot be opened, Storage error "The database migration
// failed: {}." when a migration fails or the record of applied migrations
// disagrees with this program's.
Task<Result<Pool>> connect(std::filesystem::path path, PoolOptions options = {});

}  // namespace velnar::node::db
