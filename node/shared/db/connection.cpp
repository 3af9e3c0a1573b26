/*
 * Wraps the SQLite C API: opens a database file, runs statements and copies rows into plain
 * values. The one-statement calls share a path: find or prepare the statement in the connection's
 * cache, bind the parameters, step, copy what is needed and reset, so no result points into
 * SQLite's memory. Failures come back as error results, with SQLite's extended code or with -1 for
 * checks made here. The cache list owns its statement handles and the map only indexes the list,
 * so the two must change together; statements prepared for a caller stay outside the cache and
 * finalize themselves.
 */
#include "node/shared/db/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace velnar::node::db {
namespace {

// The code and message are read from the connection, which keeps them only for its latest call, so
// this must run before another SQLite call on db. With no connection, only the general text for rc
// is available.
AppError sqlite_error(sqlite3* db, int rc) {
  if (db == nullptr) {
    return AppError::db(DbError{rc, sqlite3_errstr(rc)});
  }
  return AppError::db(DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

// Indexed by the variant's alternative, so the names must keep the order of the types in Value: a
// std::string has index 3 and gives TEXT.
const char* value_name(const Value& v) {
  static constexpr const char* kNames[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return kNames[v.index()];
}

AppError mismatch(std::size_t i, const char* want, const Value& got) {
  return layer_error("column " + std::to_string(i) + ": expected " + want + ", found " + value_name(got));
}

// Clears the group and other bits of `path` when it exists.
void tighten_mode(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test and is left
  // alone. A mode of 0644 becomes 0600, while 0600 needs no change.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

// SQLite creates a database 0644 (less the umask) and gives its -wal and -shm
// files the database's own mode, so a database made owner-only here keeps all
// three private. Files left readable by an earlier run are tightened. A failure
// is left for sqlite3_open_v2 to report.
void make_private(const std::filesystem::path& db) {
  const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::fchmod(fd, st.st_mode & 0700);
    }
    ::close(fd);
  }
  tighten_mode(db.string() + "-wal");
  tighten_mode(db.string() + "-shm");
}

// sum_saturating(x): the sum of the non-NULL values taken as integers, clamped
// to the signed 64-bit range instead of failing with "integer overflow" as SUM
// does; NULL over no value, like SUM. A 128-bit total is exact for any number
// of rows a table can hold, so the order of the rows does not matter.
__extension__ using Wide = __int128;

// SQLite's aggregate memory is only 8-byte aligned, less than a Wide needs:
// the total is kept as bytes and copied in and out.
struct SaturatingSum {
  unsigned char total[sizeof(Wide)];
  // Tells a total of zero from a sum that met no value; only the latter gives NULL.
  bool any;
};

Wide total_of(const SaturatingSum& sum) {
  Wide t = 0;
  std::memcpy(&t, sum.total, sizeof t);
  return t;
}

void saturating_sum_step(sqlite3_context* ctx, int, sqlite3_value** args) {
  // Leaving before any aggregate memory is requested means that a group of only NULLs never
  // allocates it, and the final step then gets a null pointer.
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    return;
  }
  // SQLite returns the same block for every row of a group, which is how the total carries over
  // from row to row. Null here means that memory ran out.
  auto* sum = static_cast<SaturatingSum*>(sqlite3_aggregate_context(ctx, sizeof(SaturatingSum)));
  if (sum == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  // No clamping here, only at the end: 9223372036854775807, 1 and -5 add up to
  // 9223372036854775803, where clamping after each row would give 9223372036854775802.
  const Wide t = total_of(*sum) + sqlite3_value_int64(args[0]);
  std::memcpy(sum->total, &t, sizeof t);
  sum->any = true;
}

void saturating_sum_final(sqlite3_context* ctx) {
  // Zero-filled by SQLite on first use, so a sum over no row reads as empty.
  auto* sum = static_cast<SaturatingSum*>(sqlite3_aggregate_context(ctx, 0));
  if (sum == nullptr || !sum->any) {
    sqlite3_result_null(ctx);
    return;
  }
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  // The clamp must come before the cast, which would otherwise drop the high bits of a total
  // outside the 64-bit range.
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(std::clamp(total_of(*sum), kMin, kMax)));
}

// True when the rest of a statement's text holds only white space, `;` and comments.
bool only_trivia(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      // A line comment with no newline runs to the end of the text, and so does an unclosed block
      // comment below.
      auto nl = rest.find('\n', i);
      i = nl == std::string_view::npos ? rest.size() : nl + 1;
    } else if (rest.substr(i, 2) == "/*") {
      auto end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, std::span<const Param> params) {
  // SQLite refuses to bind to a statement that is still part-way through a run, so the reset comes
  // first. Its return value repeats the error of the previous run, if there was one, and says
  // nothing about this one.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const int want = sqlite3_bind_parameter_count(stmt);
  // SQLite would run an unbound parameter as NULL without complaint, so the counts must match
  // exactly. The count is the largest parameter index: a statement that uses ?1 twice takes one
  // value.
  if (static_cast<std::size_t>(want) != params.size()) {
    return layer_error("statement takes " + std::to_string(want) + " parameters, " +
                       std::to_string(params.size()) + " given");
  }
  // SQLite numbers parameters from 1, while it numbers result columns from 0.
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    const auto& v = p.value();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. A Param is only a view, and
      // its source may be gone by the time the statement is stepped.
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<std::span<const std::uint8_t>>(&v)) {
      // A null data pointer would bind NULL; an empty blob must stay a blob.
      static const std::uint8_t kEmpty = 0;
      const void* data = b->empty() ? &kEmpty : b->data();
      rc = sqlite3_bind_blob64(stmt, index, data, b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      return sqlite_error(db, rc);
    }
    ++index;
  }
  return {};
}

Result<bool> step_once(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // The error is taken before the reset, which is another SQLite call on the same connection. The
  // reset leaves the statement ready for its next use.
  auto error = sqlite_error(db, rc);
  sqlite3_reset(stmt);
  return error;
}

Row read_row(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, i)); break;
      case SQLITE_TEXT: {
        // The pointer is fetched before the length because sqlite3_column_text may convert the
        // value to UTF-8, and the byte count must be that of the converted text. Using the length
        // keeps any zero bytes inside the text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        values.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
        const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        // SQLite gives a null pointer for a blob of length zero. That is still a BLOB value, so it
        // becomes an empty Blob and not NULL.
        values.emplace_back(p == nullptr ? Blob{} : Blob(p, p + len));
        break;
      }
      default: values.emplace_back(std::monostate{}); break;
    }
  }
  return Row(std::move(values));
}

}  // namespace

