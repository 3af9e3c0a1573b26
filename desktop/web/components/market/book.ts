// What the market panels compute from a book and a price history: the ladder's
// rows, the market line, and the chart's scales and labels. Pure functions.
import type { BookOffer, BookOrder, OrderBook, PricePoint } from '$client/market.svelte';
import { formatPrice, toBigInt } from '$text/format';
import { offerTakes } from '$text/market';
import { baseTexts } from '$text/texts';

export const LADDER_ROWS = 6;

/** The host's own offer: an offer as the book lists it (the host state's offer carries more). */
export type OwnOffer = BookOffer;

export interface LadderOffers {
  /** The own offer's row, shown on its own above a gap when it is not among the first rows. */
  own: BookOffer | null;
  /** The first rows, most expensive first, so the cheapest sits next to the spread. */
  rows: BookOffer[];
}

export const sameAddress = (a: string | null | undefined, b: string | null | undefined): boolean =>
  !!a && !!b && a.toLowerCase() === b.toLowerCase();

export function ladderOffers(offers: BookOffer[], own: OwnOffer | null): LadderOffers {
  const first = offers.slice(0, LADDER_ROWS);
  const ownIndex = own ? offers.findIndex((o) => sameAddress(o.provider, own.provider)) : -1;
  return { own: ownIndex >= LADDER_ROWS ? offers[ownIndex] : null, rows: first.reverse() };
}

export const bestOffer = (offers: BookOffer[]): BookOffer | null => offers.find((o) => o.auto_match) ?? null;
export const bestOrder = (orders: BookOrder[]): BookOrder | null => orders[0] ?? null;

/** Whether the own offer takes a waiting order now. */
export function takes(own: OwnOffer | null, order: BookOrder): boolean {
  return own !== null && offerTakes(own, order);
}

export interface MarketLine {
  label: string;
  value: string;
  source: string;
}

/** The market line of the side panel (`full` false) or of the full tables. */
export function marketLine(book: OrderBook | null, full: boolean, bytesText: (n: number) => string): MarketLine {
  const t = baseTexts;
  const source = book?.market_price_source ?? 'none';
  const price = book?.market_price ?? null;
  return {
    label: source === 'lowest_offer' ? t.marketLowestOffer : t.marketPrice,
    value: price ? formatPrice(price, { unit: full }) : '—',
    source:
      source === 'matched_24h'
        ? full
          ? t.marketFromMatches
          : t.book.matched24h(bytesText(book?.matched_bytes_24h ?? 0))
        : source === 'lowest_offer'
          ? t.marketFromOffers
          : t.marketNone,
  };
}

/** The chart's average line: the market price when it comes from matches. */
export function chartAverage(book: OrderBook | null): string | null {
  return book && book.market_price_source === 'matched_24h' && book.market_price ? book.market_price : null;
}

/** A round step near x: 1, 2, 2.5, 5 or 10 times a power of ten. */
export function nice(x: number): number {
  const p = 10 ** Math.floor(Math.log10(x));
  const m = x / p;
  return p * (m <= 1 ? 1 : m <= 2 ? 2 : m <= 2.5 ? 2.5 : m <= 5 ? 5 : 10);
}

export interface ValueScale {
  lo: number;
  hi: number;
  step: number;
  ticks: number[];
  decimals: number;
}

/** The vertical scale over ZODI values and the optional average. */
export function valueScale(values: number[], average: number | null): ValueScale {
  const all = average === null ? values : [...values, average];
  let lo = Math.min(...all);
  let hi = Math.max(...all);
  if (hi - lo < 1e-9) {
    lo -= Math.max(0.05, Math.abs(lo) * 0.05);
    hi += Math.max(0.05, Math.abs(hi) * 0.05);
  }
  const step = nice((hi - lo) / 3);
  // A hair of slack, so that a value already on a tick is not pushed past it.
  lo = Math.floor(lo / step + 1e-9) * step;
  hi = Math.ceil(hi / step - 1e-9) * step;
  const ticks: number[] = [];
  for (let i = 0; lo + i * step <= hi + step * 1e-9; i += 1) ticks.push(Math.round((lo + i * step) * 1e6) / 1e6);
  const decimals = step < 0.1 ? 2 : step < 1 ? 1 : 0;
  return { lo, hi, step, ticks, decimals };
}

/** The time span of the points, widened to an hour around a lone moment. */
export function timeSpan(points: PricePoint[]): { start: number; end: number } {
  let start = points[0].at;
  let end = points[points.length - 1].at;
  if (end - start < 60) {
    start -= 1800;
    end += 1800;
  }
  return { start, end };
}

const kMonths = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number): string => String(n).padStart(2, '0');

export interface TimeLabel {
  at: number;
  text: string;
  align: 'start' | 'middle' | 'end';
}

/** Between 2 and 6 labels, one per 90 px of plot, dates beyond two days of span. */
export function timeLabels(start: number, end: number, plotWidth: number): TimeLabel[] {
  const count = Math.min(6, Math.max(2, Math.floor(plotWidth / 90)));
  const days = end - start > 172_800;
  const out: TimeLabel[] = [];
  for (let i = 0; i < count; i += 1) {
    const at = start + ((end - start) * i) / (count - 1);
    const d = new Date(at * 1000);
    const text = days
      ? `${two(d.getUTCDate())} ${kMonths[d.getUTCMonth()]}`
      : `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
    out.push({ at, text, align: i === 0 ? 'start' : i === count - 1 ? 'end' : 'middle' });
  }
  return out;
}

/** ZODI as a floating-point number, for drawing only. */
export const zodiValue = (price: string): number => Number(price) / 1_000_000;

/** The lowest and highest points by integer price, the earlier winning a tie. */
export function extremes(points: PricePoint[]): { lowest: PricePoint; highest: PricePoint } {
  let lowest = points[0];
  let highest = points[0];
  for (const p of points) {
    const v = toBigInt(p.price);
    if (v < toBigInt(lowest.price)) lowest = p;
    if (v > toBigInt(highest.price)) highest = p;
  }
  return { lowest, highest };
}

/** The index of the point nearest in time to `at`. */
export function nearestPoint(points: PricePoint[], at: number): number {
  let best = 0;
  for (let i = 1; i < points.length; i += 1) {
    if (Math.abs(points[i].at - at) < Math.abs(points[best].at - at)) best = i;
  }
  return best;
}

/** The selection after a key, or undefined for a key the chart does not read. */
export function stepSelection(key: string, selected: number | null, count: number): number | undefined {
  if (count === 0) return undefined;
  switch (key) {
    case 'ArrowRight':
      return selected === null ? 0 : Math.min(count - 1, selected + 1);
    case 'ArrowLeft':
      return selected === null ? count - 1 : Math.max(0, selected - 1);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return undefined;
  }
}
