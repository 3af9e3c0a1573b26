// The market panels' API module and store: the order book and the matched
// prices, loaded together and kept for the life of the page.
import { nodeClient } from './client';
import type { NodeClient } from './types';

export interface BookOffer {
  provider: string;
  price: string;
  capacity_bytes: number;
  max_duration: number;
  tolerance_bps: number;
  auto_match: boolean;
  posted_at: number;
}

export interface BookOrder {
  order_id: string;
  owner: string;
  price: string;
  duration: number;
  shard_bytes: number;
  open_slots: number;
  total_slots: number;
  placed_at: number;
}

export type MarketPriceSource = 'matched_24h' | 'lowest_offer' | 'none';

export interface OrderBook {
  offers: BookOffer[];
  open_orders: BookOrder[];
  market_price: string | null;
  market_price_source: MarketPriceSource | string;
  matched_bytes_24h: number;
  updated_at: number;
}

export interface PricePoint {
  at: number;
  price: string;
}

export function makeMarketApi(client: () => NodeClient) {
  return {
    get: () => client().call<OrderBook>('get_order_book', {}),
    history: () => client().call<PricePoint[]>('get_price_history'),
  };
}

export type MarketApi = ReturnType<typeof makeMarketApi>;

export const marketApi: MarketApi = makeMarketApi(nodeClient);

export class MarketStore {
  book = $state.raw<OrderBook | null>(null);
  history = $state.raw<PricePoint[] | null>(null);
  loading = $state(false);

  readonly #api: MarketApi;
  #running = 0;

  constructor(api: MarketApi) {
    this.#api = api;
  }

  /** Both requests at once; both values replaced together, or neither. A
   *  failure is not reported. */
  async load(): Promise<void> {
    this.#running += 1;
    this.loading = true;
    try {
      const [book, history] = await Promise.all([this.#api.get(), this.#api.history()]);
      this.book = book;
      this.history = history;
    } catch {
      // The previous book and history stay.
    } finally {
      this.#running -= 1;
      this.loading = this.#running > 0;
    }
  }
}

export const marketStore = new MarketStore(marketApi);
