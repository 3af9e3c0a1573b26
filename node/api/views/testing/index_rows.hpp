// SQL text for the chain index rows that the views' tests seed: orders, slots
// and events with the columns the views read. Test values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velnar::node::api::views::testing {

// Gives a quoted SQL literal, or the bare word NULL for an empty optional. An empty string is not
// null and gives ''.
inline std::string sql_text(const std::optional<std::string>& v) {
  if (!v) {
    return "NULL";
  }
  std::string out = "'";
  for (char c : *v) {
    out += c;
    // A quote inside the text is doubled, as SQL requires: a'b becomes 'a''b'. Without this the
    // literal would end early.
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}
inline std::string sql_int(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

// The numbers are signed so that tests can store out-of-range values such as checks of -1. The
// owner has no default text, so a test that wants the order found by wallet must set it.
struct OrderSeed {
  std::int64_t order_id = 1;
  std::string owner;
  std::string price = "1000000";
  std::int64_t duration = 30;
  std::int64_t step = 1;
  std::int64_t checks = 5;
  std::string per_check = "0";
  std::int64_t shard_bytes = 4096;
  std::int64_t k = 1;
  std::int64_t n = 3;
  std::int64_t placed_at = 900;
  std::optional<std::string> file_key;
};
// The statement ends with a semicolon, so the results of several insert() calls can be joined and
// run as one script. The values must follow the column list, where file_key comes before
// placed_at, unlike in the struct.
inline std::string insert(const OrderSeed& o) {
  return "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, "
         "file_key, placed_at) VALUES (" +
         std::to_string(o.order_id) + ", " + sql_text(o.owner) + ", " + sql_text(o.price) + ", " +
         std::to_string(o.duration) + ", " + std::to_string(o.step) + ", " + std::to_string(o.checks) + ", " +
         sql_text(o.per_check) + ", " + std::to_string(o.shard_bytes) + ", " + std::to_string(o.k) + ", " +
         std::to_string(o.n) + ", " + sql_text(o.file_key) + ", " + std::to_string(o.placed_at) + ");";
}

// The default order_id equals that of OrderSeed, so default seeds belong together. By default a
// slot counts for no check: it needs status 1 and a first period of at least 1.
struct SlotSeed {
  std::int64_t order_id = 1;
  std::int64_t slot = 0;
  std::int64_t status = 0;
  std::optional<std::string> provider;
  std::optional<std::int64_t> first_period;
  std::optional<std::int64_t> last_proof_period;
  std::optional<std::int64_t> last_miss_period;
  std::string collateral = "0";
};
// The root and the leaf count are fixed fillers, the same for each slot. Unset periods and an
// unset provider are written as NULL.
inline std::string insert(const SlotSeed& s) {
  return "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral, first_period, "
         "last_proof_period, last_miss_period) VALUES (" +
         std::to_string(s.order_id) + ", " + std::to_string(s.slot) + ", '0x" + std::string(64, '1') + "', 1, " +
         sql_text(s.provider) + ", " + std::to_string(s.status) + ", " + sql_text(s.collateral) + ", " +
         sql_int(s.first_period) + ", " + sql_int(s.last_proof_period) + ", " + sql_int(s.last_miss_period) + ");";
}

struct EventSeed {
  std::int64_t block = 1;
  std::int64_t log_index = 0;
  std::string tx_hash = "0x" + std::string(64, 'a');
  std::string name;
  std::optional<std::int64_t> order_id;
  std::optional<std::string> owner;
  std::optional<std::string> provider;
  std::string data = "{}";
  std::int64_t ts = 950;
};
// Text fields pass through sql_text, so JSON in data may contain single quotes.
inline std::string insert(const EventSeed& e) {
  return "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) VALUES (" +
         std::to_string(e.block) + ", " + std::to_string(e.log_index) + ", " + sql_text(e.tx_hash) + ", " +
         sql_text(e.name) + ", " + sql_int(e.order_id) + ", " + sql_text(e.owner) + ", " + sql_text(e.provider) +
         ", " + sql_text(e.data) + ", " + std::to_string(e.ts) + ");";
}

}  // namespace velnar::node::api::views::testing
