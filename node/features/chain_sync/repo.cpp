#include "node/features/chain_sync/repo.hpp"

#include <string_view>
#include <utility>

namespace velnar::node::chain_sync::repo {
namespace {

constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpsertOrder =
    "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, placed_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(order_id) DO UPDATE SET owner = excluded.owner, price = excluded.price, duration = excluded.duration,\n"
    "           step = excluded.step, checks = excluded.checks, per_check = excluded.per_check,\n"
    "           shard_bytes = excluded.shard_bytes, k = excluded.k, n = excluded.n";
constexpr std::string_view kInsertOrderIfAbsent =
    "INSERT OR IGNORE INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, placed_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSetManifest =
    "UPDATE chain_orders SET manifest = ? WHERE order_id = ?";
constexpr std::string_view kSetFileKey =
    "UPDATE chain_orders SET file_key = ? WHERE order_id = ?";
constexpr std::string_view kUpsertSlot =
    "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, last_miss_period, matched_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(order_id, slot) DO UPDATE SET root = excluded.root, leaf_count = excluded.leaf_count, provider = excluded.provider,\n"
    "           status = excluded.status, collateral = excluded.collateral, first_period = excluded.first_period,\n"
    "           last_proof_period = excluded.last_proof_period, last_miss_period = excluded.last_miss_period,\n"
    "           matched_at = COALESCE(chain_slots.matched_at, excluded.matched_at)";
constexpr std::string_view kUpsertOffer =
    "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, active, endpoint, posted_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(provider) DO UPDATE SET price = excluded.price, capacity_bytes = excluded.capacity_bytes,\n"
    "           max_duration = excluded.max_duration, tolerance_bps = excluded.tolerance_bps, auto_match = excluded.auto_match,\n"
    "           active = excluded.active, endpoint = excluded.endpoint,\n"
    "           posted_at = CASE WHEN chain_offers.price = excluded.price THEN chain_offers.posted_at ELSE excluded.posted_at END";
constexpr std::string_view kInsertOpenSlot =
    "INSERT OR IGNORE INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral)\n"
    "         VALUES (?, ?, ?, ?, NULL, 0, '0')";
constexpr std::string_view kCancelOpenSlots =
    "UPDATE chain_slots SET status = 3 WHERE order_id = ? AND status = 0";
constexpr std::string_view kLiveOrderIds =
    "SELECT DISTINCT order_id FROM chain_slots WHERE status IN (0, 1)";
// The bytes a host holds are what the market counts against its offer: the
// shards of its matched slots (a terminated or withdrawn slot frees them).
#define VELNAR_OFFER_COLUMNS                                                                                  \
  "SELECT provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match AS \"auto_match: bool\",\n" \
  "           active AS \"active: bool\", endpoint, posted_at,\n"                                               \
  "           (SELECT COALESCE(SUM(o.shard_bytes), 0) FROM chain_slots s JOIN chain_orders o\n"                 \
  "              ON o.order_id = s.order_id WHERE s.provider = chain_offers.provider AND s.status = 1)\n"       \
  "           FROM chain_offers "
constexpr std::string_view kActiveOffers = VELNAR_OFFER_COLUMNS "WHERE active = 1";
constexpr std::string_view kOffer = VELNAR_OFFER_COLUMNS "WHERE provider = ?";
#undef VELNAR_OFFER_COLUMNS
constexpr std::string_view kOrder =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at FROM chain_orders WHERE order_id = ?";
constexpr std::string_view kOrdersByOwner =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at FROM chain_orders WHERE owner = ? ORDER BY order_id DESC";
constexpr std::string_view kAllOrders =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at FROM chain_orders ORDER BY order_id DESC";
constexpr std::string_view kSlots =
    "SELECT order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, last_miss_period, matched_at\n"
    "         FROM chain_slots WHERE order_id = ? ORDER BY slot";
constexpr std::string_view kSlotsOfProvider =
    "SELECT order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, last_miss_period, matched_at\n"
    "         FROM chain_slots WHERE provider = ? ORDER BY order_id, slot";
constexpr std::string_view kEvents =
    "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
    "         WHERE (?1 IS NULL OR name = ?1) AND (?2 IS NULL OR owner = ?2 OR provider = ?2) AND ts >= ?3\n"
    "         ORDER BY block DESC, log_index DESC LIMIT ?4";
constexpr std::string_view kOrderEvents =
    "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
    "         WHERE name = ?1 AND order_id = ?2 ORDER BY block DESC, log_index DESC LIMIT ?3";

std::optional<std::int64_t> saturate_opt(std::optional<std::uint64_t> v) {
  return v ? std::optional<std::int64_t>(saturate_i64(*v)) : std::nullopt;
}

Result<bool> flag(const db::Row& row, std::size_t i) {
  VELNAR_TRY_ASSIGN(std::int64_t v, row.integer(i));
  return v != 0;
}

Result<OfferRow> offer_row(const db::Row& row) {
  OfferRow o;
  VELNAR_TRY_ASSIGN(o.provider, row.text(0));
  VELNAR_TRY_ASSIGN(o.price, row.text(1));
  VELNAR_TRY_ASSIGN(o.capacity_bytes, row.integer(2));
  VELNAR_TRY_ASSIGN(o.max_duration, row.integer(3));
  VELNAR_TRY_ASSIGN(o.tolerance_bps, row.integer(4));
  VELNAR_TRY_ASSIGN(o.auto_match, flag(row, 5));
  VELNAR_TRY_ASSIGN(o.active, flag(row, 6));
  VELNAR_TRY_ASSIGN(o.endpoint, row.text(7));
  VELNAR_TRY_ASSIGN(o.posted_at, row.integer(8));
  VELNAR_TRY_ASSIGN(o.used_bytes, row.integer(9));
  return o;
}

Result<OrderRow> order_row(const db::Row& row) {
  OrderRow o;
  VELNAR_TRY_ASSIGN(o.order_id, row.integer(0));
  VELNAR_TRY_ASSIGN(o.owner, row.text(1));
  VELNAR_TRY_ASSIGN(o.price, row.text(2));
  VELNAR_TRY_ASSIGN(o.duration, row.integer(3));
  VELNAR_TRY_ASSIGN(o.step, row.integer(4));
  VELNAR_TRY_ASSIGN(o.checks, row.integer(5));
  VELNAR_TRY_ASSIGN(o.per_check, row.text(6));
  VELNAR_TRY_ASSIGN(o.shard_bytes, row.integer(7));
  VELNAR_TRY_ASSIGN(o.k, row.integer(8));
  VELNAR_TRY_ASSIGN(o.n, row.integer(9));
  VELNAR_TRY_ASSIGN(o.manifest, row.optional_blob(10));
  VELNAR_TRY_ASSIGN(o.file_key, row.optional_text(11));
  VELNAR_TRY_ASSIGN(o.placed_at, row.integer(12));
  return o;
}

Result<SlotRow> slot_row(const db::Row& row) {
  SlotRow s;
  VELNAR_TRY_ASSIGN(s.order_id, row.integer(0));
  VELNAR_TRY_ASSIGN(s.slot, row.integer(1));
  VELNAR_TRY_ASSIGN(s.root, row.text(2));
  VELNAR_TRY_ASSIGN(s.leaf_count, row.integer(3));
  VELNAR_TRY_ASSIGN(s.provider, row.optional_text(4));
  VELNAR_TRY_ASSIGN(s.status, row.integer(5));
  VELNAR_TRY_ASSIGN(s.collateral, row.text(6));
  VELNAR_TRY_ASSIGN(s.first_period, row.optional_integer(7));
  VELNAR_TRY_ASSIGN(s.last_proof_period, row.optional_integer(8));
  VELNAR_TRY_ASSIGN(s.last_miss_period, row.optional_integer(9));
  VELNAR_TRY_ASSIGN(s.matched_at, row.optional_integer(10));
  return s;
}

Result<EventRow> event_row(const db::Row& row) {
  EventRow e;
  VELNAR_TRY_ASSIGN(e.id, row.integer(0));
  VELNAR_TRY_ASSIGN(e.block, row.integer(1));
  VELNAR_TRY_ASSIGN(e.tx_hash, row.text(2));
  VELNAR_TRY_ASSIGN(e.name, row.text(3));
  VELNAR_TRY_ASSIGN(e.order_id, row.optional_integer(4));
  VELNAR_TRY_ASSIGN(e.owner, row.optional_text(5));
  VELNAR_TRY_ASSIGN(e.provider, row.optional_text(6));
  VELNAR_TRY_ASSIGN(e.data, row.text(7));
  VELNAR_TRY_ASSIGN(e.ts, row.integer(8));
  return e;
}

// Every row decoded, or the first decoding error (no partial list).
template <typename T, typename Decode>
Result<std::vector<T>> decode_all(const std::vector<db::Row>& rows, Decode decode) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    VELNAR_TRY_ASSIGN(T value, decode(row));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

Task<Result<void>> insert_event(db::Pool pool, std::uint64_t block, std::uint64_t log_index, std::string tx_hash,
                                std::string name, std::optional<std::uint64_t> order_id,
                                std::optional<std::string> owner, std::optional<std::string> provider,
                                std::string data, std::int64_t ts) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kInsertEvent, {saturate_i64(block), saturate_i64(log_index), tx_hash, name,
                                        saturate_opt(order_id), owner, provider, data, ts}));
    return {};
  });
}