AppError layer_error(std::string message) { return AppError::db(DbError{-1, std::move(message)}); }

// ---- Row

Result<std::int64_t> Row::integer(std::size_t i) const {
  if (i >= values_.size()) {
    return layer_error("column " + std::to_string(i) + " does not exist");
  }
  if (const auto* v = std::get_if<std::int64_t>(&values_[i])) {
    return *v;
  }
  return mismatch(i, "INTEGER", values_[i]);
}

// is_null gives false for a column that does not exist, so that case goes on to integer() and
// returns its error instead of an empty optional. The other optional readers work the same way.
Result<std::optional<std::int64_t>> Row::optional_integer(std::size_t i) const {
  if (is_null(i)) {
    return std::optional<std::int64_t>();
  }
  VELNAR_TRY_ASSIGN(auto v, integer(i));
  return std::optional<std::int64_t>(v);
}

Result<double> Row::real(std::size_t i) const {
  if (i >= values_.size()) {
    return layer_error("column " + std::to_string(i) + " does not exist");
  }
  if (const auto* v = std::get_if<double>(&values_[i])) {
    return *v;
  }
  // An integer beyond 2^53 in size may lose its last digits here: 9007199254740993 becomes
  // 9007199254740992.
  if (const auto* v = std::get_if<std::int64_t>(&values_[i])) {
    return static_cast<double>(*v);
  }
  return mismatch(i, "REAL", values_[i]);
}

Result<std::string> Row::text(std::size_t i) const {
  if (i >= values_.size()) {
    return layer_error("column " + std::to_string(i) + " does not exist");
  }
  if (const auto* v = std::get_if<std::string>(&values_[i])) {
    return *v;
  }
  return mismatch(i, "TEXT", values_[i]);
}

Result<std::optional<std::string>> Row::optional_text(std::size_t i) const {
  if (is_null(i)) {
    return std::optional<std::string>();
  }
  VELNAR_TRY_ASSIGN(auto v, text(i));
  return std::optional<std::string>(std::move(v));
}

