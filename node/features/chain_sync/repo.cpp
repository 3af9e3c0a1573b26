/*
 * Runs one fixed SQL text per function inside a lambda given to pool.run, which binds the
 * arguments or reads the rows. Writes bring 64-bit unsigned values into the signed column range
 * first, and the conflict clauses decide which stored columns survive a repeated write. Reads
 * other than the plain id list hand their result to a row reader whose members stand in
 * select-list order. Values bind to the placeholders by position, so a statement, its argument
 * list and its reader must change together. No function here joins two statements into one
 * transaction.
 */
#include "node/features/chain_sync/repo.hpp"

#include <string_view>
#include <utility>

#include "node/shared/db/row_reader.hpp"

namespace velnar::node::chain_sync::repo {
namespace {

// OR IGNORE in SQLite skips a row that breaks a NOT NULL or CHECK rule as quietly as a duplicate,
// so success does not prove that a row was added.
constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// excluded is the row that was offered. placed_at is inserted but absent from the update list: a
// row first written with 100 keeps 100 when written again with 200. manifest and file_key are not
// named at all, so a rewrite cannot clear them.
constexpr std::string_view kUpsertOrder =
    "INSERT INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, placed_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(order_id) DO UPDATE SET owner = excluded.owner, price = excluded.price, duration = excluded.duration,\n"
    "           step = excluded.step, checks = excluded.checks, per_check = excluded.per_check,\n"
    "           shard_bytes = excluded.shard_bytes, k = excluded.k, n = excluded.n";
constexpr std::string_view kInsertOrderIfAbsent =
    "INSERT OR IGNORE INTO chain_orders (order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, placed_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// A plain UPDATE creates no row, so the order must have been written before its manifest or file
// key, or the value is dropped without an error.
constexpr std::string_view kSetManifest =
    "UPDATE chain_orders SET manifest = ? WHERE order_id = ?";
constexpr std::string_view kSetFileKey =
    "UPDATE chain_orders SET file_key = ? WHERE order_id = ?";
// COALESCE takes the stored matched_at first: NULL, then 50, then 70 leaves 50, and a later NULL
// does not erase it. The other listed columns follow the newest write, so a write without a
// provider clears the stored one.
constexpr std::string_view kUpsertSlot =
    "INSERT INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, last_miss_period, matched_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(order_id, slot) DO UPDATE SET root = excluded.root, leaf_count = excluded.leaf_count, provider = excluded.provider,\n"
    "           status = excluded.status, collateral = excluded.collateral, first_period = excluded.first_period,\n"
    "           last_proof_period = excluded.last_proof_period, last_miss_period = excluded.last_miss_period,\n"
    "           matched_at = COALESCE(chain_slots.matched_at, excluded.matched_at)";
// SQLite evaluates the right-hand sides against the row as it was before the update, so the CASE
// still sees the old price although price is assigned earlier in the list. Price 10 posted at 100
// and written again at 200 keeps 100; price 12 at 300 moves it to 300.
constexpr std::string_view kUpsertOffer =
    "INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, active, endpoint, posted_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "         ON CONFLICT(provider) DO UPDATE SET price = excluded.price, capacity_bytes = excluded.capacity_bytes,\n"
    "           max_duration = excluded.max_duration, tolerance_bps = excluded.tolerance_bps, auto_match = excluded.auto_match,\n"
    "           active = excluded.active, endpoint = excluded.endpoint,\n"
    "           posted_at = CASE WHEN chain_offers.price = excluded.price THEN chain_offers.posted_at ELSE excluded.posted_at END";
// The literal 0 is kSlotOpen. Because an existing row wins, this cannot turn a matched slot back
// into an open one or replace its root.
constexpr std::string_view kInsertOpenSlot =
    "INSERT OR IGNORE INTO chain_slots (order_id, slot, root, leaf_count, provider, status, collateral)\n"
    "         VALUES (?, ?, ?, ?, NULL, 0, '0')";
// 3 and 0 are kSlotCancelled and kSlotOpen from model.hpp, written as literals that must follow
// those constants. A second run finds no open slot and changes nothing.
constexpr std::string_view kCancelOpenSlots =
    "UPDATE chain_slots SET status = 3 WHERE order_id = ? AND status = 0";
// Open or matched slots make an order live. DISTINCT folds its several slots into one id; an order
// without slot rows does not appear.
constexpr std::string_view kLiveOrderIds =
    "SELECT DISTINCT order_id FROM chain_slots WHERE status IN (0, 1)";
// The bytes a host holds are what the market counts against its offer: the
// shards of its matched slots (a terminated or withdrawn slot frees them). The
// chain bounds them only by the host's own capacity, so the sum saturates.
#define VELNAR_OFFER_COLUMNS                                                                                  \
  "SELECT provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match AS \"auto_match: bool\",\n" \
  "           active AS \"active: bool\", endpoint, posted_at,\n"                                               \
  "           (SELECT COALESCE(sum_saturating(o.shard_bytes), 0) FROM chain_slots s JOIN chain_orders o\n"      \
  "              ON o.order_id = s.order_id WHERE s.provider = chain_offers.provider AND s.status = 1)\n"       \
  "           FROM chain_offers "
// The column text is pasted in as a string literal, so both offer statements fit kOfferRow. Two
// matched slots of 100 shard bytes and a terminated one give 200 used bytes; with no matched slot
// COALESCE turns the NULL into 0. The inner join skips a slot whose order has no row.
// sum_saturating is no SQLite built-in, so the connection must have it registered before these
// statements can be prepared.
constexpr std::string_view kActiveOffers = VELNAR_OFFER_COLUMNS "WHERE active = 1";
constexpr std::string_view kOffer = VELNAR_OFFER_COLUMNS "WHERE provider = ?";
#undef VELNAR_OFFER_COLUMNS
// The three order statements repeat one select list, and kOrderRow reads them all. A new column
// has to go into each of them and into the reader at the same place.
constexpr std::string_view kOrder =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at FROM chain_orders WHERE order_id = ?";
constexpr std::string_view kOrdersByOwner =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at FROM chain_orders WHERE owner = ? ORDER BY order_id DESC";
constexpr std::string_view kAllOrders =
    "SELECT order_id, owner, price, duration, step, checks, per_check, shard_bytes, k, n, manifest, file_key, placed_at FROM chain_orders ORDER BY order_id DESC";
// Shares its select list with kSlotsOfProvider, since kSlotRow reads both.
constexpr std::string_view kSlots =
    "SELECT order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, last_miss_period, matched_at\n"
    "         FROM chain_slots WHERE order_id = ? ORDER BY slot";
constexpr std::string_view kSlotsOfProvider =
    "SELECT order_id, slot, root, leaf_count, provider, status, collateral, first_period, last_proof_period, last_miss_period, matched_at\n"
    "         FROM chain_slots WHERE provider = ? ORDER BY order_id, slot";
// Numbered placeholders let one bound value serve several tests: ?1 is the name, ?2 the party, ?3
// the earliest ts (inclusive), ?4 the limit. A NULL name or party makes its own test true, so the
// filter drops out. A party matches as owner or as provider. SQLite reads a negative LIMIT as no
// limit.
constexpr std::string_view kEvents =
    "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
    "         WHERE (?1 IS NULL OR name = ?1) AND (?2 IS NULL OR owner = ?2 OR provider = ?2) AND ts >= ?3\n"
    "         ORDER BY block DESC, log_index DESC LIMIT ?4";
// Here ?3 is the limit, not a time as in kEvents; there is no lower bound on ts.
constexpr std::string_view kOrderEvents =
    "SELECT id, block, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events\n"
    "         WHERE name = ?1 AND order_id = ?2 ORDER BY block DESC, log_index DESC LIMIT ?3";

// An absent value stays absent and is stored as NULL, while a present 0 stays 0. 2^63 becomes 2^63
// - 1.
std::optional<std::int64_t> saturate_opt(std::optional<std::uint64_t> v) {
  return v ? std::optional<std::int64_t>(saturate_i64(*v)) : std::nullopt;
}

// The readers follow the select lists above, column by column.
constexpr db::RowReader kOfferRow{&OfferRow::provider,     &OfferRow::price,         &OfferRow::capacity_bytes,
                                  &OfferRow::max_duration, &OfferRow::tolerance_bps, &OfferRow::auto_match,
                                  &OfferRow::active,       &OfferRow::endpoint,      &OfferRow::posted_at,
                                  &OfferRow::used_bytes};
// manifest and file_key are optional members because the inserts leave both out; they arrive by
// separate updates.
constexpr db::RowReader kOrderRow{&OrderRow::order_id, &OrderRow::owner,  &OrderRow::price,     &OrderRow::duration,
                                  &OrderRow::step,     &OrderRow::checks, &OrderRow::per_check, &OrderRow::shard_bytes,
                                  &OrderRow::k,        &OrderRow::n,      &OrderRow::manifest,  &OrderRow::file_key,
                                  &OrderRow::placed_at};
// provider is optional because an open slot is inserted with NULL there; that insert does not name
// the periods or matched_at either.
constexpr db::RowReader kSlotRow{&SlotRow::order_id,         &SlotRow::slot,         &SlotRow::root,
                                 &SlotRow::leaf_count,       &SlotRow::provider,     &SlotRow::status,
                                 &SlotRow::collateral,       &SlotRow::first_period, &SlotRow::last_proof_period,
                                 &SlotRow::last_miss_period, &SlotRow::matched_at};
// log_index only sorts the rows and is not selected, so it has no member here.
constexpr db::RowReader kEventRow{&EventRow::id,       &EventRow::block,    &EventRow::tx_hash,
                                  &EventRow::name,     &EventRow::order_id, &EventRow::owner,
                                  &EventRow::provider, &EventRow::data,     &EventRow::ts};

}  // namespace

// The parameters are taken by value and live in the coroutine frame, so the references the lambda
// captures stay valid until the awaited pool.run is done. The other functions here rely on the
// same rule; a reference parameter could outlive what it refers to.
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

// The owner is bound as it comes, so any lowering of the address belongs before the call. The id
// is saturated just as in set_manifest and set_file_key, which lets them meet the same row.
Task<Result<void>> upsert_order(db::Pool pool, OrderView terms, std::uint64_t order_id, std::int64_t placed_at) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    VELNAR_TRY(c.execute(kUpsertOrder, {saturate_i64(order_id), terms.owner, terms.price, saturate_i64(terms.duration),
                                        saturate_i64(terms.step), saturate_i64(terms.checks), terms.per_check,
                                        saturate_i64(terms.shard_bytes), terms.k, terms.n, placed_at}));
    return {};
  });
}

