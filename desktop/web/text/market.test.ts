import { describe, expect, it } from 'vitest';
import {
  ceilDiv,
  chargeFor,
  checkCount,
  checkStep,
  defaultDuration,
  durationChoices,
  encryptedSize,
  endPeriod,
  endTime,
  hostPayment,
  marketPrice,
  marketPriceFor,
  offerPreview,
  offerTakes,
  periodsFor,
  quoteFor,
  shardSize,
  withinTolerance,
  withSlippage,
  type OfferLike,
} from './market';
import { baseTexts, formatBps, SLIPPAGE_CHOICES } from '.';

describe('check schedule', () => {
  const steps: [number, number, bigint][] = [
    [5, 300, 1n],
    [100_000, 300, 864n],
    [8_640, 300, 864n],
    [12, 300, 1n],
    [0, 300, 1n],
    [1_000, 0, 100n],
    [1_000, 1_000_000, 1n], // a period longer than the 3-day cap still checks every period
  ];
  it.each(steps)('checkStep(%i, %i) is %s', (duration, periodLen, expected) => {
    expect(checkStep(duration, periodLen)).toBe(expected);
  });

  it('schedules the documented durations at 300-second periods', () => {
    const rows: [number, bigint, bigint][] = [
      [30, 8_640n, 10n],
      [90, 25_920n, 30n],
      [365, 105_120n, 122n],
    ];
    for (const [days, periods, checks] of rows) {
      const p = periodsFor(days * 86_400, 300);
      expect(p).toBe(periods);
      expect(checkCount(p, checkStep(p, 300))).toBe(checks);
    }
    expect(periodsFor(3_600, 300)).toBe(12n);
    expect(checkCount(12, checkStep(12, 300))).toBe(12n);
  });

  it('rounds periods half up and keeps at least one', () => {
    expect(periodsFor(150, 300)).toBe(1n);
    expect(periodsFor(450, 300)).toBe(2n);
    expect(periodsFor(449, 300)).toBe(1n);
    expect(periodsFor(0, 300)).toBe(1n);
    expect(periodsFor(600, 0)).toBe(600n);
  });

  it('offers the fast-demo hour only on test networks', () => {
    expect(durationChoices(300, false).map((c) => c.value)).toEqual([8_640, 25_920, 51_840, 105_120]);
    const demo = durationChoices(300, true);
    expect(demo[0]).toEqual({ value: 12, seconds: 3_600, fastDemo: true });
    expect(demo.map((c) => baseTexts.durationChoice(c))).toEqual([
      '1 hour · For fast demo',
      '30 days',
      '90 days',
      '180 days',
      '365 days',
    ]);
    expect(defaultDuration(300)).toBe(25_920);
  });

  it('ends a schedule after its last check', () => {
    expect(endPeriod({ first: 10, checks: 3, step: 4 })).toBe(22n);
    expect(endTime(1_000, 300, { first: 10, checks: 3, step: 4 })).toBe(7_600n);
  });
});

describe('quotes and sizes', () => {
  it('quotes the documented order', () => {
    expect(quoteFor(1, 8_640, 300, 2_000_000, 10n ** 11n)).toEqual({
      k: 1n,
      n: 3n,
      step: 864n,
      checks: 10n,
      perCheck: 20_000n,
      slotPrice: 200_000n,
      total: 600_000n,
    });
    expect(quoteFor(1, 8_640, 300, 2_000_000, 1_000_000).perCheck).toBe(1n);
  });

  it('never charges 0 and rounds the charge up', () => {
    expect(chargeFor(0, 0, 0)).toBe(1n);
    expect(chargeFor(1, 1, 1)).toBe(1n);
    expect(chargeFor(1_000_000, 10n ** 12n, 2_592_001)).toBe(1_000_001n);
  });

  it('rounds ceilDiv toward +infinity', () => {
    expect(ceilDiv(7, 2)).toBe(4n);
    expect(ceilDiv(6, 2)).toBe(3n);
    expect(ceilDiv(-7, 2)).toBe(-3n);
    expect(ceilDiv(0, 5)).toBe(0n);
  });

  it('sizes encrypted streams and shards', () => {
    expect(encryptedSize(10_000_000)).toBe(10_000_212n);
    expect(encryptedSize(0)).toBe(68n);
    expect(shardSize(10_000_212, 2)).toBe(5_000_128n);
    expect(shardSize(1, 3)).toBe(64n);
    expect(shardSize(128, 1)).toBe(128n);
  });
});

