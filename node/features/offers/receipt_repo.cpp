/*
 * Keeps one receipt per owner, period and step in the database, holding the one with the most
 * points, and reads it back with its signature decoded from hex. Both queries run as closures
 * handed to the pool, which own their strings so that nothing depends on the caller's arguments.
 * Signatures are stored as the text given and are only decoded on reading.
 */
#include "node/features/offers/receipt_repo.hpp"

#include <utility>

#include "node/features/storage/model.hpp"
#include "node/shared/db/row_reader.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::offers {
namespace {

// Equal points keep the first receipt: only strictly more replaces it.
constexpr std::string_view kUpsert =
    "INSERT INTO receipts_received (owner, period, step, points, signature) VALUES (?, ?, ?, ?, ?)\n"
    "  ON CONFLICT(owner, period, step) DO UPDATE SET points = excluded.points, signature = excluded.signature\n"
    "  WHERE excluded.points > receipts_received.points";
constexpr std::string_view kGet =
    "SELECT points, signature FROM receipts_received WHERE owner = ? AND period = ? AND step = ?";

// kGet's columns as stored.
struct StoredReceipt {
  std::int64_t points = 0;
  std::string signature;
};
// The members are listed in the order of kGet's columns; change the two together.
constexpr db::RowReader kStoredReceipt{&StoredReceipt::points, &StoredReceipt::signature};

}  // namespace

Task<Result<std::int64_t>> upsert_receipt(db::Pool pool, std::string owner, std::int64_t period, std::int64_t step,
                                          std::int64_t points, std::string signature) {
  auto write = [owner = std::move(owner), period, step, points,
                signature = std::move(signature)](db::Connection& c) -> Result<std::int64_t> {
    // Values bind by position. After a stored 5, another 5 or a 3 changes nothing, while a 7
    // replaces both points and signature.
    return c.execute(kUpsert, {owner, period, step, points, signature});
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

Task<Result<std::optional<ReceiptRecord>>> get_receipt(db::Pool pool, std::string owner, std::uint64_t period,
                                                       std::uint64_t step) {
  // A period or step that to_i64 rejects ends the call with its error before the pool is used.
  VELNAR_CO_TRY_ASSIGN(std::int64_t p, storage::to_i64(period));
  VELNAR_CO_TRY_ASSIGN(std::int64_t s, storage::to_i64(step));
  auto read = [owner = std::move(owner), p, s](db::Connection& c) -> Result<std::optional<ReceiptRecord>> {
    VELNAR_TRY_ASSIGN(std::optional<StoredReceipt> row, kStoredReceipt.optional(c.query_optional(kGet, {owner, p, s})));
    if (!row) {
      return std::optional<ReceiptRecord>();
    }
    ReceiptRecord record;
    // A negative count reads as 0, since a plain cast would turn -1 into 18446744073709551615.
    record.points = row->points < 0 ? 0 : static_cast<std::uint64_t>(row->points);
    // Text that does not decode yields an empty signature, not an error, so callers still get the
    // points.
    record.signature = decode_sig(row->signature);
    return std::optional<ReceiptRecord>(std::move(record));
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

std::vector<std::uint8_t> decode_sig(std::string_view text) {
  // Strips repeated prefixes, so "0x0xab" decodes as "ab", while "0x0Xab" is left with "0Xab" and
  // gives an empty result.
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  // from_hex takes one "0x"/"0X" of its own; what is left here must be digits only.
  if (text.starts_with("0X")) {
    return {};
  }
  return chain::from_hex(text).value_or(std::vector<std::uint8_t>{});
}

}  // namespace velnar::node::offers
