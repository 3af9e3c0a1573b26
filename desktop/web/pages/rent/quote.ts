// The quote panel's arithmetic: the shard size for a choice of k, the quote
// request for the terms, and when a quote may be placed.
import type { QuoteAnswer, QuoteRequest, UploadPlan } from '$client/rent.svelte';
import { parseZodi } from '$text/format';
import { shardSize } from '$text/market';

export const PROVIDER_CHOICES = [3, 6, 9, 12, 15, 18, 21, 24] as const;

export type PriceMode = 'market' | 'manual';

export interface Terms {
  mode: PriceMode;
  slippageBps: number;
  ownPrice: string;
  duration: number;
  k: number;
}

/** The plan's shard size for its own k, else recomputed from the encrypted size. */
export function shardBytesFor(plan: Pick<UploadPlan, 'k' | 'shard_bytes' | 'encrypted_bytes'>, k: number): number {
  return k === plan.k ? plan.shard_bytes : Number(shardSize(plan.encrypted_bytes, k));
}

/** The own price in base units as text; "0" when empty or unreadable. */
export function ownPriceUnits(text: string): string {
  return (parseZodi(text) ?? 0n).toString();
}

/** Whether the own-price field shows its error: a text that is no amount above zero. */
export function ownPriceInvalid(text: string): boolean {
  if (text === '') return false;
  const value = parseZodi(text);
  return value === null || value <= 0n;
}

export function quoteRequest(plan: UploadPlan, terms: Terms): QuoteRequest {
  return {
    shard_bytes: shardBytesFor(plan, terms.k),
    k: terms.k,
    duration: terms.duration,
    pricing:
      terms.mode === 'market'
        ? { mode: 'market', slippage_bps: terms.slippageBps }
        : { mode: 'manual', price: ownPriceUnits(terms.ownPrice) },
  };
}

/** One text per distinct request, to tell which terms a quote answered. */
export const requestKey = (request: QuoteRequest): string => JSON.stringify(request);

/** Whether some offer has room for one shard of the quoted order; a quote
 *  that does not say how much room there is counts as fitting. */
export function fitsAnOffer(quote: Pick<QuoteAnswer, 'shard_bytes' | 'largest_free_bytes'>): boolean {
  return quote.largest_free_bytes === undefined || quote.shard_bytes <= quote.largest_free_bytes;
}

/** Whether a quote for the terms of `mode` may be placed. */
export function quoteUsable(quote: QuoteAnswer | null, mode: PriceMode, priceInvalid: boolean): boolean {
  return !!quote && quote.total_cost !== '0' && (mode === 'manual' || quote.market_available) && !priceInvalid;
}