Task<Result<void>> upsert_order(db::Pool pool, OrderView terms, std::uint64_t order_id, std::int64_t placed_at) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kUpsertOrder, {saturate_i64(order_id), terms.owner, terms.price, saturate_i64(terms.duration),
                                        saturate_i64(terms.step), saturate_i64(terms.checks), terms.per_check,
                                        saturate_i64(terms.shard_bytes), terms.k, terms.n, placed_at}));
    return {};
  });
}

Task<Result<void>> insert_order_if_absent(db::Pool pool, OrderView terms, std::uint64_t order_id,
                                          std::int64_t placed_at) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kInsertOrderIfAbsent,
                         {saturate_i64(order_id), terms.owner, terms.price, saturate_i64(terms.duration),
                          saturate_i64(terms.step), saturate_i64(terms.checks), terms.per_check,
                          saturate_i64(terms.shard_bytes), terms.k, terms.n, placed_at}));
    return {};
  });
}

Task<Result<void>> set_manifest(db::Pool pool, std::uint64_t order_id, std::vector<std::uint8_t> manifest) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kSetManifest, {manifest, saturate_i64(order_id)}));
    return {};
  });
}

Task<Result<void>> set_file_key(db::Pool pool, std::uint64_t order_id, std::string file_key) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kSetFileKey, {file_key, saturate_i64(order_id)}));
    return {};
  });
}

