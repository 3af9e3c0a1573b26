/*
 * Brings a SQLite database up to the schema this program works with. The migration texts are
 * compiled in; migrate runs the ones a database lacks, in list order, each in one transaction with
 * its row in _migrations. Before anything is applied, and again inside each of those transactions,
 * the recorded versions and checksums are compared with the list, and a mismatch stops the run
 * with a Storage error. Migrations that were committed before a failure stay, so the next run
 * continues after them.
 */
#include "node/shared/db/migrations.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

namespace velnar::node::db {
namespace {

// The texts below are recorded by checksum: changing a single byte of an
// applied migration makes every database that ran it refuse to open.

constexpr std::string_view kInit = R"sql(-- The initial schema.
CREATE TABLE kv (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);

CREATE TABLE wallet (
    id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
    kind TEXT NOT NULL CHECK (kind IN ('local', 'metamask')),
    address TEXT NOT NULL,
    keystore TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE root_key_wraps (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('passkey', 'recovery')),
    credential_id TEXT,
    label TEXT NOT NULL,
    wrapped BLOB NOT NULL,
    created_at INTEGER NOT NULL
);

CREATE TABLE outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    business_key TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'sent', 'confirmed', 'failed')),
    tx_hash TEXT,
    error TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX outbox_state ON outbox (state);

CREATE TABLE chain_offers (
    provider TEXT PRIMARY KEY NOT NULL,
    price TEXT NOT NULL,
    capacity_bytes INTEGER NOT NULL,
    max_periods INTEGER NOT NULL,
    tolerance_bps INTEGER NOT NULL,
    auto_match INTEGER NOT NULL,
    active INTEGER NOT NULL,
    endpoint TEXT NOT NULL,
    posted_at INTEGER NOT NULL
);

CREATE TABLE chain_orders (
    order_id INTEGER PRIMARY KEY NOT NULL,
    owner TEXT NOT NULL,
    price TEXT NOT NULL,
    periods INTEGER NOT NULL,
    shard_bytes INTEGER NOT NULL,
    k INTEGER NOT NULL,
    n INTEGER NOT NULL,
    manifest BLOB,
    file_key TEXT,
    placed_at INTEGER NOT NULL
);
CREATE INDEX chain_orders_owner ON chain_orders (owner);

CREATE TABLE chain_slots (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    provider TEXT,
    status INTEGER NOT NULL,
    collateral TEXT NOT NULL DEFAULT '0',
    first_period INTEGER,
    last_proof_period INTEGER,
    last_miss_period INTEGER,
    matched_at INTEGER,
    PRIMARY KEY (order_id, slot)
);
CREATE INDEX chain_slots_provider ON chain_slots (provider);

CREATE TABLE chain_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    block INTEGER NOT NULL,
    log_index INTEGER NOT NULL,
    tx_hash TEXT NOT NULL,
    name TEXT NOT NULL,
    order_id INTEGER,
    owner TEXT,
    provider TEXT,
    data TEXT NOT NULL,
    ts INTEGER NOT NULL,
    UNIQUE (block, log_index)
);
CREATE INDEX chain_events_name ON chain_events (name, order_id);

CREATE TABLE shard_assignments (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    provider TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('sending', 'sent', 'matched', 'expired', 'rejected')),
    sent_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot, provider)
);

CREATE TABLE local_files (
    order_id INTEGER PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    staging_dir TEXT,
    created_at INTEGER NOT NULL
);

CREATE TABLE receipts_signed (
    provider TEXT NOT NULL,
    period INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (provider, period)
);

CREATE TABLE receipts_received (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (owner, period)
);

CREATE TABLE stored_shards (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    owner TEXT NOT NULL,
    root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    size INTEGER NOT NULL,
    path TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('received', 'matching', 'matched', 'released', 'rejected')),
    created_at INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot)
);
CREATE INDEX stored_shards_owner ON stored_shards (owner);

CREATE TABLE proofs (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('proving', 'submitted', 'accepted', 'failed')),
    prove_ms INTEGER,
    tx_hash TEXT,
    error TEXT,
    PRIMARY KEY (owner, period)
);

CREATE TABLE retrieval_challenges (
    challenge_id INTEGER PRIMARY KEY NOT NULL,
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('owner', 'provider')),
    leaf_start INTEGER NOT NULL,
    leaf_count INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    state TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// SQLite adds a NOT NULL column only with a non-NULL default, since existing rows need a value at
