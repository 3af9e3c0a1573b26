// The demo world of the simulated node: a frozen clock, the network
// parameters, deterministic addresses and hashes, and every record list the
// pages show. Record lists are built afresh on each call because the simulated
// node changes them in place.
import type { HostContract, HostOffer, HostStorage, ProofAlert, Disk } from '$client/host';
import type { NetworkParams } from '$client/api';
import type { BookOffer, BookOrder, PricePoint } from '$client/market.svelte';
import type { Compensation, PendingRow, RetrievalChallenge, StoredRow } from '$client/rent.svelte';
import type { ActivityRow } from '$client/wallet';

// Time base.
export const NOW = 1_790_931_600; // 2 Oct 2026, 09:00 UTC; never advances
export const PERIOD_LEN = 300;
export const PERIODS_PER_DAY = 86_400 / PERIOD_LEN;
export const CURRENT_PERIOD = 60_000;
export const LAST_PROOF_AT = NOW - 120;
export const GENESIS = LAST_PROOF_AT - CURRENT_PERIOD * PERIOD_LEN;
export const DEMO_STEP = 3 * PERIODS_PER_DAY;
export const NEXT_CHECK_AT = LAST_PROOF_AT + PERIOD_LEN;

const DAY = 86_400;
const GB = 1_000_000_000;
const TB = 1_000_000_000_000;
const ago = (days: number, seconds = 0) => NOW - days * DAY - seconds;
const days = (d: number) => d * PERIODS_PER_DAY;

export const NETWORK_PARAMS: Readonly<NetworkParams> = Object.freeze({
  period_len: PERIOD_LEN,
  window_len: 270,
  retrieval_deadline: 180,
  retrieval_cooldown: 180,
  first_miss_slash_bps: 5000,
  host_share_bps: 9000,
  retrieval_refund: '50000',
  zodi_address: '0x5fd84259d66cd46123540766be93dfe6d43130d7',
  market_address: '0xc10d7e5a2f0a3b1e9d4c6b8a7e0f1d2c3b4a5e6f',
  testnet: true,
});

const kTwo32 = 4_294_967_296;

/** A fixed address for a small number. The steps are taken in double
 *  precision on purpose: the rounded products fix the digits. */
export function demoAddress(n: number): string {
  let state = (n * 2_654_435_761) % kTwo32;
  let hex = '0x';
  for (let i = 0; i < 40; i += 1) {
    state = (state * 1_103_515_245 + 12_345) % kTwo32;
    hex += ((state >>> 16) & 15).toString(16);
  }
  return hex;
}

/** A fixed 64-digit transaction hash for a number. */
export function demoTxHash(n: number): string {
  return demoAddress(n) + demoAddress(n + 7).slice(2, 26);
}

/** A decimal ZODI amount in base units, as text. */
export function microZodi(x: number): string {
  return String(Math.round(x * 1_000_000));
}

// Fixed identities.
export const IN_NODE_ADDRESS = demoAddress(1);
export const METAMASK_ADDRESS = demoAddress(2);
export const IMPORTED_ADDRESS = demoAddress(3);
export const REPLACEMENT_ADDRESS = demoAddress(9);

/** A placed order as the simulated node keeps it: with its check schedule. */
export type DemoOrder = StoredRow & { price: string; duration: number; step: number; checks: number };

export function demoFiles(): DemoOrder[] {
  type Row = [string, string, number, number, number | null, number, number, number, number, number, number, number, number | '0', number | '0', number | '0', string, boolean];
  const rows: Row[] = [
    ['8712', 'q3-2026-audit-report.pdf', 38_400_000, ago(41), 1_818_925_200, 4.2, 365, 122, 2, 6, 6, 0, 0.004871, '0', 0.043214, 'stored', false],
    ['8650', 'token-prospectus-v2.pdf', 12_900_000, ago(63), 1_817_024_400, 4, 365, 122, 2, 6, 6, 0, 0.002118, '0', 0.012384, 'stored', true],
    ['9033', 'model-weights-7b.safetensors', 640 * GB, ago(2), 1_798_534_800, 4.6, 90, 30, 4, 12, 9, 3, 0.66, '0', 13.25, 'matching', false],
    ['8801', 'customer-archive-2025.tar', 1_820 * GB, ago(27), 1_804_150_800, 3.9, 180, 60, 4, 12, 12, 0, 10.41, 3.284, 63.88, 'at_risk', false],
    ['7420', 'legal-scans-2024.zip', 7_300_000_000, ago(120), ago(30), 4.8, 90, 30, 2, 6, 6, 0, 0.315, '0', '0', 'expired', false],
    ['9002', 'drone-footage-raw.mov', 86 * GB, ago(5), null, 2.4, 90, 30, 4, 12, 0, 0, '0', 0.619, '0', 'cancelled', false],
  ];
  const zodi = (x: number | '0') => (x === '0' ? '0' : microZodi(x));
  return rows.map(([order_id, name, size_bytes, created_at, expires_at, price, d, checks, k, total, matched, open, paid, refunded, locked, status, pub]) => ({
    order_id,
    name,
    size_bytes,
    created_at,
    expires_at,
    price: microZodi(price),
    duration: days(d),
    step: DEMO_STEP,
    checks,
    k,
    total_slots: total,
    matched_slots: matched,
    open_slots: open,
    paid: zodi(paid),
    refunded: zodi(refunded),
    locked: zodi(locked),
    status,
    is_public: pub,
    public_url: pub ? `/public/${order_id}` : null,
  }));
}

