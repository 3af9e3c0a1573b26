// A typed mapping from a result row to a struct: a list of member pointers,
// the n-th read from column n by the reading Row has for the member's type, so
// a bad column fails with Row's own Db error, naming its index. Readers are
// constexpr values holding only member pointers; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "node/shared/db/connection.hpp"

namespace velnar::node::db {

// How a column is read as a V: `static Result<V> read(const Row&, std::size_t)`.
// NULL is accepted only by the optional types.
template <typename V>
struct ColumnReader;

// The types Row has a reading for.
template <typename V, Result<V> (Row::*Read)(std::size_t) const>
struct RowReading {
  static Result<V> read(const Row& row, std::size_t i) { return (row.*Read)(i); }
};
template <>
struct ColumnReader<std::int64_t> : RowReading<std::int64_t, &Row::integer> {};
template <>
struct ColumnReader<std::optional<std::int64_t>> : RowReading<std::optional<std::int64_t>, &Row::optional_integer> {};
template <>
struct ColumnReader<double> : RowReading<double, &Row::real> {};
template <>
struct ColumnReader<std::string> : RowReading<std::string, &Row::text> {};
template <>
struct ColumnReader<std::optional<std::string>> : RowReading<std::optional<std::string>, &Row::optional_text> {};
template <>
struct ColumnReader<Blob> : RowReading<Blob, &Row::blob> {};
template <>
struct ColumnReader<std::optional<Blob>> : RowReading<std::optional<Blob>, &Row::optional_blob> {};
// A flag stored as an INTEGER: true when it is not 0.
template <>
struct ColumnReader<bool> {
  static Result<bool> read(const Row& row, std::size_t i) {
    VELNAR_TRY_ASSIGN(const std::int64_t v, row.integer(i));
    return v != 0;
  }
};

// Column `i` of every row as a V, or the first row's error (no partial list).
template <typename V>
Result<std::vector<V>> column_values(const std::vector<Row>& rows, std::size_t i = 0) {
  std::vector<V> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    VELNAR_TRY_ASSIGN(V value, ColumnReader<V>::read(row, i));
    out.push_back(std::move(value));
  }
  return out;
}

template <typename T, typename... M>
class RowReader {
 public:
  constexpr explicit RowReader(M T::*... members) : members_(members...) {}

  // The struct with its members read from columns 0, 1, ... in turn; the
  // first column that does not read is the error. Columns after the last
  // member are not looked at.
  Result<T> read(const Row& row) const { return read_members(row, std::index_sequence_for<M...>{}); }

  // Every row read, or the first row's error (no partial list); a failed
  // query's error unchanged.
  Result<std::vector<T>> all(const std::vector<Row>& rows) const {
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
      VELNAR_TRY_ASSIGN(T value, read(row));
      out.push_back(std::move(value));
    }
    return out;
  }
  Result<std::vector<T>> all(const Result<std::vector<Row>>& rows) const {
    VELNAR_TRY(rows);
    return all(*rows);
  }

  // None for no row, else the row read.
  Result<std::optional<T>> optional(const std::optional<Row>& row) const {
    if (!row) {
      return std::optional<T>();
    }
    VELNAR_TRY_ASSIGN(T value, read(*row));
    return std::optional<T>(std::move(value));
  }
  Result<std::optional<T>> optional(const Result<std::optional<Row>>& row) const {
    VELNAR_TRY(row);
    return optional(*row);
  }

 private:
  template <std::size_t... I>
  Result<T> read_members(const Row& row, std::index_sequence<I...>) const {
    T out{};
    Result<void> status;
    // Left to right, stopping at the first column that fails.
    (void)(((status = read_member<I>(row, out)).has_value()) && ...);
    if (!status) {
      return std::move(status).error();
    }
    return out;
  }

  template <std::size_t I>
  Result<void> read_member(const Row& row, T& out) const {
    auto member = std::get<I>(members_);
    using V = std::remove_cvref_t<decltype(out.*member)>;
    VELNAR_TRY_ASSIGN(out.*member, ColumnReader<V>::read(row, I));
    return {};
  }

  std::tuple<M T::*...> members_;
};

template <typename T, typename... M>
RowReader(M T::*...) -> RowReader<T, M...>;

}  // namespace velnar::node::db