// once; hence the '0' and 0 defaults. The columns without NOT NULL read as NULL in old rows.
constexpr std::string_view kProvider = R"sql(-- Host side: contract facts of matched slots, proof details.
ALTER TABLE stored_shards ADD COLUMN price TEXT NOT NULL DEFAULT '0';
ALTER TABLE stored_shards ADD COLUMN periods INTEGER NOT NULL DEFAULT 0;
ALTER TABLE stored_shards ADD COLUMN per_period TEXT NOT NULL DEFAULT '0';
ALTER TABLE stored_shards ADD COLUMN collateral TEXT NOT NULL DEFAULT '0';
ALTER TABLE stored_shards ADD COLUMN first_period INTEGER;
ALTER TABLE stored_shards ADD COLUMN match_tx TEXT;
ALTER TABLE stored_shards ADD COLUMN error TEXT;
ALTER TABLE stored_shards ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX stored_shards_state ON stored_shards (state);

ALTER TABLE proofs ADD COLUMN slots INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proofs ADD COLUMN receipt_points INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proofs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proofs ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;
)sql";

// The table is rebuilt: create under a temporary name, copy, drop the old one, rename. The new
// CHECK only adds 'retry', so every old row passes it. DROP TABLE also removes a table's indexes,
// but kInit defines none here beyond the primary key, so none has to be created again.
constexpr std::string_view kAssignmentRetry = R"sql(-- Renter side: an assignment may wait for a retry. A CHECK cannot change in place.
CREATE TABLE shard_assignments_new (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    provider TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('sending', 'sent', 'matched', 'expired', 'rejected', 'retry')),
    sent_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot, provider)
);
INSERT INTO shard_assignments_new (order_id, slot, provider, state, sent_at, deadline)
    SELECT order_id, slot, provider, state, sent_at, deadline FROM shard_assignments;
DROP TABLE shard_assignments;
ALTER TABLE shard_assignments_new RENAME TO shard_assignments;
)sql";

// The SELECT yields at most one row because key is the primary key of kv. A database whose
// 'onboarded' is '1' gets the backup entry; with another value, or no such row, nothing is
// inserted.
constexpr std::string_view kKeyModelV2 = R"sql(-- The root key now derives from the recovery secret; wrapped random keys are gone.
DROP TABLE root_key_wraps;
DELETE FROM kv WHERE key = 'keys.recovery_confirmed';
-- A node that finished onboarding has confirmed its phrase backup.
INSERT INTO kv (key, value)
    SELECT 'keys.backup', '{"confirmed":true}' FROM kv WHERE key = 'onboarded' AND value = '1';
)sql";

// The columns from plaintext_len to tx_hash may be NULL, so a row can be stored before those
// values exist. The list of statuses is fixed by the CHECK: a further status needs a rebuild of
// the table, as in kAssignmentRetry.
constexpr std::string_view kPendingUploads = R"sql(-- Renter side: uploads not yet placed on chain.
CREATE TABLE pending_uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    path TEXT NOT NULL,
    name TEXT NOT NULL,
    folder INTEGER NOT NULL,
    size INTEGER NOT NULL,
    k INTEGER NOT NULL,
    price TEXT NOT NULL,
    periods INTEGER NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('waiting', 'preparing', 'placing', 'confirm_metamask', 'failed', 'interrupted')),
    percent INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    plaintext_len INTEGER,
    roots TEXT,
    leaf_counts TEXT,
    manifest BLOB,
    tx_hash TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX pending_uploads_status ON pending_uploads (status);
)sql";

// The UPDATE statements are needed because ADD COLUMN gives old rows only the constant default: an
// order of 10 periods becomes duration 10, step 1, checks 10, and would otherwise keep 0 checks.
// Only pending_uploads is rescaled, so 10 there becomes 8640. The proofs and receipts tables are
// rebuilt because SQLite cannot alter a primary key, and step joins it; old rows are copied with
// step 1.
constexpr std::string_view kCheckSchedule = R"sql(-- Every order moves to the check schedule: durations in base periods, a step
-- between checks, a number of checks and a payment per check. Old data means
-- step 1 with one check per period.
ALTER TABLE chain_offers RENAME COLUMN max_periods TO max_duration;

ALTER TABLE chain_orders RENAME COLUMN periods TO duration;
ALTER TABLE chain_orders ADD COLUMN step INTEGER NOT NULL DEFAULT 1;
ALTER TABLE chain_orders ADD COLUMN checks INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chain_orders ADD COLUMN per_check TEXT NOT NULL DEFAULT '0';
UPDATE chain_orders SET checks = duration;