Result<Blob> Row::blob(std::size_t i) const {
  if (i >= values_.size()) {
    return layer_error("column " + std::to_string(i) + " does not exist");
  }
  if (const auto* v = std::get_if<Blob>(&values_[i])) {
    return *v;
  }
  return mismatch(i, "BLOB", values_[i]);
}

Result<std::optional<Blob>> Row::optional_blob(std::size_t i) const {
  if (is_null(i)) {
    return std::optional<Blob>();
  }
  VELNAR_TRY_ASSIGN(auto v, blob(i));
  return std::optional<Blob>(std::move(v));
}

// ---- Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, a self-assignment would finalize the handle and then keep it. Finalizing a
  // null handle does nothing, so an empty target needs no check.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(std::initializer_list<Param> params) {
  return bind(std::span<const Param>(params.begin(), params.size()));
}

Result<void> Statement::bind(std::span<const Param> params) {
  if (stmt_ == nullptr) {
    return layer_error("statement is empty");
  }
  return bind_all(db_, stmt_, params);
}

// After false, a further call runs the statement again from the start with the same bindings,
// because SQLite resets a finished statement by itself.
Result<bool> Statement::step() {
  if (stmt_ == nullptr) {
    return layer_error("statement is empty");
  }
  return step_once(db_, stmt_);
}

// The values are copied, so the Row stays valid after the next step or reset. An empty statement
// gives a Row without columns.
Row Statement::row() const { return stmt_ == nullptr ? Row() : read_row(stmt_); }

// The bound values survive a reset, so the statement can run again without a new bind.
void Statement::reset() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
  }
}

// ---- Connection