// Binds the same eleven values in the same order as upsert_order; only the SQL differs. A row
// already present keeps even terms that differ from these.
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
    // The manifest comes first because SET stands before WHERE in the statement.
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

// The periods are plain numbers in SlotWrite, so a period of 0 is stored as 0 and not as NULL.
Task<Result<void>> upsert_slot(db::Pool pool, SlotWrite s) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<void> {
    // slot and status are narrower than 64 bits and fit the signed column without saturation.
    VELNAR_TRY(c.execute(kUpsertSlot, {saturate_i64(s.order_id), s.slot, s.root, saturate_i64(s.leaf_count), s.provider,
                                       s.status, s.collateral, saturate_i64(s.first_period),
                                       saturate_i64(s.last_proof_period), saturate_i64(s.last_miss_period),
                                       s.matched_at}));
    return {};
  });
}

// The posted_at given here is only a candidate: it is stored for a new provider or a changed
// price, and otherwise dropped.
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
    // Only four values are bound; status, collateral and the missing provider are literals in the
    // statement.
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

// The ids come back as stored, that is after saturation, and can go straight to order and slots. A
// single column needs no row reader.
Task<Result<std::vector<std::int64_t>>> live_order_ids(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<std::int64_t>> {
    VELNAR_TRY_ASSIGN(auto rows, c.query(kLiveOrderIds));
    return db::column_values<std::int64_t>(rows);
  });
}

