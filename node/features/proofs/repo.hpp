// The table `proofs`: one record per proof attempt of (owner, check period,
// step). Each operation runs one statement on the pool, outside any
// transaction; safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node/features/proofs/model.hpp"
#include "node/shared/db/pool.hpp"

namespace velnar::node::proofs::repo {

// The value as a signed column value; Invalid "The number is too large." above 2^63 - 1.
Result<std::int64_t> to_i64(std::uint64_t value);

// One row as read, by column position.
struct Row {
  std::string owner;
  std::int64_t period = 0;
  std::int64_t step = 0;
  std::string state;
  std::optional<std::int64_t> prove_ms;
  std::optional<std::string> tx_hash;
  std::optional<std::string> error;
  std::int64_t slots = 0;
  std::int64_t receipt_points = 0;
  std::int64_t attempts = 0;
  std::int64_t updated_at = 0;

  // Db error naming the column that does not decode.
  static Result<Row> read(const db::Row& row);
  // The record; a negative number reads 0; Storage error for an unknown state.
  Result<ProofRecord> into_model() const;
};

// Every u64 argument goes through to_i64 before the database is touched.
Task<Result<std::optional<ProofRecord>>> get(db::Pool pool, std::string owner, std::uint64_t period,
                                             std::uint64_t step);
// A new attempt: state proving, attempts + 1 (1 for a new row), error cleared;
// prove_ms and tx_hash kept.
Task<Result<void>> start(db::Pool pool, std::string owner, std::uint64_t period, std::uint64_t step,
                         std::uint64_t slots, std::uint64_t receipt_points, std::uint64_t updated_at);
// A state change: state, error (cleared when none) and time set; prove_ms and
// tx_hash set only when given; slots, points and attempts untouched (0 for a new row).
Task<Result<void>> finish(db::Pool pool, std::string owner, std::uint64_t period, std::uint64_t step,
                          ProofState state, std::optional<std::uint64_t> prove_ms,
                          std::optional<std::string> tx_hash, std::optional<std::string> error,
                          std::uint64_t updated_at);
// Newest period first, then owner and step; at most `limit` rows.
Task<Result<std::vector<ProofRecord>>> list(db::Pool pool, std::int64_t limit);
// Rows from `period` on, oldest first, then owner and step.
Task<Result<std::vector<ProofRecord>>> since(db::Pool pool, std::int64_t period);
// Accepted proofs of `owner` with `step` at first, first + step, … below end.
Task<Result<std::int64_t>> count_accepted(db::Pool pool, std::string owner, std::uint64_t first,
                                          std::uint64_t step, std::uint64_t end);

}  // namespace velnar::node::proofs::repo
