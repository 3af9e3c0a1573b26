/*
 * Copies market state from a chain source into database tables and serves reads from those tables.
 * A step fetches the logs of the next window, stores events and order terms while collecting the
 * hosts and orders they name, then re-reads those offers and slots from the source and stores the
 * cursor last. Because a failed step repeats its window, its writes have to tolerate running
 * twice. The recording operations write the node's own changes to the same tables, and an atomic
 * version counter tells readers that something may have changed.
 */
#include "node/features/chain_sync/service.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/u128.hpp"
#include "node/features/chain_sync/events.hpp"
#include "node/features/chain_sync/repo.hpp"
#include "node/shared/db/kv.hpp"
#include "node/shared/integrations/chain/hex.hpp"

namespace velnar::node::chain_sync {
namespace {

using nlohmann::json;

std::string hex_of(core::ByteView bytes) { return chain::to_hex(bytes); }

// Amounts are 256 bits wide, so they go into the JSON as decimal text; a JSON number could not
// carry them exactly.
std::string amount(const chain::U256& value) { return value.to_decimal(); }

// What one market log becomes: its JSON fields, its three columns, and the
// follow-up writes of the events that carry an order's terms or file key.
struct EventFields {
  // Starts as an empty object rather than JSON null, so an event without fields is stored as "{}".
  json data = json::object();
  std::optional<std::uint64_t> order_id;
  std::optional<std::string> owner;
  std::optional<std::string> provider;
  // Separate from order_id, which just fills the event's column: a value here makes the step
  // re-read the order's slots. PaymentReleased, for instance, sets order_id alone.
  std::optional<std::uint64_t> touched_order;
  std::optional<core::Address> touched_host;
  // OrderPlaced: the order to read from the market, and its manifest.
  std::optional<std::vector<std::uint8_t>> placed_manifest;
  // MarkedPublic: the file key text.
  std::optional<std::string> file_key;
  // RetrievalOpened: the owner comes from the indexed order.
  bool owner_from_index = false;
};

// An indexed address is padded on the left to 32 bytes, so the address is the last 20 bytes, from
// offset 12.
core::Address address_of_topic(const core::Bytes32& topic) {
  core::Address a{};
  std::copy(topic.begin() + 12, topic.end(), a.begin());
  return a;
}

// The rule of each event name. A log that does not decode as its event keeps
// an empty object and no columns.
EventFields fields_of(std::string_view name, const chain::SyncLog& log) {
  EventFields f;
  const events::Topics topics(log.topics);
  const core::ByteView data(log.data);
  // The host comes straight from the topic, and the first topic is the event signature, so two are
  // needed. The offer's values are not taken from the log; the step reads the current offer from
  // the source through touched_host.
  if (name == "OfferPosted" || name == "OfferWithdrawn") {
    if (topics.size() >= 2) {
      f.provider = events::topic_addr(topics[1]);
      f.touched_host = address_of_topic(topics[1]);
    }
  } else if (name == "OrderPlaced") {
    if (auto e = events::decode<events::OrderPlaced>(topics, data)) {
      f.data = {{"price", amount(e->price)}, {"duration", e->duration},   {"step", e->step},
                {"checks", e->checks},       {"shard_bytes", e->shard_bytes}, {"k", e->k},
                {"n", e->n}};
      f.order_id = e->order_id;
      f.owner = hex_of(e->owner);
      f.touched_order = e->order_id;
      // Set even when the manifest is empty, because its presence is what tells the step to fetch
      // and store the order's terms. order_id is set in the same branch, and the step relies on
      // that when it dereferences it.
      f.placed_manifest = std::move(e->manifest);
    }
  } else if (name == "SlotMatched") {
    if (auto e = events::decode<events::SlotMatched>(topics, data)) {
      f.data = {{"slot", e->slot}, {"first_period", e->first_period}, {"collateral", amount(e->collateral)}};
      f.order_id = e->order_id;
      f.provider = hex_of(e->provider);
      f.touched_order = e->order_id;
    }
  } else if (name == "OrderCancelled") {
    if (auto e = events::decode<events::OrderCancelled>(topics, data)) {
      f.data = {{"slots", e->slots}, {"refund", amount(e->refund)}};
      f.order_id = e->order_id;
      f.owner = hex_of(e->owner);
      f.touched_order = e->order_id;
    }
  } else if (name == "PeriodOpened") {
    // Concerns no single order or party, so the three columns stay empty and a party filter does
    // not find it.
    if (auto e = events::decode<events::PeriodOpened>(topics, data)) {
      f.data = {{"period", e->period}, {"seed", hex_of(e->seed)}};
    }
  } else if (name == "ProofAccepted") {
    if (auto e = events::decode<events::ProofAccepted>(topics, data)) {
      f.data = {{"period", e->period}, {"step", e->step}};
      f.owner = hex_of(e->owner);
      f.provider = hex_of(e->provider);
    }
  } else if (name == "ReceiptAccepted") {
    if (auto e = events::decode<events::ReceiptAccepted>(topics, data)) {
      f.data = {{"period", e->period}, {"step", e->step}, {"points", e->points}};
      f.owner = hex_of(e->owner);
      f.provider = hex_of(e->provider);
    }
  } else if (name == "Slashed") {
    if (auto e = events::decode<events::Slashed>(topics, data)) {
      f.data = {{"slot", e->slot},
                {"period", e->period},
                {"miss_number", e->miss_number},
                {"cause", e->cause},
                {"amount_to_owner", amount(e->amount_to_owner)},
                {"refund_to_owner", amount(e->refund_to_owner)}};
      f.order_id = e->order_id;
      f.owner = hex_of(e->owner);
      f.provider = hex_of(e->provider);
      f.touched_order = e->order_id;
    }
  } else if (name == "RewardsSettled") {
    if (auto e = events::decode<events::RewardsSettled>(topics, data)) {
      f.data = {{"check", e->check}, {"winners", e->winners}, {"pool", amount(e->pool)}};
      f.order_id = e->order_id;
    }
  } else if (name == "RetrievalOpened") {
    if (auto e = events::decode<events::RetrievalOpened>(topics, data)) {
      f.data = {{"challenge_id", e->challenge_id}, {"slot", e->slot},
                {"leaf_start", e->leaf_start},     {"leaf_count", e->leaf_count},
                {"deadline", e->deadline},         {"refund", amount(e->refund)}};
      f.order_id = e->order_id;
      f.provider = hex_of(e->provider);
      // The owner is left for the step to fill, since it needs a database read and this function
      // works from the log alone.
      f.owner_from_index = true;
    }
  } else if (name == "RetrievalAnswered") {
    // Has no order id to store; the challenge_id in the JSON is what links it to its
    // RetrievalOpened event.
    if (auto e = events::decode<events::RetrievalAnswered>(topics, data)) {
      f.data = {{"challenge_id", e->challenge_id}, {"data", hex_of(e->data)}};
    }
  } else if (name == "MarkedPublic") {
    if (auto e = events::decode<events::MarkedPublic>(topics, data)) {
      f.order_id = e->order_id;
      // The key goes to the order row and not into the event's JSON, which stays "{}" for this
      // event.
      f.file_key = hex_of(e->file_key);
    }
  } else if (name == "CollateralWithdrawn") {
    if (auto e = events::decode<events::CollateralWithdrawn>(topics, data)) {
      f.data = {{"slot", e->slot}, {"collateral", amount(e->collateral)}, {"unpaid", amount(e->unpaid)}};
      f.order_id = e->order_id;
      f.provider = hex_of(e->provider);
      f.touched_order = e->order_id;
    }
  } else if (name == "PaymentReleased") {
    if (auto e = events::decode<events::PaymentReleased>(topics, data)) {
      f.data = {{"slot", e->slot}, {"period", e->period}, {"kind", e->kind}, {"amount", amount(e->amount)}};
      f.order_id = e->order_id;
      f.provider = hex_of(e->provider);
    }
  }
  return f;
}

// A block time as the signed column stores it: 0 when it does not fit.
std::int64_t row_time(std::uint64_t ts) {
  // The comparison is made in unsigned arithmetic before the cast: 2^63 - 1 is kept, 2^63 becomes
  // 0. A row with time 0 is then found only by reads whose since is 0 or less.
  return ts > static_cast<std::uint64_t>(kI64Max) ? 0 : static_cast<std::int64_t>(ts);
}

}  // namespace

ChainSyncService::ChainSyncService(db::Pool pool, std::shared_ptr<const clock::Clock> clock,
                                   std::uint64_t start_block)
    : pool_(std::move(pool)), clock_(std::move(clock)), start_block_(start_block) {}

std::shared_ptr<ChainSyncService> build(db::Pool pool, std::shared_ptr<const clock::Clock> clock,
                                        std::uint64_t start_block) {
  return std::make_shared<ChainSyncService>(std::move(pool), std::move(clock), start_block);
}

std::int64_t ChainSyncService::now() const { return saturate_i64(clock_->now()); }

Task<Result<std::uint64_t>> ChainSyncService::read_cursor() const {
  std::string key(kCursorKey);
  VELNAR_CO_TRY_ASSIGN(std::optional<std::string> stored, co_await db::kv_get(pool_, std::move(key)));
  if (!stored) {
    // With a start block of 100 this answers 99, so the first window begins at 100. A start of 0
    // cannot go one lower without wrapping, so it answers 0 and the first window begins at block
    // 1.
    co_return start_block_ == 0 ? 0 : start_block_ - 1;
  }
  std::optional<std::uint64_t> cursor = parse_cursor(*stored);
  if (!cursor) {
    // A cursor that does not parse is an error and not a fresh start, so a damaged value cannot
    // silently cause the whole chain to be indexed again.
    co_return AppError::storage(std::string(kCorruptCursor));
  }
  co_return *cursor;
}

// The cursor is written after everything else, so an early return at any point leaves the window
// to be repeated. That works because the writes are repeatable: events keep the first row of a
// block and log index, and the upserts keep the first placing and match times. A new write added
// here has to keep that property.
Task<Result<std::uint64_t>> ChainSyncService::step(std::shared_ptr<const chain::SyncSource> source) {
  VELNAR_CO_TRY_ASSIGN(const std::uint64_t head, co_await source->head());
  VELNAR_CO_TRY_ASSIGN(const std::uint64_t cursor, co_await read_cursor());
  // Also covers a source whose head is behind the stored cursor. Without this exit, the
  // subtraction at the end could wrap.
  if (head <= cursor) {
    lagging_.store(false, std::memory_order_release);
    co_return 0;
  }
  // cursor < head, so cursor + 1 cannot overflow; the window's far end can.
  const std::uint64_t reach = add_saturating(cursor, kWindowBlocks);
  const std::uint64_t from = cursor + 1;
  const std::uint64_t to = std::min(reach, head);
  // Stored before the logs are fetched, so the flag reflects the distance to the head even when
  // the rest of the step fails.
  lagging_.store(reach < head, std::memory_order_release);

  VELNAR_CO_TRY_ASSIGN(std::vector<chain::SyncLog> logs, co_await source->logs(from, to));

  // Caches block times for this step, so several logs of one block cost one request. The two sets
  // likewise reduce repeated mentions of an order or host to a single refresh.
  std::map<std::uint64_t, std::uint64_t> block_times;
  std::set<std::uint64_t> touched_orders;
  std::set<core::Address> touched_hosts;
  for (const chain::SyncLog& log : logs) {
    if (log.topics.empty()) {
      continue;
    }
    // The first topic identifies the event. Logs without topics or with an unknown first topic are
    // skipped before any request is made for their block time.
    const std::optional<std::string_view> name = events::name_of(log.topics[0]);
    if (!name) {
      continue;
    }
    // A log without a block number is filed under the last block of the window.
    const std::uint64_t block = log.block_number.value_or(to);
    std::uint64_t ts = 0;
    if (auto known = block_times.find(block); known != block_times.end()) {
      ts = known->second;
    } else {
      VELNAR_CO_TRY_ASSIGN(ts, co_await source->block_ts(block));
      block_times.emplace(block, ts);
    }
    const std::int64_t time = row_time(ts);

    EventFields f = fields_of(*name, log);
    if (f.touched_order) {
      touched_orders.insert(*f.touched_order);
    }
    if (f.touched_host) {
      touched_hosts.insert(*f.touched_host);
    }
    // The log does not supply all terms, so they are read from the source. The row must exist
    // before the manifest is set, because setting the manifest of a missing order succeeds and
    // stores nothing. The block's time becomes the placing time if the order is new.
    if (f.placed_manifest) {
      const std::uint64_t id = *f.order_id;
      VELNAR_CO_TRY_ASSIGN(chain::OrderView terms, co_await source->order(id));
      VELNAR_CO_TRY(co_await repo::upsert_order(pool_, std::move(terms), id, time));
      VELNAR_CO_TRY(co_await repo::set_manifest(pool_, id, std::move(*f.placed_manifest)));
    }
    if (f.file_key) {
      VELNAR_CO_TRY(co_await repo::set_file_key(pool_, *f.order_id, std::move(*f.file_key)));
    }
    // An order placed earlier in the same window is already found here, because its row was
    // written when its own log was handled. If the order is not indexed, the owner column stays
    // empty.
    if (f.owner_from_index) {
      VELNAR_CO_TRY_ASSIGN(std::optional<OrderRow> indexed, co_await repo::order(pool_, saturate_i64(*f.order_id)));
      if (indexed) {
        f.owner = std::move(indexed->owner);
      }
    }

    std::string tx_hash = log.transaction_hash ? hex_of(*log.transaction_hash) : std::string();
    std::string name_text(*name);
    std::string data = f.data.dump();
    VELNAR_CO_TRY(co_await repo::insert_event(pool_, block, log.log_index.value_or(0), std::move(tx_hash),
                                              std::move(name_text), f.order_id, std::move(f.owner),
                                              std::move(f.provider), std::move(data), time));
  }

  // One clock reading serves the whole refresh, so offers, late orders and new matches of this
  // step share the same time.
  const std::int64_t now_s = now();
  for (const core::Address& host : touched_hosts) {
    // Reads the offer as it is now, not as it was at the event's block. Two price changes in one
    // window therefore end up as one upsert with the latest values.
    VELNAR_CO_TRY_ASSIGN(chain::OfferView view, co_await source->offer(host));
    repo::OfferWrite write{hex_of(host),     std::move(view.price), view.capacity_bytes,     view.max_duration,
                           view.tolerance_bps, view.auto_match,     view.active,             std::move(view.endpoint),
                           now_s};
    VELNAR_CO_TRY(co_await repo::upsert_offer(pool_, std::move(write)));
  }

  // Read after the logs are applied and merged with the touched orders, so live orders are
  // refreshed even when no log named them, and an order in both groups is refreshed once.
  VELNAR_CO_TRY_ASSIGN(std::vector<std::int64_t> live, co_await repo::live_order_ids(pool_));
  std::set<std::uint64_t> refresh = std::move(touched_orders);
  for (std::int64_t id : live) {
    // A negative id would become a huge unsigned one in the cast, -1 for instance 2^64 - 1, and be
    // requested from the source.
    if (id >= 0) {
      refresh.insert(static_cast<std::uint64_t>(id));
    }
  }
  for (std::uint64_t id : refresh) {
    VELNAR_CO_TRY_ASSIGN(std::optional<OrderRow> row, co_await repo::order(pool_, saturate_i64(id)));
    std::uint32_t slot_count = 0;
    if (row) {
      // A stored count outside the 32-bit range leaves slot_count at 0, so no slots are requested
      // for that order.
      if (row->n >= 0 && row->n <= std::numeric_limits<std::uint32_t>::max()) {
        slot_count = static_cast<std::uint32_t>(row->n);
      }
    } else {
      // Reached when an event or a slot names an order without a row, for example one placed
      // before the start block. Its placing time is then the time of this step, as no block time
      // is at hand.
      VELNAR_CO_TRY_ASSIGN(chain::OrderView terms, co_await source->order(id));
      slot_count = terms.n;
      VELNAR_CO_TRY(co_await repo::upsert_order(pool_, std::move(terms), id, now_s));
    }
    for (std::uint32_t i = 0; i < slot_count; ++i) {
      VELNAR_CO_TRY_ASSIGN(chain::SlotView view, co_await source->slot(id, i));
      // The current time is offered as match time whenever a host is present, also for slots
      // matched long ago; the upsert keeps the time stored first. The test is made before the
      // provider is moved into the write.
      const bool matched = view.provider.has_value();
      repo::SlotWrite write{id,
                            i,
                            std::move(view.root),
                            view.leaf_count,
                            std::move(view.provider),
                            view.status,
                            std::move(view.collateral),
                            view.first_period,
                            view.last_proof_period,
                            view.last_miss_period,
                            matched ? std::optional<std::int64_t>(now_s) : std::nullopt};
      VELNAR_CO_TRY(co_await repo::upsert_slot(pool_, std::move(write)));
    }
  }

  std::string key(kCursorKey);
  std::string value = std::to_string(to);
  VELNAR_CO_TRY(co_await db::kv_set(pool_, std::move(key), std::move(value)));
  // Raised only after the cursor is stored: a reader waiting for a new
  // version sees the whole window.
  if (!logs.empty()) {
    bump_version();
  }
  co_return to - cursor;
}

Task<Result<void>> ChainSyncService::record_placed(NewOrder order, bool keep_indexed) {
  constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  chain::OrderView terms;
  // Lowercase here matches orders_by_owner, which lowers its argument before comparing; a
  // mixed-case owner would not be found.
  terms.owner = lower_ascii(order.owner);
  terms.price = core::u128_to_decimal(order.price);
  terms.per_check = core::u128_to_decimal(order.per_check);
  terms.duration = order.duration;
  terms.step = order.step;
  terms.checks = order.checks;
  terms.shard_bytes = order.shard_bytes;
  terms.k = order.k;
  terms.n = static_cast<std::uint32_t>(std::min(order.roots.size(), kU32Max));
  const std::uint64_t id = order.order_id;
  if (keep_indexed) {
    VELNAR_CO_TRY(co_await repo::insert_order_if_absent(pool_, std::move(terms), id, now()));
  } else {
    VELNAR_CO_TRY(co_await repo::upsert_order(pool_, std::move(terms), id, now()));
  }
  VELNAR_CO_TRY(co_await repo::set_manifest(pool_, id, std::move(order.manifest)));
  // Slots are opened as far as both lists reach. With 6 roots and 5 leaf counts, n is stored as 6
  // but slots 0 to 4 are opened; the last one appears when a step reads the order's slots from the
  // source.
  const std::size_t count = std::min(order.roots.size(), order.leaf_counts.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto slot = static_cast<std::uint32_t>(std::min(i, kU32Max));
    std::string root = hex_of(order.roots[i]);
    // Keeps an existing row, so recording an order after a step has already indexed it does not
    // turn a matched slot back into an open one.
    VELNAR_CO_TRY(co_await repo::insert_open_slot(pool_, id, slot, std::move(root), order.leaf_counts[i]));
  }
  bump_version();
  co_return Result<void>();
}

Task<Result<void>> ChainSyncService::record_public(std::uint64_t order_id, std::string file_key) {
  // For an order the index does not hold, this changes no row and still succeeds, so the version
  // is raised as well.
  VELNAR_CO_TRY(co_await repo::set_file_key(pool_, order_id, std::move(file_key)));
  bump_version();
  co_return Result<void>();
}

Task<Result<void>> ChainSyncService::record_cancelled(std::uint64_t order_id) {
  VELNAR_CO_TRY(co_await repo::cancel_open_slots(pool_, order_id));
  bump_version();
  co_return Result<void>();
}

Task<Result<std::vector<OfferRow>>> ChainSyncService::active_offers() const {
  co_return co_await repo::active_offers(pool_);
}

Task<Result<std::optional<OfferRow>>> ChainSyncService::offer(std::string provider) const {
  co_return co_await repo::offer(pool_, std::move(provider));
}

Task<Result<std::optional<OrderRow>>> ChainSyncService::order(std::uint64_t order_id) const {
  // Writes store large ids saturated, so the lookup has to be converted in the same way to reach
  // the row.
  co_return co_await repo::order(pool_, saturate_i64(order_id));
}

Task<Result<std::vector<OrderRow>>> ChainSyncService::orders_by_owner(std::string owner) const {
  std::string lowered = lower_ascii(owner);
  co_return co_await repo::orders_by_owner(pool_, std::move(lowered));
}

Task<Result<std::vector<OrderRow>>> ChainSyncService::all_orders() const {
  co_return co_await repo::all_orders(pool_);
}

Task<Result<std::vector<SlotRow>>> ChainSyncService::slots(std::uint64_t order_id) const {
  co_return co_await repo::slots(pool_, saturate_i64(order_id));
}

Task<Result<std::vector<SlotRow>>> ChainSyncService::slots_of_provider(std::string provider) const {
  std::string lowered = lower_ascii(provider);
  co_return co_await repo::slots_of_provider(pool_, std::move(lowered));
}

Task<Result<std::vector<EventRow>>> ChainSyncService::events(std::optional<std::string> name,
                                                             std::optional<std::string> party, std::int64_t since,
                                                             std::int64_t limit) const {
  // Just the party is lowered. The name is passed unchanged because event names are compared by
  // exact case: "transfer" finds no "Transfer" rows.
  std::optional<std::string> lowered = party ? std::optional<std::string>(lower_ascii(*party)) : std::nullopt;
  co_return co_await repo::events(pool_, std::move(name), std::move(lowered), since, limit);
}

Task<Result<std::vector<EventRow>>> ChainSyncService::order_events(std::string name, std::uint64_t order_id,
                                                                   std::int64_t limit) const {
  co_return co_await repo::order_events(pool_, std::move(name), order_id, limit);
}

}  // namespace velnar::node::chain_sync