Result<Connection> Connection::open(const std::filesystem::path& path, const ConnectionOptions& options) {
  // The library is built to accept URIs even without SQLITE_OPEN_URI when a
  // name starts with "file:"; an absolute path never does, so `?` and `#` in
  // folder names stay plain characters.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  make_private(absolute);
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never use it at
  // once. EXRESCODE makes the open call itself report extended codes.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(absolute.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle that holds the message and must be closed; it is
    // null only when SQLite could not allocate one. The error is therefore built before the close.
    AppError error = raw == nullptr ? sqlite_error(nullptr, rc)
                                    : AppError::db(DbError{sqlite3_extended_errcode(raw),
                                                           std::string(sqlite3_errmsg(raw)) + ": " + absolute.string()});
    sqlite3_close_v2(raw);
    return error;
  }
  // From here conn owns the handle, so each early return below closes it.
  Connection conn(raw, options.statement_cache);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  if (const int fn = sqlite3_create_function_v2(raw, "sum_saturating", 1,
                                                SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                nullptr, saturating_sum_step, saturating_sum_final, nullptr);
      fn != SQLITE_OK) {
    return sqlite_error(raw, fn);
  }
  VELNAR_TRY_ASSIGN(auto mode, conn.query_one("PRAGMA journal_mode = WAL"));
  VELNAR_TRY_ASSIGN(auto mode_text, mode.text(0));
  if (mode_text != "wal") {
    return layer_error("the database would not switch to WAL (journal mode " + mode_text + ")");
  }
  // These two settings belong to the connection and are not stored in the file, so every open must
  // repeat them.
  VELNAR_TRY(conn.execute("PRAGMA synchronous = NORMAL"));
  VELNAR_TRY(conn.execute("PRAGMA foreign_keys = ON"));
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_size_(other.cache_size_),
      lru_(std::move(other.lru_)),
      cache_(std::move(other.cache_)) {
  // Moving a list keeps its nodes in place, so the iterators and string views in the map stay
  // valid for the new owner. Clearing the old containers makes sure that other holds no handle
  // that its destructor would finalize again.
  other.lru_.clear();
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // This object's own statements and connection are released before it takes over the new ones;
    // the old handles would leak otherwise.
    clear_cache();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_size_ = other.cache_size_;
    lru_ = std::move(other.lru_);
    cache_ = std::move(other.cache_);
    other.lru_.clear();
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() {
  // The cached statements go first. If a caller's Statement is still alive, sqlite3_close_v2
  // delays the real close until that one is finalized too.
  clear_cache();
  sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  for (auto& [sql, stmt] : lru_) {
    sqlite3_finalize(stmt);
  }
  // The map's keys are views of strings held in the list, so the map is emptied before the list.
  cache_.clear();
  lru_.clear();
}

// Finds or prepares the statement for sql by its exact text, so a different spacing makes a
// separate entry. The cache keeps ownership: a later call with new text may finalize the returned
// handle, so it must not be kept.
Result<sqlite3_stmt*> Connection::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // splice moves the node to the front without copying it, so the iterator stored in the map
    // stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) {
    return sqlite_error(db_, rc);
  }
  // SQLite reports success with a null statement when the text holds only white space or comments.
  if (stmt == nullptr) {
    return layer_error("empty statement");
  }
  // tail points into sql, just after the first statement. "SELECT 1; -- x" leaves " -- x" and
  // passes, while "SELECT 1; SELECT 2" is refused.
  if (!only_trivia(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    sqlite3_finalize(stmt);
    return layer_error("more than one statement in a single query");
  }
  if (cache_size_ == 0) {
    // No cache: keep the one statement until the next call replaces it.
    clear_cache();
  } else if (lru_.size() >= cache_size_) {
    // Drops the least recently used entry. The map entry goes first because its key views the
    // string that pop_back destroys.
    cache_.erase(std::string_view(lru_.back().first));
    sqlite3_finalize(lru_.back().second);
    lru_.pop_back();
  }
  lru_.emplace_front(std::string(sql), stmt);
  // The key must view the copy in the list node and not sql, whose text may be gone after this
  // call.
  cache_.emplace(std::string_view(lru_.front().first), lru_.begin());
  return stmt;
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  VELNAR_TRY_ASSIGN(auto* stmt, cached(sql));
  VELNAR_TRY(bind_all(db_, stmt, std::span<const Param>(params.begin(), params.size())));
  while (true) {
    VELNAR_TRY_ASSIGN(bool row, step_once(db_, stmt));
    if (!row) {
      break;
    }
  }
  sqlite3_reset(stmt);
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<Row>> Connection::query(std::string_view sql, std::initializer_list<Param> params) {
  VELNAR_TRY_ASSIGN(auto* stmt, cached(sql));
  VELNAR_TRY(bind_all(db_, stmt, std::span<const Param>(params.begin(), params.size())));
  std::vector<Row> rows;
  while (true) {
    VELNAR_TRY_ASSIGN(bool row, step_once(db_, stmt));
    if (!row) {
      break;
    }
    rows.push_back(read_row(stmt));
  }
  sqlite3_reset(stmt);
  return rows;
}

Result<std::optional<Row>> Connection::query_optional(std::string_view sql, std::initializer_list<Param> params) {
  VELNAR_TRY_ASSIGN(auto* stmt, cached(sql));
  VELNAR_TRY(bind_all(db_, stmt, std::span<const Param>(params.begin(), params.size())));
  VELNAR_TRY_ASSIGN(bool row, step_once(db_, stmt));
  std::optional<Row> out;
  if (row) {
    out = read_row(stmt);
  }
  // The statement may have more rows to give, and while it waits part-way it keeps its read
  // transaction open. The row was copied above, so the reset cannot harm it.
  sqlite3_reset(stmt);
  return out;
}

Result<Row> Connection::query_one(std::string_view sql, std::initializer_list<Param> params) {
  VELNAR_TRY_ASSIGN(auto row, query_optional(sql, params));
  if (!row) {
    return layer_error("no rows returned by a query that expected to return at least one row");
  }
  return std::move(*row);
}

Result<void> Connection::execute_script(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  // Execution stops at the first error, and statements before it keep their effect unless the
  // script or the caller has opened a transaction to roll back.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied first and then freed here.
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return AppError::db(DbError{sqlite3_extended_errcode(db_), std::move(what)});
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    return sqlite_error(db_, rc);
  }
  if (stmt == nullptr) {
    return layer_error("empty statement");
  }
  // The handle gets its owner before the check below, so a refusal finalizes it.
  Statement out(db_, stmt);
  if (!only_trivia(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    return layer_error("more than one statement in a single query");
  }
  return out;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::rollback() {
  // SQLite ends the transaction itself after some errors, such as a full disk, and a ROLLBACK
  // would then fail.
  if (autocommit()) {
    return true;
  }
  // Statements still stepping would keep the transaction's read lock.
  for (auto& [sql, stmt] : lru_) {
    sqlite3_reset(stmt);
  }
  // A failed ROLLBACK still counts as success when no transaction is open afterwards.
  return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK || autocommit();
}

}  // namespace velnar::node::db
