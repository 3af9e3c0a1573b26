// One SQLite connection, its statements, bound parameters and result rows.
// A Connection is not thread-safe: the pool keeps each one on its own worker
// thread, and a job must not let it (or a Statement of it) escape the job.
// Row and Value are plain values, safe to move between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "node/shared/error/app_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velnar::node::db {

using Blob = std::vector<std::uint8_t>;

// A column value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A DbError for a failure of this layer itself (code -1).
AppError layer_error(std::string message);

// A value bound to a `?` parameter. Text and blobs are views: a Param must not
// outlive what it was made from (use it only inside the call's argument list).
class Param {
 public:
  Param(std::nullptr_t) : v_(std::monostate{}) {}         // NOLINT: implicit on purpose
  Param(std::nullopt_t) : v_(std::monostate{}) {}         // NOLINT
  Param(bool b) : v_(std::int64_t{b ? 1 : 0}) {}          // NOLINT
  Param(double d) : v_(d) {}                              // NOLINT
  Param(std::string_view s) : v_(s) {}                    // NOLINT
  Param(const char* s) : v_(std::string_view(s)) {}       // NOLINT
  Param(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Param(std::span<const std::uint8_t> b) : v_(b) {}       // NOLINT
  Param(const Blob& b) : v_(std::span<const std::uint8_t>(b)) {}  // NOLINT
  // Integers that fit a signed 64-bit value; a uint64_t must be converted by
  // the caller, who knows whether it can exceed INT64_MAX.
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
             (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)))
  Param(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <typename T>
  Param(const std::optional<T>& o) : Param(o ? Param(*o) : Param(nullptr)) {}  // NOLINT

  using Variant = std::variant<std::monostate, std::int64_t, double, std::string_view, std::span<const std::uint8_t>>;
  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

// One result row. The typed readers fail with a Db error when the column is
// missing or holds another storage class (REAL also accepts an INTEGER).
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const std::vector<Value>& values() const { return values_; }
  bool is_null(std::size_t i) const { return i < values_.size() && values_[i].index() == 0; }

  Result<std::int64_t> integer(std::size_t i) const;
  Result<std::optional<std::int64_t>> optional_integer(std::size_t i) const;
  Result<double> real(std::size_t i) const;
  Result<std::string> text(std::size_t i) const;
  Result<std::optional<std::string>> optional_text(std::size_t i) const;
  Result<Blob> blob(std::size_t i) const;
  Result<std::optional<Blob>> optional_blob(std::size_t i) const;

  friend bool operator==(const Row&, const Row&) = default;

 private:
  std::vector<Value> values_;
};

// A prepared statement owned by the caller (the connection also keeps a cache
// of its own for execute/query). Move-only; finalized on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds every parameter, in order. The number of
  // parameters must equal the statement's parameter count.
  Result<void> bind(std::initializer_list<Param> params);
  Result<void> bind(std::span<const Param> params);
  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // The current row (after step() gave true).
  Row row() const;
  void reset();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache = 100;
};

class Connection {
 public:
  // Opens (creating when missing) the database file at `path`, taken as a
  // plain file name (never as a URI), and sets WAL, synchronous NORMAL,
  // foreign keys on and the busy time-out. Registers the aggregate
  // sum_saturating(x): SUM clamped to the signed 64-bit range, never failing,
  // for sums of values from outside. Db error on failure.
  static Result<Connection> open(const std::filesystem::path& path, const ConnectionOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement (trailing text other than white space or comments is an
  // error), parameters bound in order; rows it yields are dropped. Returns the
  // number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  // Every row of one statement.
  Result<std::vector<Row>> query(std::string_view sql, std::initializer_list<Param> params = {});
  // The first row of one statement, none when it gives no row.
  Result<std::optional<Row>> query_optional(std::string_view sql, std::initializer_list<Param> params = {});
  // The first row; a Db error when there is none.
  Result<Row> query_one(std::string_view sql, std::initializer_list<Param> params = {});
  // A fixed script of several statements without parameters (migrations).
  // Never pass text built from data.
  Result<void> execute_script(std::string_view sql);
  // A statement the caller keeps and runs many times.
  Result<Statement> prepare(std::string_view sql);

  // Runs f(*this) inside BEGIN IMMEDIATE ... COMMIT; rolls back when f fails
  // (or throws). f returns a Result<T>.
  template <typename F>
  auto transaction(F&& f) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    if (auto begun = execute("BEGIN IMMEDIATE"); !begun) {
      return R(std::move(begun).error());
    }
    std::optional<R> out;
    try {
      out.emplace(f(*this));
    } catch (...) {
      rollback();
      throw;
    }
    if (!*out) {
      rollback();
      return std::move(*out);
    }
    if (auto done = execute("COMMIT"); !done) {
      rollback();
      return R(std::move(done).error());
    }
    return std::move(*out);
  }

  std::int64_t last_insert_rowid() const;
  // True when no transaction is open.
  bool autocommit() const;
  // Rolls back an open transaction, if any; false when that failed.
  bool rollback();
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db, std::size_t cache_size) : db_(db), cache_size_(cache_size) {}
  Result<sqlite3_stmt*> cached(std::string_view sql);
  void clear_cache();

  sqlite3* db_ = nullptr;
  std::size_t cache_size_ = 0;
  // Most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cache_;
};

}  // namespace velnar::node::db
