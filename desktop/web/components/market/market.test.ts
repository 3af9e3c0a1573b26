import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { makeMarketApi, MarketStore, type BookOffer, type OrderBook } from '$client/market.svelte';
import type { NodeClient } from '$client/types';
import { timeLabels, timeSpan, valueScale, nice } from './book';
import BookSidePanel from './BookSidePanel.svelte';
import FullBookDialog from './FullBookDialog.svelte';
import OrderLadder from './OrderLadder.svelte';
import PriceChart from './PriceChart.svelte';

const offer = (i: number, over: Partial<BookOffer> = {}): BookOffer => ({
  provider: `0x${String(i).padStart(40, 'a')}`,
  price: String(2_000_000 + i * 100_000),
  capacity_bytes: 1_000_000_000 * i,
  max_duration: 105_120,
  tolerance_bps: 0,
  auto_match: true,
  posted_at: 1_790_000_000 + i,
  ...over,
});

const order = (id: string, price: string, over: Record<string, unknown> = {}) => ({
  order_id: id,
  owner: '0xowner',
  price,
  duration: 25_920,
  shard_bytes: 1_000_000,
  open_slots: 2,
  total_slots: 3,
  placed_at: 1_790_000_000,
  ...over,
});

const book = (over: Partial<OrderBook> = {}): OrderBook => ({
  offers: [],
  open_orders: [],
  market_price: null,
  market_price_source: 'none',
  matched_bytes_24h: 0,
  updated_at: 1_790_000_000,
  ...over,
});

const own = (o: BookOffer, over: Record<string, unknown> = {}) => ({ ...o, ...over });
const prices = () => screen.getAllByTestId('ladder-offer').map((li) => li.querySelector('.price')!.textContent!.replace(/\s+/g, ' ').trim());

describe('the order ladder', () => {
  it('shows the own offer at 8th place above a gap, then offers 6 down to 1', () => {
    const offers = Array.from({ length: 9 }, (_, i) => offer(i + 1));
    render(OrderLadder, { book: book({ offers }), own: own(offers[7], { provider: offers[7].provider.toUpperCase() }) });
    expect(prices()).toEqual(['2.80 you', '2.60', '2.50', '2.40', '2.30', '2.20', '2.10']);
    const items = screen.getByTestId('ladder').querySelectorAll('li');
    expect(items[1]).toHaveTextContent('⋯');
    expect(items[1]).toHaveAttribute('title', 'Cheaper offers above yours are not shown');
    expect(screen.getAllByText('you')).toHaveLength(1);
    expect(screen.getByText('you')).toHaveAttribute('title', 'Your offer');
  });

  it('marks the own offer among the first rows without a gap, in any letter case', () => {
    const offers = Array.from({ length: 3 }, (_, i) => offer(i + 1));
    render(OrderLadder, { book: book({ offers }), own: own(offers[1], { provider: offers[1].provider.toUpperCase() }) });
    expect(prices()).toEqual(['2.30', '2.20 you', '2.10']);
    expect(screen.queryByTestId('ladder-gap')).toBeNull();
  });

  it('highlights the orders the own offer takes, by tolerance, also when the offer is not in the book', () => {
    const mine = { ...offer(50), price: '10000000', tolerance_bps: 500, capacity_bytes: 10_000_000 };
    render(OrderLadder, {
      book: book({ offers: [offer(1)], open_orders: [order('1', '9500000'), order('2', '9499999'), order('3', '9600000', { duration: 200_000 })] }),
      own: mine,
    });
    const rows = screen.getAllByTestId('ladder-order');
    expect(rows.map((r) => r.classList.contains('taken'))).toEqual([true, false, false]);
    expect(rows[0]).toHaveTextContent('Your offer takes this order now');
    expect(rows[0]).toHaveAttribute('title', '#1');
    expect(screen.queryByText('you')).toBeNull();
    expect(screen.getByText('Orders your offer takes now')).toBeInTheDocument();
  });

  it('takes the best offer from those that accept orders, and shows "—" without one', () => {
    const { unmount } = render(OrderLadder, {
      book: book({ offers: [offer(1, { auto_match: false }), offer(2)], open_orders: [order('9', '2500000'), order('8', '2000000')] }),
    });
    expect(screen.getByTestId('ladder-spread')).toHaveTextContent('Best offer 2.20 · best order 2.50');
    expect(screen.getByText('paused')).toBeInTheDocument();
    expect(screen.queryByText('Orders your offer takes now')).toBeNull();
    unmount();
    render(OrderLadder, { book: book({ offers: [offer(1, { auto_match: false })] }) });
    expect(screen.getByTestId('ladder-spread')).toHaveTextContent('Best offer — · best order —');
    expect(screen.getByText('No orders are waiting.')).toBeInTheDocument();
  });
});

