// The interface's copy of the market arithmetic: check schedule, sizes, quotes,
// market price, tolerance and the offer preview. Pure; every amount, size and
// count is a BigInt, so results match the node's to the base unit.
import { toBigInt, type Amount } from './format';

const kTbBytes = 10n ** 12n;
const kMonthSeconds = 2_592_000n;
const kMaxStepSeconds = 259_200n; // 3 days
const kBps = 10_000n;
const kRewardPoolBps = 1_000n;

const max = (a: bigint, b: bigint): bigint => (a > b ? a : b);
const min = (a: bigint, b: bigint): bigint => (a < b ? a : b);
const clampBps = (bps: Amount): bigint => min(max(toBigInt(bps), 0n), kBps);
/** A period length below 1 counts as 1. */
const periodOf = (periodLen: Amount): bigint => max(toBigInt(periodLen), 1n);

/** a ÷ b rounded up (toward +∞); b must not be 0. */
export function ceilDiv(a: Amount, b: Amount): bigint {
  const x = toBigInt(a);
  const y = toBigInt(b);
  const q = x / y;
  return x % y !== 0n && x > 0n === y > 0n ? q + 1n : q;
}

/** Check interval in base periods: a tenth of the duration, at least 1, at most 3 days. */
export function checkStep(duration: Amount, periodLen: Amount): bigint {
  const cap = kMaxStepSeconds / periodOf(periodLen);
  return max(min(toBigInt(duration) / 10n, cap), 1n);
}

/** Number of checks of a duration at a check interval. */
export function checkCount(duration: Amount, step: Amount): bigint {
  return ceilDiv(duration, max(toBigInt(step), 1n));
}

/** The check interval in seconds. */
export function checkSeconds(step: Amount, periodLen: Amount): bigint {
  return toBigInt(step) * toBigInt(periodLen);
}

/** Whole base periods in a number of seconds, rounded half up, at least 1. */
export function periodsFor(seconds: Amount, periodLen: Amount): bigint {
  const p = periodOf(periodLen);
  return max((2n * toBigInt(seconds) + p) / (2n * p), 1n);
}

export interface DurationChoice {
  /** Base periods. */
  value: number;
  seconds: number;
  fastDemo: boolean;
}

const kDay = 86_400;

/** The contract durations offered: 30, 90, 180 and 365 days, on test networks
 *  after a one-hour fast-demo choice. */
export function durationChoices(periodLen: Amount, fastDemo: boolean): DurationChoice[] {
  const days = [30, 90, 180, 365].map((d) => ({
    value: Number(periodsFor(d * kDay, periodLen)),
    seconds: d * kDay,
    fastDemo: false,
  }));
  if (!fastDemo) return days;
  return [{ value: Number(periodsFor(3600, periodLen)), seconds: 3600, fastDemo: true }, ...days];
}

/** The default contract duration: 90 days, in base periods. */
export function defaultDuration(periodLen: Amount): number {
  return Number(periodsFor(90 * kDay, periodLen));
}

export interface Schedule {
  first: Amount;
  checks: Amount;
  step: Amount;
}

/** The period after the last check. */
export function endPeriod(s: Schedule): bigint {
  return toBigInt(s.first) + toBigInt(s.checks) * toBigInt(s.step);
}

/** Unix seconds at which a schedule ends. */
export function endTime(genesis: Amount, periodLen: Amount, s: Schedule): bigint {
  return toBigInt(genesis) + endPeriod(s) * toBigInt(periodLen);
}

/** The charge for storing `bytes` for `seconds` at `price` per TB·30d; never 0. */
export function chargeFor(price: Amount, bytes: Amount, seconds: Amount): bigint {
  const raw = toBigInt(price) * toBigInt(bytes) * toBigInt(seconds);
  return max(ceilDiv(raw, kTbBytes * kMonthSeconds), 1n);
}

/** Slots of an order with `k` data shards. */
export function totalShards(k: Amount): bigint {
  return 3n * toBigInt(k);
}

export interface Quote {
  k: bigint;
  n: bigint;
  step: bigint;
  checks: bigint;
  perCheck: bigint;
  slotPrice: bigint;
  total: bigint;
}

/** The renter's cost of an order. */
export function quoteFor(k: Amount, duration: Amount, periodLen: Amount, price: Amount, shardBytes: Amount): Quote {
  const n = totalShards(k);
  const step = checkStep(duration, periodLen);
  const checks = checkCount(duration, step);
  const perCheck = chargeFor(price, shardBytes, step * toBigInt(periodLen));
  const slotPrice = perCheck * checks;
  return { k: toBigInt(k), n, step, checks, perCheck, slotPrice, total: slotPrice * n };
}

/** Size of the encrypted stream of a plain file of `bytes` bytes. */
export function encryptedSize(bytes: Amount): bigint {
  const b = toBigInt(bytes);
  return 52n + b + 16n * max(1n, ceilDiv(b, 1_048_576n));
}

