import { describe, expect, it } from 'vitest';
import {
  commaAsDecimal,
  formatBps,
  formatBytes,
  formatDate,
  formatDateTime,
  formatDays,
  formatDuration,
  formatEth,
  formatExact,
  formatFixed,
  formatPrice,
  formatTime,
  formatZodi,
  groupThousands,
  parseDecimal,
  parseZodi,
  shorten,
  toBigInt,
} from './format';

describe('formatters', () => {
  const rows: [string, () => string, string][] = [
    ['toBigInt of a padded text', () => String(toBigInt(' 42 ')), '42'],
    ['toBigInt truncates a number', () => String(toBigInt(-7.9)), '-7'],
    ['toBigInt of an empty text', () => String(toBigInt('')), '0'],
    ['groupThousands', () => groupThousands('1234567'), '1,234,567'],
    ['groupThousands short', () => groupThousands('123'), '123'],
    ['formatFixed at 2 of 6', () => formatFixed(1_234_567_890n, 6, { maxFraction: 2 }), '1,234.57'],
    ['formatFixed keeps leading zeros', () => formatFixed(1_000_050n, 6), '1.00005'],
    ['formatFixed min fraction', () => formatFixed(1_000_000n, 6, { minFraction: 2 }), '1.00'],
    ['formatFixed negative', () => formatFixed(-1_250_000n, 6, { maxFraction: 2 }), '-1.25'],
    ['formatFixed negative rounding to zero', () => formatFixed(-1n, 6, { minFraction: 2, maxFraction: 2 }), '0.00'],
    ['formatZodi 0', () => formatZodi(0), '0.00 ZODI'],
    ['formatZodi 5,000', () => formatZodi(5_000), '0.005 ZODI'],
    ['formatZodi 9,999', () => formatZodi(9_999), '0.009999 ZODI'],
    ['formatZodi 10,000', () => formatZodi(10_000), '0.01 ZODI'],
    ['formatZodi 125,000 rounds half up', () => formatZodi(125_000), '0.13 ZODI'],
    ['formatZodi 12,345', () => formatZodi(12_345), '0.01 ZODI'],
    ['formatZodi 1,000,000', () => formatZodi(1_000_000), '1.00 ZODI'],
    ['formatZodi 1,234,567,890', () => formatZodi('1234567890'), '1,234.57 ZODI'],
    ['formatZodi empty text', () => formatZodi(''), '0.00 ZODI'],
    ['formatZodi text', () => formatZodi('2500000'), '2.50 ZODI'],
    ['formatZodi without unit', () => formatZodi(2_500_000, { unit: false }), '2.50'],
    ['formatZodi negative small', () => formatZodi(-5_000), '-0.005 ZODI'],
    ['formatZodi huge', () => formatZodi(10n ** 30n), '1,000,000,000,000,000,000,000,000.00 ZODI'],
    ['formatEth 0', () => formatEth(0), '0 ETH'],
    ['formatEth 1 wei', () => formatEth(1), '<0.000001 ETH'],
    ['formatEth 400 gwei', () => formatEth(400_000_000_000n), '<0.000001 ETH'],
    ['formatEth 600 gwei', () => formatEth(600_000_000_000n), '0.000001 ETH'],
    ['formatEth 1,234,567,890,000,000', () => formatEth('1234567890000000'), '0.001235 ETH'],
    ['formatEth 1.5', () => formatEth(1_500_000_000_000_000_000n), '1.5 ETH'],
    ['formatEth 2', () => formatEth(2n * 10n ** 18n), '2 ETH'],
    ['formatEth fee at 8', () => formatEth(12_345_678_901n, { maxFraction: 8 }), '0.00000001 ETH'],
    ['formatEth tiny at 8 stays above 0', () => formatEth(1_000n, { maxFraction: 8 }), '<0.000001 ETH'],
    ['formatPrice', () => formatPrice(2_500_000), '2.50 ZODI / TB·30d'],
    ['formatPrice without unit', () => formatPrice(2_500_000, { unit: false }), '2.50'],
    ['formatBytes 0', () => formatBytes(0), '0 B'],
    ['formatBytes 999', () => formatBytes(999), '999 B'],
    ['formatBytes 1,000', () => formatBytes(1_000), '1.00 KB'],
    ['formatBytes 1,005 just below a half', () => formatBytes(1_005), '1.00 KB'],
    ['formatBytes 1,125 exact half', () => formatBytes(1_125), '1.13 KB'],
    ['formatBytes 1,536,000', () => formatBytes(1_536_000), '1.54 MB'],
    ['formatBytes 99,960', () => formatBytes(99_960), '100.0 KB'],
    ['formatBytes 999,999', () => formatBytes(999_999), '1000 KB'],
    ['formatBytes 123,456,789', () => formatBytes(123_456_789), '123 MB'],
    ['formatBytes 12,345,678,901', () => formatBytes(12_345_678_901), '12.3 GB'],
    ['formatBytes 3 TB', () => formatBytes(3e12), '3.00 TB'],
    ['formatBytes 2.5e18', () => formatBytes(2.5e18), '2500 PB'],
    ['formatBytes negative', () => formatBytes(-1), '—'],
    ['formatBytes NaN', () => formatBytes(Number.NaN), '—'],
    ['shorten address', () => shorten('0x1234' + 'a'.repeat(32) + '5678'), '0x1234…5678'],
    ['shorten 11 characters', () => shorten('abcdefghijk'), 'abcdefghijk'],
    ['shorten 12 characters', () => shorten('abcdefghijkl'), 'abcdef…ijkl'],
    ['shorten empty', () => shorten(''), ''],
    ['shorten missing', () => shorten(undefined), ''],
    ['formatDate', () => formatDate(1_790_931_600), '02 Oct 2026'],
    ['formatDate 0', () => formatDate(0), '01 Jan 1970'],
    ['formatTime', () => formatTime(1_790_931_600), '09:00 UTC'],
    ['formatDateTime', () => formatDateTime(1_790_931_600), '02 Oct, 09:00 UTC'],
    ['formatDays 1', () => formatDays(1), '1 day'],
    ['formatDays 1,500', () => formatDays(1_500), '1,500 days'],
    ['formatDays 0', () => formatDays(0), '0 days'],
    ['formatBps 100', () => formatBps(100), '1%'],
    ['formatBps 250', () => formatBps(250), '2.5%'],
    ['formatBps 50', () => formatBps(50), '0.5%'],
  ];
  it.each(rows)('%s', (_name, run, expected) => {
    expect(run()).toBe(expected);
  });

  const durations: [number, string][] = [
    [0.4, '0 s'],
    [45, '45 s'],
    [59.5, '1 min'],
    [90, '1 min 30 s'],
    [120, '2 min'],
    [599, '9 min 59 s'],
    [600, '10 min'],
    [3_599, '1 h'],
    [5_400, '1 h 30 min'],
    [7_199, '2 h'],
    [37_800, '11 h'],
    [86_400, '1 day'],
    [90_000, '1 day 1 h'],
    [864_000, '10 days'],
    [2_592_000, '30 days'],
    [-5, '0 s'],
  ];
  it.each(durations)('formatDuration(%s) is %s', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });
});