describe('market price and matching', () => {
  const offer = (price: number, postedAt: number, extra: Partial<OfferLike> = {}): OfferLike => ({
    price: String(price),
    capacity_bytes: 10 ** 9,
    max_duration: 30_000,
    auto_match: true,
    posted_at: postedAt,
    tolerance_bps: 500,
    ...extra,
  });

  it('adds slippage rounding up', () => {
    expect(withSlippage(2_500_000, 300)).toBe(2_575_000n);
    expect(withSlippage(1, 1)).toBe(2n);
    expect(SLIPPAGE_CHOICES.map(formatBps)).toEqual(['1%', '3%', '5%', '10%']);
  });

  it('takes the count-th cheapest eligible offer', () => {
    const offers = [
      offer(3, 1),
      offer(1, 5, { auto_match: false }),
      offer(2, 9),
      offer(2, 4),
      offer(1, 1, { capacity_bytes: 10 }),
      offer(1, 1, { max_duration: 10 }),
    ];
    expect(marketPriceFor(offers, 1, 25_920, 1_000)).toBe(2n);
    expect(marketPriceFor(offers, 3, 25_920, 1_000)).toBe(3n);
    expect(marketPriceFor(offers, 4, 25_920, 1_000)).toBeNull();
  });

  it('prefers the last 24 hours of matches, then the lowest offer', () => {
    const now = 1_000_000;
    const matches = [
      { price: '100', bytes: 1, matched_at: now - 86_400 },
      { price: '200', bytes: 3, matched_at: now - 10 },
      { price: '999', bytes: 5, matched_at: now - 86_401 },
      { price: '999', bytes: 0, matched_at: now },
    ];
    expect(marketPrice(matches, [], now)).toEqual({ price: 175n, source: 'matched_24h' });
    const offers = [offer(7, 1), offer(4, 1, { capacity_bytes: 0 }), offer(3, 1, { auto_match: false }), offer(6, 2)];
    expect(marketPrice(matches.slice(2), offers, now)).toEqual({ price: 6n, source: 'lowest_offer' });
    expect(marketPrice([], [], now)).toBeNull();
  });

  it('checks the tolerance at its boundary', () => {
    expect(withinTolerance(9_500_000, 10_000_000, 500)).toBe(true);
    expect(withinTolerance(9_499_999, 10_000_000, 500)).toBe(false);
    expect(withinTolerance(0, 10_000_000, 20_000)).toBe(true);
    expect(withinTolerance(9_999_999, 10_000_000, -5)).toBe(false);
  });

  it('lets an offer take an order only when every rule holds', () => {
    const o = offer(10_000_000, 1);
    const order = { price: '9500000', duration: 30_000, shard_bytes: 10 ** 9 };
    expect(offerTakes(o, order)).toBe(true);
    expect(offerTakes({ ...o, auto_match: false }, order)).toBe(false);
    expect(offerTakes(o, { ...order, price: '9499999' })).toBe(false);
    expect(offerTakes(o, { ...order, duration: 30_001 })).toBe(false);
    expect(offerTakes(o, { ...order, shard_bytes: 10 ** 9 + 1 })).toBe(false);
  });
});

describe('hostPayment', () => {
  it('keeps floor(10 %) of a check’s payment for the reward pool, as the market does', () => {
    const cases: [number | string, bigint][] = [[1, 1n], [9, 9n], [10, 9n], [19, 18n], [200_000, 180_000n], ['340282366920938463463374607431768211455', 306254130228844617117037146688591390310n]];
    for (const [payment, want] of cases) expect(hostPayment(payment), String(payment)).toBe(want);
  });
});

describe('offerPreview', () => {
  it('previews the documented offer', () => {
    expect(
      offerPreview({ price: 2_000_000, toleranceBps: 500, maxDuration: 25_920, periodLen: 300, capacityBytes: 10n ** 12n }),
    ).toEqual({ floorPrice: 1_900_000n, collateral: 6_000_000n, revenueMin: 5_400_000n, revenueMax: 7_200_000n });
  });

  it('clamps a tolerance above 100 %', () => {
    const p = offerPreview({ price: '2000000', toleranceBps: 12_000, maxDuration: 12, periodLen: 300, capacityBytes: 1 });
    expect(p.floorPrice).toBe(0n);
    // 12 checks of the 1-unit minimum, each paid to the host whole.
    expect([p.revenueMin, p.revenueMax]).toEqual([12n, 12n]);
  });
});
