// Test helpers for code over the database: a temporary folder removed at the
// end of the test, blocking runners for tasks, and a dump of a database's
// schema. For tests only; each helper is used from the test's own thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "node/shared/db/connection.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnar-db-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void run_blocking(Task<void> task);

// Runs a task to its end on a fresh single-threaded io_context.
template <typename T>
T run_blocking(Task<T> task) {
  std::optional<T> out;
  run_blocking([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out));
  return std::move(*out);
}

inline void run_blocking(Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
}

// Every schema object with SQL text except the migration record, tables
// first, by name, each as "<sql>;" separated by a blank line.
inline std::string schema_dump(Connection& conn) {
  auto rows = conn.query(
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name <> '_migrations' ORDER BY type DESC, name");
  std::string out;
  if (!rows) {
    return "error: " + rows.error().display();
  }
  for (const auto& row : *rows) {
    if (!out.empty()) {
      out += "\n";
    }
    out += row.text(0).value_or("?") + ";\n";
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velnar::node::db::testing
