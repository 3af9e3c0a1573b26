#include "node/features/offers/receipt_repo.hpp"

#include <utility>

#include "node/features/storage/model.hpp"

namespace velnar::node::offers {
namespace {

// Equal points keep the first receipt: only strictly more replaces it.
constexpr std::string_view kUpsert =
    "INSERT INTO receipts_received (owner, period, step, points, signature) VALUES (?, ?, ?, ?, ?)\n"
    "  ON CONFLICT(owner, period, step) DO UPDATE SET points = excluded.points, signature = excluded.signature\n"
    "  WHERE excluded.points > receipts_received.points";
constexpr std::string_view kGet =
    "SELECT points, signature FROM receipts_received WHERE owner = ? AND period = ? AND step = ?";

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

Task<Result<std::int64_t>> upsert_receipt(db::Pool pool, std::string owner, std::int64_t period, std::int64_t step,
                                          std::int64_t points, std::string signature) {
  auto write = [owner = std::move(owner), period, step, points,
                signature = std::move(signature)](db::Connection& c) -> Result<std::int64_t> {
    return c.execute(kUpsert, {owner, period, step, points, signature});
  };
  auto write_task = pool.run(std::move(write));
  co_return co_await std::move(write_task);
}

Task<Result<std::optional<ReceiptRecord>>> get_receipt(db::Pool pool, std::string owner, std::uint64_t period,
                                                       std::uint64_t step) {
  VELNAR_CO_TRY_ASSIGN(std::int64_t p, storage::to_i64(period));
  VELNAR_CO_TRY_ASSIGN(std::int64_t s, storage::to_i64(step));
  auto read = [owner = std::move(owner), p, s](db::Connection& c) -> Result<std::optional<ReceiptRecord>> {
    VELNAR_TRY_ASSIGN(std::optional<db::Row> row, c.query_optional(kGet, {owner, p, s}));
    if (!row) {
      return std::optional<ReceiptRecord>();
    }
    VELNAR_TRY_ASSIGN(std::int64_t points, row->integer(0));
    VELNAR_TRY_ASSIGN(std::string signature, row->text(1));
    ReceiptRecord record;
    record.points = points < 0 ? 0 : static_cast<std::uint64_t>(points);
    record.signature = decode_sig(signature);
    return std::optional<ReceiptRecord>(std::move(record));
  };
  auto read_task = pool.run(std::move(read));
  co_return co_await std::move(read_task);
}

std::vector<std::uint8_t> decode_sig(std::string_view text) {
  while (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  if (text.size() % 2 != 0) {
    return {};
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace velnar::node::offers