describe('the price chart scales', () => {
  it('steps 3.55 to 4.35 with an average of 3.90 by 0.5', () => {
    const s = valueScale([3.55, 4.35], 3.9);
    expect(s.step).toBe(0.5);
    expect(s.ticks).toEqual([3.5, 4, 4.5]);
    expect(s.ticks.map((t) => t.toFixed(s.decimals))).toEqual(['3.5', '4.0', '4.5']);
  });

  it('rounds steps to 1, 2, 2.5, 5 or 10 of a power of ten', () => {
    const cases: [number, number][] = [
      [0.2667, 0.5],
      [0.1, 0.1],
      [0.15, 0.2],
      [2.2, 2.5],
      [3, 5],
      [7, 10],
      [0.0004, 0.0005],
    ];
    for (const [x, want] of cases) expect(nice(x), String(x)).toBeCloseTo(want, 12);
  });

  it('widens a single point to an hour and around its value', () => {
    const span = timeSpan([{ at: 10_000, price: '2500000' }]);
    expect(span).toEqual({ start: 8_200, end: 11_800 });
    const s = valueScale([2.5], null);
    expect(s.lo).toBeLessThan(2.5);
    expect(s.hi).toBeGreaterThan(2.5);
    expect(s.ticks.length).toBeGreaterThanOrEqual(2);
  });

  it('labels three days by date and one day by time, 2 to 6 labels by width', () => {
    const start = 1_790_899_200; // 02 Oct 2026 00:00 UTC
    const days = timeLabels(start, start + 3 * 86_400, 450);
    expect(days.map((l) => l.text)).toEqual(['02 Oct', '02 Oct', '03 Oct', '04 Oct', '05 Oct']);
    expect([days[0].align, days[4].align]).toEqual(['start', 'end']);
    expect(timeLabels(start, start + 86_400, 300).map((l) => l.text)).toEqual(['00:00', '12:00', '00:00']);
    expect(timeLabels(start, start + 86_400, 360).map((l) => l.text)).toEqual(['00:00', '08:00', '16:00', '00:00']);
    expect(timeLabels(start, start + 86_400, 100)).toHaveLength(2);
    expect(timeLabels(start, start + 86_400, 2000)).toHaveLength(6);
  });
});

describe('the price chart', () => {
  const points = [
    { at: 1_790_931_600, price: '3550000' },
    { at: 1_790_935_200, price: '4350000' },
    { at: 1_790_938_800, price: '3550000' },
  ];

  it('reads points by keyboard, Left with no selection taking the last', async () => {
    render(PriceChart, { points, average: '3900000' });
    const plot = screen.getByRole('img', { name: 'Matched prices' });
    expect(plot).toHaveAccessibleDescription(
      /Matched prices, ZODI \/ TB·30d: 3 matches from 02 Oct, 09:00 UTC to 02 Oct, 11:00 UTC; lowest 3.55, highest 4.35, last 3.55; 24 h average 3.90\./,
    );
    const live = screen.getByTestId('chart-live');
    await fireEvent.keyDown(plot, { key: 'ArrowLeft' });
    expect(live).toHaveTextContent('3.55 ZODI / TB·30d, 02 Oct, 11:00 UTC');
    await fireEvent.keyDown(plot, { key: 'ArrowLeft' });
    expect(live).toHaveTextContent('4.35 ZODI / TB·30d, 02 Oct, 10:00 UTC');
    await fireEvent.keyDown(plot, { key: 'Home' });
    expect(live).toHaveTextContent('02 Oct, 09:00 UTC');
    await fireEvent.keyDown(plot, { key: 'End' });
    expect(live).toHaveTextContent('02 Oct, 11:00 UTC');
    await fireEvent.blur(plot);
    expect(live).toHaveTextContent(/^$/);
    await fireEvent.keyDown(plot, { key: 'ArrowRight' });
    expect(live).toHaveTextContent('02 Oct, 09:00 UTC');
    expect(screen.getByText('24 h average 3.90')).toBeInTheDocument();
    expect(screen.getAllByText(/^(3\.5|4\.0|4\.5)$/).map((t) => t.textContent)).toEqual(['3.5', '4.0', '4.5']);
  });

  it('says so when nothing matched yet', () => {
    render(PriceChart, { points: [] });
    expect(screen.getByText('No order has matched yet. The chart starts with the first match.')).toBeInTheDocument();
  });
});