ALTER TABLE stored_shards RENAME COLUMN periods TO duration;
ALTER TABLE stored_shards RENAME COLUMN per_period TO per_check;
ALTER TABLE stored_shards ADD COLUMN step INTEGER NOT NULL DEFAULT 1;
ALTER TABLE stored_shards ADD COLUMN checks INTEGER NOT NULL DEFAULT 0;
UPDATE stored_shards SET checks = duration;

-- Earlier builds stored 3-day periods: 3 days are 864 base periods of 5 minutes.
ALTER TABLE pending_uploads RENAME COLUMN periods TO duration;
UPDATE pending_uploads SET duration = duration * 864;

CREATE TABLE proofs_new (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('proving', 'submitted', 'accepted', 'failed')),
    prove_ms INTEGER,
    tx_hash TEXT,
    error TEXT,
    slots INTEGER NOT NULL DEFAULT 0,
    receipt_points INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (owner, period, step)
);
INSERT INTO proofs_new (owner, period, step, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at)
    SELECT owner, period, 1, state, prove_ms, tx_hash, error, slots, receipt_points, attempts, updated_at FROM proofs;
DROP TABLE proofs;
ALTER TABLE proofs_new RENAME TO proofs;

CREATE TABLE receipts_signed_new (
    provider TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (provider, period, step)
);
INSERT INTO receipts_signed_new (provider, period, step, points, signature)
    SELECT provider, period, 1, points, signature FROM receipts_signed;
DROP TABLE receipts_signed;
ALTER TABLE receipts_signed_new RENAME TO receipts_signed;

CREATE TABLE receipts_received_new (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (owner, period, step)
);
INSERT INTO receipts_received_new (owner, period, step, points, signature)
    SELECT owner, period, 1, points, signature FROM receipts_received;
DROP TABLE receipts_received;
ALTER TABLE receipts_received_new RENAME TO receipts_received;
)sql";

// Order matters because later texts build on earlier ones: 6 renames a column of the table made by
// 5 and copies proofs columns added by 2. A schema change goes in as a new entry with a new
// version, and the array size grows with it. The description is recorded but not compared, so only
// the version and the text are bound to existing databases.
constexpr std::array<Migration, 6> kMigrations{{
    {1, "init", kInit},
    {2, "provider", kProvider},
    {3, "assignment retry", kAssignmentRetry},
    {4, "key model v2", kKeyModelV2},
    {5, "pending uploads", kPendingUploads},
    {6, "check schedule", kCheckSchedule},
}};

// The primary key on version keeps a migration from being recorded twice.
constexpr std::string_view kCreateRecord =
    "CREATE TABLE IF NOT EXISTS _migrations (\n"
    "    version INTEGER PRIMARY KEY NOT NULL,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on INTEGER NOT NULL,\n"
    "    success INTEGER NOT NULL,\n"
    "    checksum BLOB NOT NULL\n"
    ")";

// Gives the error the Storage kind, which migrate uses to tell a message that is already worded
// from a raw database error. It adds the final full stop, so why is passed without one.
AppError failed(std::string_view why) {
  return AppError::storage("The database migration failed: " + std::string(why) + ".");
}

// Prefers the database's own message, which names the actual cause, and falls back to the display
// text for an error that carries no database details.
std::string db_text(const AppError& e) {
  if (const auto* d = e.db_error()) {
    return d->message;
  }
  return e.display();
}

// One row of _migrations without its version, which is the key of the map that holds it.
struct Recorded {
  bool success;
  Blob checksum;
};

// The typed readers refuse other storage classes, so a damaged row makes the whole read fail
// instead of being skipped. The map is sorted by version, so check_record reports the lowest
// offending version of each kind.
Result<std::map<std::int64_t, Recorded>> read_record(Connection& conn) {
  VELNAR_TRY_ASSIGN(auto rows, conn.query("SELECT version, success, checksum FROM _migrations ORDER BY version"));
  std::map<std::int64_t, Recorded> out;
  for (const Row& row : rows) {
    VELNAR_TRY_ASSIGN(auto version, row.integer(0));
    VELNAR_TRY_ASSIGN(auto success, row.integer(1));
    VELNAR_TRY_ASSIGN(auto checksum, row.blob(2));
    out.emplace(version, Recorded{success != 0, std::move(checksum)});
  }
  return out;
}