Task<Result<void>> upsert_slot(db::Pool pool, SlotWrite s) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kUpsertSlot, {saturate_i64(s.order_id), s.slot, s.root, saturate_i64(s.leaf_count), s.provider,
                                       s.status, s.collateral, saturate_i64(s.first_period),
                                       saturate_i64(s.last_proof_period), saturate_i64(s.last_miss_period),
                                       s.matched_at}));
    return {};
  });
}

Task<Result<void>> upsert_offer(db::Pool pool, OfferWrite o) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kUpsertOffer, {o.provider, o.price, saturate_i64(o.capacity_bytes),
                                        saturate_i64(o.max_duration), o.tolerance_bps, o.auto_match, o.active,
                                        o.endpoint, o.posted_at}));
    return {};
  });
}

Task<Result<void>> insert_open_slot(db::Pool pool, std::uint64_t order_id, std::uint32_t slot, std::string root,
                                    std::uint64_t leaf_count) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kInsertOpenSlot, {saturate_i64(order_id), slot, root, saturate_i64(leaf_count)}));
    return {};
  });
}

Task<Result<void>> cancel_open_slots(db::Pool pool, std::uint64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kCancelOpenSlots, {saturate_i64(order_id)}));
    return {};
  });
}

Task<Result<std::vector<std::int64_t>>> live_order_ids(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<std::int64_t>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kLiveOrderIds));
    return decode_all<std::int64_t>(rows, [](const db::Row& r) { return r.integer(0); });
  });
}

Task<Result<std::vector<OfferRow>>> active_offers(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<OfferRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kActiveOffers));
    return decode_all<OfferRow>(rows, offer_row);
  });
}

Task<Result<std::optional<OfferRow>>> offer(db::Pool pool, std::string provider) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<OfferRow>> {
    VELNAR_TRY_ASSIGN(auto row, c.query_optional(kOffer, {provider}));
    if (!row) {
      return std::optional<OfferRow>();
    }
    VELNAR_TRY_ASSIGN(OfferRow o, offer_row(*row));
    return std::optional<OfferRow>(std::move(o));
  });
}

Task<Result<std::optional<OrderRow>>> order(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<OrderRow>> {
    VELNAR_TRY_ASSIGN(auto row, c.query_optional(kOrder, {order_id}));
    if (!row) {
      return std::optional<OrderRow>();
    }
    VELNAR_TRY_ASSIGN(OrderRow o, order_row(*row));
    return std::optional<OrderRow>(std::move(o));
  });
}

Task<Result<std::vector<OrderRow>>> orders_by_owner(db::Pool pool, std::string owner) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<OrderRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kOrdersByOwner, {owner}));
    return decode_all<OrderRow>(rows, order_row);
  });
}

Task<Result<std::vector<OrderRow>>> all_orders(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<OrderRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kAllOrders));
    return decode_all<OrderRow>(rows, order_row);
  });
}

Task<Result<std::vector<SlotRow>>> slots(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<SlotRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kSlots, {order_id}));
    return decode_all<SlotRow>(rows, slot_row);
  });
}

Task<Result<std::vector<SlotRow>>> slots_of_provider(db::Pool pool, std::string provider) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<SlotRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kSlotsOfProvider, {provider}));
    return decode_all<SlotRow>(rows, slot_row);
  });
}

Task<Result<std::vector<EventRow>>> events(db::Pool pool, std::optional<std::string> name,
                                           std::optional<std::string> party, std::int64_t since, std::int64_t limit) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<EventRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kEvents, {name, party, since, limit}));
    return decode_all<EventRow>(rows, event_row);
  });
}

Task<Result<std::vector<EventRow>>> order_events(db::Pool pool, std::string name, std::uint64_t order_id,
                                                 std::int64_t limit) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<EventRow>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kOrderEvents, {name, saturate_i64(order_id), limit}));
    return decode_all<EventRow>(rows, event_row);
  });
}

}  // namespace velnar::node::chain_sync::repo
