// The chain index's SQL over the tables chain_offers, chain_orders,
// chain_slots and chain_events: every write with its conflict rule, and the
// reads with their row decoding. Each function runs one statement on the pool
// and commits by itself; safe from any task. Failures are the database error,
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node/features/chain_sync/model.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"

namespace velnar::node::chain_sync::repo {

// ---- writes (unsigned values are stored saturated at 2^63 - 1) ----

// Adds an event row; a row with the same (block, log_index) is kept as it is
// and the call still succeeds.
Task<Result<void>> insert_event(db::Pool pool, std::uint64_t block, std::uint64_t log_index, std::string tx_hash,
                                std::string name, std::optional<std::uint64_t> order_id,
                                std::optional<std::string> owner, std::optional<std::string> provider,
                                std::string data, std::int64_t ts);

// Writes an order's terms; an existing order keeps placed_at, manifest and file_key.
Task<Result<void>> upsert_order(db::Pool pool, OrderView terms, std::uint64_t order_id, std::int64_t placed_at);
// Adds an order's terms only when the order has no row yet.
Task<Result<void>> insert_order_if_absent(db::Pool pool, OrderView terms, std::uint64_t order_id,
                                          std::int64_t placed_at);

// Sets the manifest or the file key of an order; a missing order is no error.
Task<Result<void>> set_manifest(db::Pool pool, std::uint64_t order_id, std::vector<std::uint8_t> manifest);
Task<Result<void>> set_file_key(db::Pool pool, std::uint64_t order_id, std::string file_key);

// The fields of one slot as the index writes them.
struct SlotWrite {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string root;
  std::uint64_t leaf_count = 0;
  std::optional<std::string> provider;
  std::uint8_t status = 0;
  std::string collateral;
  std::uint64_t first_period = 0;
  std::uint64_t last_proof_period = 0;
  std::uint64_t last_miss_period = 0;
  std::optional<std::int64_t> matched_at;
};

// Writes a slot; matched_at keeps the first non-NULL value ever written.
Task<Result<void>> upsert_slot(db::Pool pool, SlotWrite slot);

// The fields of one offer as the index writes them.
struct OfferWrite {
  std::string provider;
  std::string price;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t max_duration = 0;
  std::uint32_t tolerance_bps = 0;
  bool auto_match = false;
  bool active = false;
  std::string endpoint;
  std::int64_t posted_at = 0;
};

// Writes an offer; posted_at changes only when the price text changes.
Task<Result<void>> upsert_offer(db::Pool pool, OfferWrite offer);

// Adds an open slot without host and collateral "0"; an existing row is kept.
Task<Result<void>> insert_open_slot(db::Pool pool, std::uint64_t order_id, std::uint32_t slot, std::string root,
                                    std::uint64_t leaf_count);

// Marks the order's open slots (status 0) cancelled (3); other slots keep theirs.
Task<Result<void>> cancel_open_slots(db::Pool pool, std::uint64_t order_id);

// ---- reads (order ids already fitted to the signed column) ----

// Ids of the orders with at least one slot in status 0 or 1, each once, in no
// defined order.
Task<Result<std::vector<std::int64_t>>> live_order_ids(db::Pool pool);

Task<Result<std::vector<OfferRow>>> active_offers(db::Pool pool);
// The provider is bound exactly as given.
Task<Result<std::optional<OfferRow>>> offer(db::Pool pool, std::string provider);
Task<Result<std::optional<OrderRow>>> order(db::Pool pool, std::int64_t order_id);
// Highest order id first.
Task<Result<std::vector<OrderRow>>> orders_by_owner(db::Pool pool, std::string owner);
Task<Result<std::vector<OrderRow>>> all_orders(db::Pool pool);
// By slot ascending.
Task<Result<std::vector<SlotRow>>> slots(db::Pool pool, std::int64_t order_id);
// By order id, then slot.
Task<Result<std::vector<SlotRow>>> slots_of_provider(db::Pool pool, std::string provider);
// Newest first (block, then log index, descending), at most `limit` rows;
// an absent name or party matches every row.
Task<Result<std::vector<EventRow>>> events(db::Pool pool, std::optional<std::string> name,
                                           std::optional<std::string> party, std::int64_t since, std::int64_t limit);
// The events of that name about one order, whoever their parties are; newest
// first, at most `limit` rows.
Task<Result<std::vector<EventRow>>> order_events(db::Pool pool, std::string name, std::uint64_t order_id,
                                                 std::int64_t limit);

}  // namespace velnar::node::chain_sync::repo