export function demoPendingUploads(): PendingRow[] {
  const base = { order_id: null, kind: 'file', error: null, price: microZodi(4.4), duration: days(90), k: 2, total_slots: 6 };
  return [
    { ...base, upload_id: 'u4', name: 'q4-board-pack.pdf', size_bytes: 92_400_000, created_at: 1_790_931_540, status: 'waiting', percent: 0 },
    {
      ...base,
      upload_id: 'u3',
      name: 'site-survey-2026.tar',
      size_bytes: 3_140_000_000,
      created_at: 1_790_931_300,
      status: 'preparing',
      percent: 42,
      kind: 'folder',
      k: 4,
      total_slots: 12,
    },
    {
      ...base,
      upload_id: 'u2',
      name: 'tenant-ledger.xlsx',
      size_bytes: 4_800_000,
      created_at: 1_790_928_000,
      status: 'failed',
      percent: 0,
      error: 'The file changed or was deleted while it was being prepared.',
    },
    { ...base, upload_id: 'u1', name: 'lease-scans.zip', size_bytes: 720_000_000, created_at: 1_790_845_200, status: 'interrupted', percent: 0 },
  ];
}

export function demoCompensations(): Compensation[] {
  const archive = { order_id: '8801', file_name: 'customer-archive-2025.tar' };
  const missed = { ...archive, slot: 7, provider: demoAddress(107), period: 58_560, reason: 'missed_proof', tx_hash: demoTxHash(901), at: ago(2, 3_000) };
  return [
    { ...missed, id: 'c1', kind: 'first_miss', amount: microZodi(3.194) },
    { ...missed, id: 'c2', kind: 'period_refund', amount: microZodi(0.0399) },
    {
      ...archive,
      id: 'c3',
      kind: 'retrieval_refund',
      slot: 3,
      provider: demoAddress(103),
      period: 59_982,
      reason: 'retrieval_opened',
      amount: microZodi(0.05),
      tx_hash: demoTxHash(902),
      at: 1_790_926_200,
    },
    {
      id: 'c4',
      kind: 'cancel_refund',
      order_id: '9002',
      file_name: 'drone-footage-raw.mov',
      slot: null,
      provider: null,
      period: null,
      reason: 'cancelled',
      amount: microZodi(0.619),
      tx_hash: demoTxHash(903),
      at: ago(4),
    },
  ];
}

export function demoChallenges(): RetrievalChallenge[] {
  const refund = microZodi(0.05);
  const archive = { order_id: '8801', file_name: 'customer-archive-2025.tar', refund };
  return [
    { ...archive, challenge_id: '311', slot: 3, provider: demoAddress(103), leaf_start: 1_048_576, leaf_count: 128, opened_at: 1_790_926_200, deadline: 1_791_012_600, status: 'open' },
    {
      challenge_id: '298',
      order_id: '8712',
      file_name: 'q3-2026-audit-report.pdf',
      slot: 1,
      provider: demoAddress(111),
      leaf_start: 2_048,
      leaf_count: 64,
      opened_at: ago(9),
      deadline: ago(8),
      status: 'answered',
      refund,
    },
    { ...archive, challenge_id: '276', slot: 7, provider: demoAddress(107), leaf_start: 77_000, leaf_count: 128, opened_at: ago(14), deadline: ago(13), status: 'missed' },
  ];
}

