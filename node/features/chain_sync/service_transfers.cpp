// The wallet transfer scan of ChainSyncService: the payment token's Transfer
// logs of one account, stored as "Transfer" events under a cursor per address.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/features/chain_sync/events.hpp"
#include "node/features/chain_sync/repo.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/chain_sync/sync_loop.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain_sync {

namespace {

// {"from":..,"to":..,"value":..}: the keys are in this order, which is also
// their byte order, so a sorted writer gives the same text.
std::string transfer_data(const std::string& from, const std::string& to, const std::string& value) {
  nlohmann::json data = nlohmann::json::object();
  data["from"] = from;
  data["to"] = to;
  data["value"] = value;
  return data.dump();
}

}  // namespace

std::string transfer_cursor_key(const core::Address& account) { return "transfers." + chain::to_hex(account); }

Task<Result<std::uint64_t>> ChainSyncService::sync_transfers(std::shared_ptr<const chain::SyncSource> source,
                                                             core::Address token, core::Address account,
                                                             std::uint32_t limit) {
  const std::string key = transfer_cursor_key(account);
  std::string read_key = key;
  VELNAR_CO_TRY_ASSIGN(std::optional<std::string> stored, co_await db::kv_get(pool_, std::move(read_key)));
  std::uint64_t cursor = start_block_ == 0 ? 0 : start_block_ - 1;
  if (stored) {
    std::optional<std::uint64_t> parsed = parse_cursor(*stored);
    if (!parsed) {
      co_return AppError::storage(std::string(kCorruptTransferCursor));
    }
    cursor = *parsed;
  }
  const std::uint64_t start = cursor;

  VELNAR_CO_TRY_ASSIGN(const std::uint64_t head, co_await source->head());
  // Block times of this call only: each block is asked at most once.
  std::map<std::uint64_t, std::uint64_t> times;

  for (std::uint32_t window = 0; window < limit; ++window) {
    if (head <= cursor) {
      break;
    }
    const std::uint64_t from = cursor + 1;
    const std::uint64_t to = std::min(add_saturating(cursor, kWindowBlocks), head);
    VELNAR_CO_TRY_ASSIGN(std::vector<chain::SyncLog> logs, co_await source->transfer_logs(token, account, from, to));
    for (const chain::SyncLog& log : logs) {
      auto transfer = events::decode<events::Transfer>(log.topics, log.data);
      if (!transfer) {
        continue;
      }
      // Raised before the row is stored, once per decoded log (also for a
      // row that turns out to be a duplicate).
      bump_version();
      const std::uint64_t block = log.block_number.value_or(to);
      std::uint64_t ts = 0;
      if (auto known = times.find(block); known != times.end()) {
        ts = known->second;
      } else {
        VELNAR_CO_TRY_ASSIGN(const std::uint64_t fetched, co_await source->block_ts(block));
        times.emplace(block, fetched);
        ts = fetched;
      }
      std::string from_text = chain::to_hex(transfer->from);
      std::string to_text = chain::to_hex(transfer->to);
      std::string data = transfer_data(from_text, to_text, transfer->value.to_decimal());
      std::string tx_hash = log.transaction_hash ? chain::to_hex(*log.transaction_hash) : std::string();
      const std::int64_t ts_signed = ts > static_cast<std::uint64_t>(kI64Max) ? 0 : static_cast<std::int64_t>(ts);
      // Every argument is a named value of the parameter's own type: no
      // conversion inside the co_await.
      db::Pool pool = pool_;
      const std::uint64_t log_index = log.log_index.value_or(0);
      std::string name = "Transfer";
      std::optional<std::uint64_t> no_order;
      std::optional<std::string> owner = std::move(from_text);
      std::optional<std::string> provider = std::move(to_text);
      auto inserted = co_await repo::insert_event(std::move(pool), block, log_index, std::move(tx_hash),
                                                  std::move(name), no_order, std::move(owner), std::move(provider),
                                                  std::move(data), ts_signed);
      if (!inserted) {
        co_return inserted.error();
      }
    }
    cursor = to;
    std::string write_key = key;
    std::string value = std::to_string(cursor);
    VELNAR_CO_TRY(co_await db::kv_set(pool_, std::move(write_key), std::move(value)));
  }
  co_return cursor - start;
}

}  // namespace velnar::node::chain_sync
