// The SQL of `receipts_received`: the best speed receipt kept per (owner,
// period, step), and the stored signature text read back as bytes. Each
// statement takes a connection from the pool and commits by itself; safe from
// any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::offers {

// The best stored receipt of an owner's check: its points and signature bytes
// (normally 65; empty when the stored text is not hex).
struct ReceiptRecord {
  std::uint64_t points = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const ReceiptRecord&, const ReceiptRecord&) = default;
};

// Inserts the receipt, or raises a stored one's points and signature when
// `points` is strictly greater; one statement. The rows changed (0 or 1).
Task<Result<std::int64_t>> upsert_receipt(db::Pool pool, std::string owner, std::int64_t period, std::int64_t step,
                                          std::int64_t points, std::string signature);

// The row of the exact owner text, period and step; none without one. Invalid
// "The number is too large." for a period or step above 2^63 - 1; a negative
// stored points value reads as 0.
Task<Result<std::optional<ReceiptRecord>>> get_receipt(db::Pool pool, std::string owner, std::uint64_t period,
                                                       std::uint64_t step);

// The bytes of a hex text after every leading "0x"; empty for an odd length or
// a character that is not a hex digit.
std::vector<std::uint8_t> decode_sig(std::string_view text);

}  // namespace velnar::node::offers