Task<Result<std::vector<OfferRow>>> active_offers(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<OfferRow>> {
    return kOfferRow.all(c.query(kActiveOffers));
  });
}

// The optional sits inside the Result, which keeps a provider without an offer apart from a
// database failure.
Task<Result<std::optional<OfferRow>>> offer(db::Pool pool, std::string provider) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<OfferRow>> {
    return kOfferRow.optional(c.query_optional(kOffer, {provider}));
  });
}

// Takes the id in its stored form. A caller holding an unsigned id must put it through
// saturate_i64 first to reach the row the writes made.
Task<Result<std::optional<OrderRow>>> order(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::optional<OrderRow>> {
    return kOrderRow.optional(c.query_optional(kOrder, {order_id}));
  });
}

Task<Result<std::vector<OrderRow>>> orders_by_owner(db::Pool pool, std::string owner) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<OrderRow>> {
    return kOrderRow.all(c.query(kOrdersByOwner, {owner}));
  });
}

// Loads every order, manifests included, with no limit, so time and memory grow with the table.
Task<Result<std::vector<OrderRow>>> all_orders(db::Pool pool) {
  co_return co_await pool.run([](db::Connection& c) -> Result<std::vector<OrderRow>> {
    return kOrderRow.all(c.query(kAllOrders));
  });
}

Task<Result<std::vector<SlotRow>>> slots(db::Pool pool, std::int64_t order_id) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<SlotRow>> {
    return kSlotRow.all(c.query(kSlots, {order_id}));
  });
}

// There is no status filter, so cancelled, terminated and withdrawn slots that still name the
// provider are returned too. Open slots with a NULL provider cannot match.
Task<Result<std::vector<SlotRow>>> slots_of_provider(db::Pool pool, std::string provider) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<SlotRow>> {
    return kSlotRow.all(c.query(kSlotsOfProvider, {provider}));
  });
}

Task<Result<std::vector<EventRow>>> events(db::Pool pool, std::optional<std::string> name,
                                           std::optional<std::string> party, std::int64_t since, std::int64_t limit) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<EventRow>> {
    // The list follows the numbers ?1 to ?4; an empty optional binds as NULL and switches its
    // filter off.
    return kEventRow.all(c.query(kEvents, {name, party, since, limit}));
  });
}

// Unlike order and slots, this read takes the unsigned id and saturates it itself, matching what
// insert_event stored.
Task<Result<std::vector<EventRow>>> order_events(db::Pool pool, std::string name, std::uint64_t order_id,
                                                 std::int64_t limit) {
  co_return co_await pool.run([&](db::Connection& c) -> Result<std::vector<EventRow>> {
    return kEventRow.all(c.query(kOrderEvents, {name, saturate_i64(order_id), limit}));
  });
}

}  // namespace velnar::node::chain_sync::repo