/** Bytes of each shard: the encrypted size over k, up to a multiple of 64, at least 64. */
export function shardSize(encrypted: Amount, k: Amount): bigint {
  return max(ceilDiv(ceilDiv(encrypted, k), 64n) * 64n, 64n);
}

/** The highest price a market-price order accepts. */
export function withSlippage(price: Amount, bps: Amount): bigint {
  return ceilDiv(toBigInt(price) * (kBps + toBigInt(bps)), kBps);
}

/** An offer as the order book lists it. */
export interface OfferLike {
  price: Amount;
  capacity_bytes: Amount;
  max_duration: Amount;
  auto_match: boolean;
  posted_at: Amount;
  tolerance_bps?: Amount;
}

/** The price at which `count` offers take an order, or null when fewer qualify. */
export function marketPriceFor(offers: OfferLike[], count: number, duration: Amount, shardBytes: Amount): bigint | null {
  const d = toBigInt(duration);
  const bytes = toBigInt(shardBytes);
  const eligible = offers
    .filter((o) => o.auto_match && toBigInt(o.capacity_bytes) >= bytes && toBigInt(o.max_duration) >= d)
    .map((o) => ({ price: toBigInt(o.price), postedAt: toBigInt(o.posted_at) }))
    .sort((a, b) => (a.price !== b.price ? (a.price < b.price ? -1 : 1) : a.postedAt < b.postedAt ? -1 : a.postedAt > b.postedAt ? 1 : 0));
  if (count < 1 || eligible.length < count) return null;
  return eligible[count - 1].price;
}

export interface MatchLike {
  price: Amount;
  bytes: Amount;
  matched_at: Amount;
}

export type MarketSource = 'matched_24h' | 'lowest_offer';

/** The market price: the volume-weighted price of the last 24 hours of matches,
 *  else the lowest offer that accepts orders, else null. */
export function marketPrice(
  matches: MatchLike[],
  offers: OfferLike[],
  now: Amount,
): { price: bigint; source: MarketSource } | null {
  const since = toBigInt(now) - 86_400n;
  let volume = 0n;
  let weighted = 0n;
  for (const m of matches) {
    const bytes = toBigInt(m.bytes);
    if (toBigInt(m.matched_at) >= since && bytes > 0n) {
      volume += bytes;
      weighted += toBigInt(m.price) * bytes;
    }
  }
  if (volume > 0n) return { price: weighted / volume, source: 'matched_24h' };
  let lowest: bigint | null = null;
  for (const o of offers) {
    if (!o.auto_match || toBigInt(o.capacity_bytes) <= 0n) continue;
    const p = toBigInt(o.price);
    if (lowest === null || p < lowest) lowest = p;
  }
  return lowest === null ? null : { price: lowest, source: 'lowest_offer' };
}

/** Whether an offer with tolerance `tol` (basis points) accepts an order's price. */
export function withinTolerance(orderPrice: Amount, offerPrice: Amount, tol: Amount): boolean {
  return toBigInt(orderPrice) * kBps >= toBigInt(offerPrice) * (kBps - clampBps(tol));
}

export interface OrderLike {
  price: Amount;
  duration: Amount;
  shard_bytes: Amount;
}

/** Whether the offer takes the order now. */
export function offerTakes(offer: OfferLike, order: OrderLike): boolean {
  return (
    offer.auto_match &&
    withinTolerance(order.price, offer.price, offer.tolerance_bps ?? 0) &&
    toBigInt(order.duration) <= toBigInt(offer.max_duration) &&
    toBigInt(order.shard_bytes) <= toBigInt(offer.capacity_bytes)
  );
}

export interface OfferPreviewInput {
  price: Amount;
  toleranceBps: Amount;
  maxDuration: Amount;
  periodLen: Amount;
  capacityBytes: Amount;
}

export interface OfferPreview {
  floorPrice: bigint;
  collateral: bigint;
  revenueMin: bigint;
  revenueMax: bigint;
}

/** What the market pays the host of a proven check of `payment`: all but
 *  floor(payment × 10 %), which goes to the check's speed-reward pool. */
export function hostPayment(payment: Amount): bigint {
  const p = toBigInt(payment);
  return p - (p * kRewardPoolBps) / kBps;
}

/** The host's view of one contract that fills the whole capacity for the
 *  maximum duration, at the offer's price as the node answers it. */
export function offerPreview(input: OfferPreviewInput): OfferPreview {
  const price = toBigInt(input.price);
  const floorPrice = (price * (kBps - clampBps(input.toleranceBps))) / kBps;
  const step = checkStep(input.maxDuration, input.periodLen);
  const checks = checkCount(input.maxDuration, step);
  const seconds = step * toBigInt(input.periodLen);
  const perCheck = chargeFor(price, input.capacityBytes, seconds);
  const base = hostPayment(perCheck);
  // The most: the fastest third of the order's three slots shares the whole pool.
  const best = base + 3n * (perCheck - base);
  return { floorPrice, collateral: perCheck * checks, revenueMin: base * checks, revenueMax: best * checks };
}

/** The slippage choices of market-price orders, in basis points. */
export const SLIPPAGE_CHOICES = [100, 300, 500, 1000] as const;
