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

CREATE TABLE chain_offers (
    provider TEXT PRIMARY KEY NOT NULL,
    price TEXT NOT NULL,
    capacity_bytes INTEGER NOT NULL,
    max_duration INTEGER NOT NULL,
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
    duration INTEGER NOT NULL,
    shard_bytes INTEGER NOT NULL,
    k INTEGER NOT NULL,
    n INTEGER NOT NULL,
    manifest BLOB,
    file_key TEXT,
    placed_at INTEGER NOT NULL
, step INTEGER NOT NULL DEFAULT 1, checks INTEGER NOT NULL DEFAULT 0, per_check TEXT NOT NULL DEFAULT '0');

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

CREATE TABLE kv (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);

CREATE TABLE local_files (
    order_id INTEGER PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    staging_dir TEXT,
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

CREATE TABLE pending_uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
    path TEXT NOT NULL,
    name TEXT NOT NULL,
    folder INTEGER NOT NULL,
    size INTEGER NOT NULL,
    k INTEGER NOT NULL,
    price TEXT NOT NULL,
    duration INTEGER NOT NULL,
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

CREATE TABLE "proofs" (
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

CREATE TABLE "receipts_received" (
    owner TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (owner, period, step)
);

CREATE TABLE "receipts_signed" (
    provider TEXT NOT NULL,
    period INTEGER NOT NULL,
    step INTEGER NOT NULL,
    points INTEGER NOT NULL,
    signature TEXT NOT NULL,
    PRIMARY KEY (provider, period, step)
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

CREATE TABLE "shard_assignments" (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    provider TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('sending', 'sent', 'matched', 'expired', 'rejected', 'retry')),
    sent_at INTEGER NOT NULL,
    deadline INTEGER NOT NULL,
    PRIMARY KEY (order_id, slot, provider)
);

CREATE TABLE sqlite_sequence(name,seq);

CREATE TABLE stored_shards (
    order_id INTEGER NOT NULL,
    slot INTEGER NOT NULL,
    owner TEXT NOT NULL,
    root TEXT NOT NULL,
    leaf_count INTEGER NOT NULL,
    size INTEGER NOT NULL,
    path TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('received', 'matching', 'matched', 'released', 'rejected')),
    created_at INTEGER NOT NULL, price TEXT NOT NULL DEFAULT '0', duration INTEGER NOT NULL DEFAULT 0, per_check TEXT NOT NULL DEFAULT '0', collateral TEXT NOT NULL DEFAULT '0', first_period INTEGER, match_tx TEXT, error TEXT, updated_at INTEGER NOT NULL DEFAULT 0, step INTEGER NOT NULL DEFAULT 1, checks INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (order_id, slot)
);

CREATE TABLE wallet (
    id INTEGER PRIMARY KEY NOT NULL CHECK (id = 1),
    kind TEXT NOT NULL CHECK (kind IN ('local', 'metamask')),
    address TEXT NOT NULL,
    keystore TEXT,
    created_at INTEGER NOT NULL
);

CREATE INDEX chain_events_name ON chain_events (name, order_id);

CREATE INDEX chain_orders_owner ON chain_orders (owner);

CREATE INDEX chain_slots_provider ON chain_slots (provider);

CREATE INDEX outbox_state ON outbox (state);

CREATE INDEX pending_uploads_status ON pending_uploads (status);

CREATE INDEX stored_shards_owner ON stored_shards (owner);

CREATE INDEX stored_shards_state ON stored_shards (state);