// The reason the record cannot be accepted, or none.
std::optional<std::string> check_record(const std::map<std::int64_t, Recorded>& record,
                                        std::span<const Migration> list) {
  // This pass covers the whole record before unknown versions are looked for, so a partial
  // migration is reported first. With 7 unknown and 9 marked unsuccessful, the message is about 9.
  for (const auto& [version, entry] : record) {
    if (!entry.success) {
      return "migration " + std::to_string(version) +
             " is partially applied; repair the database and remove its record before starting again";
    }
  }
  for (const auto& [version, entry] : record) {
    // The init-capture copies version into v because C++17 does not let a lambda capture a
    // structured binding by name.
    const bool known = std::any_of(list.begin(), list.end(), [v = version](const Migration& m) { return m.version == v; });
    if (!known) {
      return "migration " + std::to_string(version) +
             " was applied to this database but is not known to this program (a newer version made it)";
    }
  }
  // A listed version without a record is not an error, only still to be applied. Gaps are accepted
  // too: with 1 and 3 recorded and 1 to 4 listed, migrate goes on to run 2 and 4.
  for (const Migration& m : list) {
    auto it = record.find(m.version);
    if (it != record.end() && it->second.checksum != migration_checksum(m.sql)) {
      return "migration " + std::to_string(m.version) + " was applied with a text that differs from this program's";
    }
  }
  return std::nullopt;
}

}  // namespace

// The span points into a constexpr array with static storage, so it stays valid for the whole run
// of the program.
std::span<const Migration> migrations() { return kMigrations; }

// SHA-384 over the exact bytes of the text, SQL comments and white space included, so even
// rewording a comment inside a migration changes the result.
Blob migration_checksum(std::string_view sql) {
  // A SHA-384 digest has 384 / 8 = 48 bytes, so the buffer must be at least this large before
  // EVP_Digest writes into it.
  Blob out(48);
  unsigned int len = 0;
  EVP_Digest(sql.data(), sql.size(), out.data(), &len, EVP_sha384(), nullptr);
  out.resize(len);
  return out;
}

// The connection must not be inside a transaction already, since SQLite refuses a BEGIN within
// another. Running it again on an up-to-date database applies nothing. An empty list succeeds only
// if nothing is recorded, because each recorded version would then be unknown.
Result<void> migrate(Connection& conn, std::span<const Migration> list) {
  // The record table is made only when missing, so a refused database stays
  // byte for byte as it was.
  if (auto made = conn.execute(kCreateRecord); !made) {
    return failed(db_text(made.error()));
  }
  // The write lock of BEGIN IMMEDIATE is the migration lock: another process
  // migrating the same file waits (busy time-out) and then sees our record.
  auto checked = conn.transaction([&](Connection& c) -> Result<void> {
    // With an empty list the loop below never runs, so this first pass is then the only check of
    // the record.
    VELNAR_TRY_ASSIGN(auto record, read_record(c));
    if (auto why = check_record(record, list)) {
      return failed(*why);
    }
    return {};
  });
  if (!checked) {
    // A Storage error was worded by failed inside the lambda and passes through, which avoids a
    // doubled prefix. Others, such as a lock time-out or a failed read, are raw and get wrapped
    // here.
    return checked.error().kind() == AppError::Kind::Storage ? checked : failed(db_text(checked.error()));
  }
  for (const Migration& m : list) {
    auto applied = conn.transaction([&](Connection& c) -> Result<void> {
      // The lock was released between transactions, so another process may have committed
      // migrations since the last look. The record is therefore read and checked again under this
      // transaction's own lock.
      VELNAR_TRY_ASSIGN(auto record, read_record(c));
      if (auto why = check_record(record, list)) {
        return failed(*why);
      }
      // Already applied, by an earlier run or by another process just now. Without this test the
      // script would run twice and, for example, fail on a CREATE TABLE for an existing table.
      if (record.contains(m.version)) {
        return {};
      }
      // The texts hold many statements, which execute refuses, so they go through execute_script.
      // SQLite rolls back schema changes like data, so a script that fails halfway leaves none of
      // its tables behind.
      if (auto ran = c.execute_script(m.sql); !ran) {
        return failed("while executing migration " + std::to_string(m.version) + ": " + db_text(ran.error()));
      }
      const Blob sum = migration_checksum(m.sql);
      // Written in the same transaction as the script, so the schema change and its record are
      // committed together or not at all. Success is always 1 here; check_record refuses a row
      // with 0. The CAST is needed because strftime returns text, and it yields Unix seconds as an
      // integer.
      VELNAR_TRY(c.execute(
          "INSERT INTO _migrations (version, description, installed_on, success, checksum) "
          "VALUES (?, ?, CAST(strftime('%s', 'now') AS INTEGER), 1, ?)",
          {m.version, m.name, sum}));
      return {};
    });
    // The first failure ends the run, since later migrations may need the tables and columns of
    // this one.
    if (!applied) {
      return applied.error().kind() == AppError::Kind::Storage ? applied : failed(db_text(applied.error()));
    }
  }
  return {};
}

}  // namespace velnar::node::db