export const DEMO_DISKS: readonly Readonly<Disk>[] = Object.freeze([
  Object.freeze({ path: 'C:\\', label: 'System (C:)', total_bytes: 512 * GB, free_bytes: 118 * GB }),
  Object.freeze({ path: 'D:\\', label: 'Data (D:)', total_bytes: 2_000 * GB, free_bytes: 1_412 * GB }),
  Object.freeze({ path: 'E:\\', label: 'Backup (E:)', total_bytes: 4_000 * GB, free_bytes: 3_650 * GB }),
]);

export function demoStorage(): HostStorage {
  return { path: 'D:\\VelnarStorage', allocated_bytes: 800 * GB, used_bytes: 312 * GB, disk_free_bytes: 1_412 * GB };
}

export function demoOwnOffer(provider: string): HostOffer {
  return {
    provider,
    price: microZodi(4.4),
    capacity_bytes: 488 * GB,
    used_bytes: 312 * GB,
    max_duration: days(365),
    tolerance_bps: 500,
    auto_match: true,
    posted_at: ago(12),
  };
}

export function demoHostContracts(): HostContract[] {
  const base = (i: number): HostContract => ({
    order_id: String(8500 + 37 * i),
    slot: (5 * i) % 12,
    owner: demoAddress(400 + i),
    shard_bytes: 40 * GB,
    price: microZodi(4.4),
    first_period: CURRENT_PERIOD - 20 * DEMO_STEP,
    duration: days(180),
    step: DEMO_STEP,
    checks: 60,
    started_at: ago(60),
    expires_at: 1_801_299_600,
    status: 'active',
    collateral: microZodi(1.06),
    collateral_remaining: microZodi(1.06),
    earned: microZodi(0.27),
    speed_reward: microZodi(0.06),
    speed_rank: 2,
    speed_points: 340,
    miss_count: 0,
    withdrawable: false,
  });
  const z = microZodi;
  const changes: Partial<HostContract>[] = [
    { shard_bytes: 96 * GB, collateral: z(2.53), collateral_remaining: z(2.53), earned: z(0.84), speed_reward: z(0.31), speed_rank: 1, speed_points: 1204 },
    {
      status: 'missed_once',
      miss_count: 1,
      shard_bytes: 60 * GB,
      collateral: z(1.58),
      collateral_remaining: z(1.106),
      earned: z(0.39),
      speed_reward: '0',
      speed_rank: null,
      speed_points: 0,
    },
    {
      shard_bytes: 120 * GB,
      price: z(4.6),
      collateral: z(3.31),
      collateral_remaining: z(3.31),
      earned: z(0.41),
      speed_reward: z(0.12),
      speed_rank: 3,
      speed_points: 512,
      started_at: ago(9),
      first_period: CURRENT_PERIOD - 3 * DEMO_STEP,
      expires_at: 1_805_706_000,
    },
    { shard_bytes: 36 * GB, earned: z(0.21), speed_reward: z(0.01), speed_rank: 4, speed_points: 88 },
    {
      status: 'ended',
      shard_bytes: 18 * GB,
      collateral: z(0.24),
      collateral_remaining: z(0.24),
      earned: z(0.29),
      speed_reward: z(0.05),
      expires_at: ago(3),
      started_at: ago(93),
      withdrawable: true,
      duration: days(90),
      checks: 30,
    },
    {
      status: 'terminated',
      miss_count: 2,
      shard_bytes: 25 * GB,
      collateral: z(0.66),
      collateral_remaining: '0',
      earned: z(0.08),
      speed_reward: '0',
      speed_rank: null,
      speed_points: 0,
      expires_at: ago(20),
    },
    {
      status: 'withdrawn',
      shard_bytes: 12 * GB,
      collateral: z(0.16),
      collateral_remaining: '0',
      earned: z(0.19),
      speed_reward: z(0.04),
      expires_at: ago(40),
      started_at: ago(130),
      duration: days(90),
      checks: 30,
    },
  ];
  return changes.map((change, at) => ({ ...base(at + 1), ...change }));
}

export function demoAlerts(): ProofAlert[] {
  return [
    {
      id: 'a-check-1',
      kind: 'proof_missed',
      severity: 'critical',
      period: 59_424,
      step: DEMO_STEP,
      owner: demoAddress(402),
      order_id: '8574',
      message:
        'The proof for owner 0x…ab12 was not submitted in its window. 50% of that contract’s collateral went to the owner. One more miss within the next 10 checks ends the contract.',
      at: ago(2),
      deadline: null,
    },
  ];
}