function marketNode(answers: { book?: () => unknown; history?: () => unknown }) {
  const calls: { cmd: string; req: unknown }[] = [];
  const client: NodeClient = {
    async call<T>(cmd: string, req?: unknown) {
      calls.push({ cmd, req });
      return (cmd === 'get_order_book' ? answers.book!() : answers.history!()) as T;
    },
    async on() {
      return () => {};
    },
  };
  return { calls, store: new MarketStore(makeMarketApi(() => client)) };
}

describe('the market store and panels', () => {
  it('asks for the book with {} and the history with nothing, and keeps both on a failure', async () => {
    let fail = false;
    const { calls, store } = marketNode({
      book: () => book({ market_price: '1' }),
      history: () => {
        if (fail) throw { code: 'INTERNAL', message: 'down' };
        return [{ at: 1, price: '1' }];
      },
    });
    await store.load();
    expect(calls).toEqual([
      { cmd: 'get_order_book', req: {} },
      { cmd: 'get_price_history', req: undefined },
    ]);
    fail = true;
    await store.load();
    expect(store.book?.market_price).toBe('1');
    expect(store.history).toHaveLength(1);
    expect(store.loading).toBe(false);
  });

  it('reads "—" and the no-offers line for source "none"', async () => {
    const { store } = marketNode({ book: () => book(), history: () => [] });
    await store.load();
    render(BookSidePanel, { store, onrefresh: () => {}, onclose: () => {}, onopenfull: () => {} });
    const line = screen.getByTestId('book-market');
    expect(line).toHaveTextContent(/^24 h average price\s*—\s*No offers accepting orders yet$/);
    expect(screen.getByText('No provider offers on the book.')).toBeInTheDocument();
  });

  it('names a lowest-offer price as such', async () => {
    const { store } = marketNode({ book: () => book({ market_price: '2500000', market_price_source: 'lowest_offer' }), history: () => [] });
    await store.load();
    render(BookSidePanel, { store, onrefresh: () => {}, onclose: () => {}, onopenfull: () => {} });
    expect(screen.getByTestId('book-market')).toHaveTextContent(
      /^Lowest offer\s*2\.50\s*ZODI \/ TB·30d\s*No matches in the last 24 h: cheapest offer accepting orders$/,
    );
  });

  it('filters the full book’s offers by duration and leaves the orders', async () => {
    const d90 = 25_920;
    const offers = [offer(1, { max_duration: 8_640 }), offer(2, { max_duration: d90 }), offer(3, { max_duration: 105_120 })];
    const { store } = marketNode({
      book: () => book({ offers, open_orders: [order('1', '1'), order('2', '1')], market_price: '2500000', market_price_source: 'matched_24h' }),
      history: () => [],
    });
    await store.load();
    render(FullBookDialog, { open: true, store, onrefresh: () => {} });
    const d = screen.getByRole('dialog', { name: 'Full order book' });
    const tables = within(d).getAllByRole('table');
    expect(within(tables[0]).getAllByRole('row')).toHaveLength(4);
    const filter = within(d).getByRole('combobox', { name: 'Offers accepting' });
    expect(within(filter).getAllByRole('option').map((o) => o.textContent?.trim())).toEqual([
      'Any duration',
      '30 days',
      '90 days',
      '180 days',
      '365 days',
    ]);
    await fireEvent.change(filter, { target: { value: String(d90) } });
    expect(within(tables[0]).getAllByRole('row')).toHaveLength(3);
    expect(within(tables[1]).getAllByRole('row')).toHaveLength(3);
    expect(d).toHaveTextContent(/24 h average price\s*2\.50 ZODI \/ TB·30d\s*Volume-weighted over 24 h of matches/);
  });
});
