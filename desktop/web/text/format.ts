// Formatters and the amount parser. Pure functions: token amounts are computed
// on BigInt and never pass through floating point; only byte sizes, durations
// and percents, which are shown rounded anyway, use numbers.

/** A token amount as the node sends it (decimal text) or as the page holds it. */
export type Amount = number | bigint | string;

/** The amount as an integer: a number is truncated toward zero, a text is
 *  trimmed and an empty text counts as 0. A text that is not an integer throws. */
export function toBigInt(amount: Amount | null | undefined): bigint {
  if (typeof amount === 'bigint') return amount;
  if (typeof amount === 'number') return Number.isFinite(amount) ? BigInt(Math.trunc(amount)) : 0n;
  const text = (amount ?? '').trim();
  return text === '' ? 0n : BigInt(text);
}

/** Commas between groups of three digits, from the right. */
export function groupThousands(digits: string): string {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

const pow10 = (n: number): bigint => 10n ** BigInt(n);

export interface FixedOptions {
  minFraction?: number;
  maxFraction?: number;
}

/** Fixed-point text of an amount with `decimals` decimals, rounded half up on
 *  the magnitude to at most `maxFraction` digits, trailing zeros stripped down
 *  to `minFraction`. */
export function formatFixed(amount: Amount, decimals: number, options: FixedOptions = {}): string {
  const value = toBigInt(amount);
  let magnitude = value < 0n ? -value : value;
  let d = decimals;
  const maxFraction = options.maxFraction ?? decimals;
  if (maxFraction < d) {
    const div = pow10(d - maxFraction);
    magnitude = (magnitude + div / 2n) / div;
    d = maxFraction;
  }
  const unit = pow10(d);
  const whole = magnitude / unit;
  let fraction = d > 0 ? (magnitude % unit).toString().padStart(d, '0') : '';
  fraction = fraction.replace(/0+$/, '');
  const minFraction = Math.min(options.minFraction ?? 0, d);
  fraction = fraction.padEnd(minFraction, '0');
  const text = groupThousands(whole.toString()) + (fraction ? `.${fraction}` : '');
  // A negative amount that rounds to zero is shown as zero, not "-0.00".
  return value < 0n && magnitude > 0n ? `-${text}` : text;
}

/** Base units of an amount text with `decimals` decimals, or null when the text
 *  is not a valid amount (signs, letters, too many decimals, empty). */
export function parseDecimal(text: string, decimals: number): bigint | null {
  const trimmed = (text ?? '').trim();
  // A comma only separates thousands: 1,000.5 reads, 1,5 is no amount.
  if (trimmed.includes(',') && !/^\d{1,3}(?:,\d{3})+(?:\.\d*)?$/.test(trimmed)) return null;
  const t = trimmed.replace(/,/g, '');
  const m = /^(\d+)(?:\.(\d*))?$/.exec(t) ?? /^()\.(\d+)$/.exec(t);
  if (!m) return null;
  const whole = m[1] ?? '';
  const fraction = m[2] ?? '';
  if (fraction.length > decimals) return null;
  return BigInt(whole || '0') * pow10(decimals) + BigInt(fraction.padEnd(decimals, '0') || '0');
}

export const ZODI_DECIMALS = 6;
export const ETH_DECIMALS = 18;

/** Whether a text that is no amount would read as one with its comma taken
 *  as the decimal point, as "1,5" does. */
export function commaAsDecimal(text: string, decimals: number): boolean {
  const t = (text ?? '').trim();
  return /^\d*,\d+$/.test(t) && parseDecimal(t, decimals) === null && parseDecimal(t.replace(',', '.'), decimals) !== null;
}

/** Base units of a ZODI amount text, or null. */
export function parseZodi(text: string): bigint | null {
  return parseDecimal(text, ZODI_DECIMALS);
}

export interface AmountOptions {
  maxFraction?: number;
  unit?: boolean;
}

/** ZODI text: cents, or every digit of an amount below 0.01 ZODI. */
export function formatZodi(amount: Amount, options: AmountOptions = {}): string {
  const value = toBigInt(amount);
  const magnitude = value < 0n ? -value : value;
  const maxFraction = options.maxFraction ?? (magnitude > 0n && magnitude < 10_000n ? 6 : 2);
  const text = formatFixed(value, ZODI_DECIMALS, { minFraction: 2, maxFraction });
  return options.unit === false ? text : `${text} ZODI`;
}

/** Every digit of an amount with its unit, at least two fraction digits for
 *  ZODI: "999.99946 ZODI", where formatZodi shows "1,000.00 ZODI". */
export function formatExact(amount: Amount, token: 'ZODI' | 'ETH'): string {
  return token === 'ZODI'
    ? `${formatFixed(amount, ZODI_DECIMALS, { minFraction: 2 })} ZODI`
    : `${formatFixed(amount, ETH_DECIMALS)} ETH`;
}

/** ETH text of a wei amount, at most 6 decimals unless given; a positive amount
 *  never shows as 0. */
export function formatEth(amount: Amount, options: AmountOptions = {}): string {
  const value = toBigInt(amount);
  let text = formatFixed(value, ETH_DECIMALS, { minFraction: 0, maxFraction: options.maxFraction ?? 6 });
  if (text === '0' && value > 0n) text = '<0.000001';
  return options.unit === false ? text : `${text} ETH`;
}

/** A market price: ZODI base units per TB per 30 days. */
export function formatPrice(amount: Amount, options: { unit?: boolean } = {}): string {
  const text = formatZodi(amount, { unit: false });
  return options.unit === false ? text : `${text} ZODI / TB·30d`;
}

const kByteUnits = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

/** Size text in decimal units; "—" for a negative or non-finite size. */
export function formatBytes(bytes: number | bigint | string): string {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) return '—';
  let unit = 0;
  while (value >= 1000 && unit < kByteUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  // toFixed rounds the stored double to the nearest shown digit, an exact half up.
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${kByteUnits[unit]}`;
}

/** The text, or its head, "…" and its tail when it is longer than both and one. */
export function shorten(text: string | null | undefined, head = 6, tail = 4): string {
  if (!text) return '';
  if (text.length <= head + tail + 1) return text;
  return `${text.slice(0, head)}…${text.slice(text.length - tail)}`;
}

const kMonths = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number): string => String(n).padStart(2, '0');
const utc = (seconds: number): Date => new Date(Number(seconds) * 1000);

/** "02 Oct 2026", in UTC. */
export function formatDate(seconds: number): string {
  const d = utc(seconds);
  return `${two(d.getUTCDate())} ${kMonths[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

/** "09:00 UTC". */
export function formatTime(seconds: number): string {
  const d = utc(seconds);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())} UTC`;
}

/** "02 Oct, 09:00 UTC". */
export function formatDateTime(seconds: number): string {
  const d = utc(seconds);
  return `${two(d.getUTCDate())} ${kMonths[d.getUTCMonth()]}, ${two(d.getUTCHours())}:${two(d.getUTCMinutes())} UTC`;
}

/** "1 day", "1,500 days". */
export function formatDays(days: number | bigint): string {
  const n = toBigInt(days);
  const text = n < 0n ? `-${groupThousands((-n).toString())}` : groupThousands(n.toString());
  return `${text} ${n === 1n ? 'day' : 'days'}`;
}

/** Compact duration of a number of seconds: "45 s", "1 h 30 min", "1 day 1 h". */
export function formatDuration(seconds: number): string {
  // Math.round rounds halves up, which is the rule for every step here.
  const t = Math.max(0, Math.round(Number(seconds) || 0));
  if (t < 60) return `${t} s`;
  if (t < 600) {
    const m = Math.floor(t / 60);
    const s = t % 60;
    return s > 0 ? `${m} min ${s} s` : `${m} min`;
  }
  const n = Math.round(t / 60);
  if (n < 60) return `${n} min`;
  if (n < 1440) {
    const h = Math.floor(n / 60);
    const m = n % 60;
    return h < 10 && m > 0 ? `${h} h ${m} min` : `${Math.round(n / 60)} h`;
  }
  const r = Math.round(t / 3600);
  const d = Math.floor(r / 24);
  const h = r % 24;
  return d < 10 && h > 0 ? `${formatDays(d)} ${h} h` : formatDays(Math.round(r / 24));
}

/** The percent text of a share in basis points as the node reports it, or
 *  `unknown` while there is none. */
export function shareText(bps: number | null | undefined, unknown: string): string {
  return typeof bps === 'number' ? formatBps(bps) : unknown;
}

/** Percent text of basis points: "1%", "2.5%". */
export function formatBps(bps: number): string {
  const v = Number(bps) / 100;
  return Number.isInteger(v) ? `${v}%` : `${v.toFixed(1)}%`;
}