export function demoActivity(): ActivityRow[] {
  const market = NETWORK_PARAMS.market_address;
  return [
    { tx_hash: demoTxHash(1001), kind: 'compensation', token: 'ZODI', amount: microZodi(3.194), counterparty: market, at: ago(2) },
    { tx_hash: demoTxHash(1002), kind: 'payment', token: 'ZODI', amount: microZodi(0.33), counterparty: market, at: ago(2, 9_000) },
    { tx_hash: demoTxHash(1003), kind: 'order_locked', token: 'ZODI', amount: microZodi(13.25), counterparty: market, at: ago(2, 20_000) },
    { tx_hash: demoTxHash(1004), kind: 'received', token: 'ETH', amount: '20000000000000000', counterparty: demoAddress(77), at: ago(6) },
    { tx_hash: demoTxHash(1005), kind: 'sent', token: 'ZODI', amount: microZodi(25), counterparty: demoAddress(78), at: ago(9) },
    { tx_hash: demoTxHash(1006), kind: 'received', token: 'ZODI', amount: microZodi(500), counterparty: demoAddress(79), at: ago(30) },
  ];
}

export function demoMarketOffers(): BookOffer[] {
  const rows: [number, number, number, number, boolean][] = [
    [3.2, 4, 365, 500, true],
    [3.45, 1.2, 180, 300, true],
    [3.6, 12, 365, 0, true],
    [3.75, 0.8, 90, 500, true],
    [3.9, 2.5, 365, 1000, true],
    [4.1, 6, 180, 300, true],
    [4.25, 0.4, 365, 200, true],
    [4.4, 9.5, 365, 500, true],
    [4.5, 1.6, 90, 0, false],
    [4.6, 3, 365, 500, true],
    [4.8, 20, 730, 1000, true],
    [5.05, 0.9, 180, 500, true],
    [5.3, 2.2, 365, 300, true],
    [5.6, 5, 365, 0, true],
    [6.2, 1, 90, 500, true],
    [7.9, 15, 730, 1500, true],
  ];
  return rows.map(([price, tb, d, tolerance_bps, auto_match], i) => ({
    provider: demoAddress(100 + i),
    price: microZodi(price),
    capacity_bytes: Math.round(tb * TB),
    max_duration: days(d),
    tolerance_bps,
    auto_match,
    posted_at: NOW - (i + 1) * 3_917,
  }));
}

export function demoOpenOrders(): BookOrder[] {
  const rows: [number, number, number, number, number][] = [
    [4.9, 90, 120, 2, 6],
    [4.4, 180, 48, 5, 12],
    [3.8, 90, 2.5, 6, 6],
    [3.1, 365, 700, 9, 12],
    [2.6, 90, 15, 3, 6],
  ];
  return rows.map(([price, d, gb, open_slots, total_slots], i) => ({
    order_id: String(9041 + 7 * i),
    owner: demoAddress(300 + i),
    price: microZodi(price),
    duration: days(d),
    shard_bytes: Math.round(gb * GB),
    open_slots,
    total_slots,
    placed_at: NOW - (i + 1) * 5_400,
  }));
}

export interface RecentMatch {
  price: string;
  bytes: number;
  matched_at: number;
}

const kMatches: readonly [number, number, number][] = [
  [4.2, 180, 3_600],
  [3.9, 420, 9_000],
  [4.6, 60, 30_000],
  [4, 900, 50_000],
];

/** The recent matches, newest first. */
export function recentMatches(): RecentMatch[] {
  return kMatches.map(([price, gb, age]) => ({ price: microZodi(price), bytes: gb * GB, matched_at: NOW - age }));
}

const kHistory: readonly [number, number][] = [
  [3.55, 29.6], [3.55, 29.5], [3.7, 27.2], [3.62, 25.8], [3.62, 25.7], [3.8, 23.1], [3.74, 21.4],
  [3.9, 19.9], [3.9, 19.8], [3.85, 17.3], [4.05, 15.6], [3.95, 13.2], [4.1, 11.9], [4.1, 11.8],
  [4.3, 9.4], [4.15, 7.7], [4, 6.1], [4.25, 4.6], [4.35, 3.2], [4.1, 2.4], [3.95, 1.6],
];

/** The price history, oldest first; with matches on, the recent matches follow. */
export function priceHistory(withMatches: boolean): PricePoint[] {
  const points = kHistory.map(([price, d]) => ({ at: Math.round(NOW - d * DAY), price: microZodi(price) }));
  if (!withMatches) return points;
  const tail = recentMatches()
    .map((m) => ({ at: m.matched_at, price: m.price }))
    .sort((a, b) => a.at - b.at);
  return [...points, ...tail];
}