describe('parseDecimal', () => {
  const rows: [string, number, bigint | null][] = [
    ['12.5', 6, 12_500_000n],
    ['.5', 6, 500_000n],
    ['12.', 6, 12_000_000n],
    [' 3 ', 6, 3_000_000n],
    ['1,000.5', 6, 1_000_500_000n],
    ['0', 6, 0n],
    ['0.123456', 6, 123_456n],
    ['1.5', 18, 1_500_000_000_000_000_000n],
    ['1.1234567', 6, null],
    ['0.1234567', 6, null],
    ['abc', 6, null],
    ['-1', 6, null],
    ['', 6, null],
    ['.', 6, null],
    ['1.2.3', 6, null],
    ['1e6', 6, null],
    ['7', 0, 7n],
    ['7.0', 0, null],
    // A comma separates thousands only; as a decimal mark it is no amount.
    ['1,5', 6, null],
    ['1,50', 6, null],
    ['0,5', 6, null],
    ['1,000,000', 6, 1_000_000_000_000n],
    ['12,345.25', 6, 12_345_250_000n],
    ['1,0000', 6, null],
    [',500', 6, null],
    ['1000,000', 6, null],
    ['1,000.5,0', 6, null],
  ];
  it.each(rows)('parseDecimal(%j, %i)', (text, decimals, expected) => {
    expect(parseDecimal(text, decimals)).toBe(expected);
  });

  it('tells a decimal comma from text that is no amount at all', () => {
    const rows: [string, number, boolean][] = [
      ['1,5', 6, true],
      [' 0,25 ', 6, true],
      [',5', 6, true],
      ['1,000', 6, false],
      ['1,5000000', 6, false],
      ['1,5', 0, false],
      ['1,2,3', 6, false],
      ['1.5', 6, false],
      ['abc', 6, false],
    ];
    for (const [text, decimals, want] of rows) expect(commaAsDecimal(text, decimals), text).toBe(want);
  });

  it('writes an amount with every digit', () => {
    expect(formatExact('999999460', 'ZODI')).toBe('999.99946 ZODI');
    expect(formatZodi('999999460')).toBe('1,000.00 ZODI');
    expect(formatExact('1234500000', 'ZODI')).toBe('1,234.50 ZODI');
    expect(formatExact('400000000000', 'ETH')).toBe('0.0000004 ETH');
  });

  it('parseZodi reads 6 decimals', () => {
    expect(parseZodi('12.5')).toBe(12_500_000n);
    expect(parseZodi('0.1234567')).toBeNull();
  });

  // A small seeded generator, so that a failure can be replayed.
  function* randomBigInts(seed: number, count: number): Generator<bigint> {
    let s = BigInt(seed);
    for (let i = 0; i < count; i += 1) {
      s = (s * 6364136223846793005n + 1442695040888963407n) % 2n ** 64n;
      const digits = Number(s % 40n) + 1;
      const value = (s * s * s) % 10n ** BigInt(digits);
      yield value;
    }
  }

  it.each([6, 18])('parses back what formatFixed wrote at %i decimals', (decimals) => {
    for (const x of randomBigInts(decimals, 500)) {
      expect(parseDecimal(formatFixed(x, decimals), decimals)).toBe(x);
    }
    expect(parseDecimal(formatFixed(0n, decimals), decimals)).toBe(0n);
    expect(parseDecimal(formatFixed(10n ** 40n + 1n, decimals), decimals)).toBe(10n ** 40n + 1n);
  });
});
