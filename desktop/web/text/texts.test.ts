import { describe, expect, it } from 'vitest';
import { baseTexts, pageTitle, texts } from './texts';

describe('texts', () => {
  it('fills the key-figure texts and picks the plural by comparing with 1', () => {
    const k = texts.kpi;
    expect(k.peers(4, '09:00 UTC')).toBe('4 peers · next check 09:00 UTC');
    expect(k.peers(4, null)).toBe('4 peers');
    expect(k.activeRenterSub(1)).toBe('Provider slots across 1 file');
    expect(k.activeRenterSub(0)).toBe('Provider slots across 0 files');
    expect(k.activeRenterSub(2)).toBe('Provider slots across 2 files');
    expect(k.spentSub('0.05 ZODI')).toBe('0.05 ZODI compensation received');
    expect(k.earnedSub('0.13 ZODI')).toBe('incl. 0.13 ZODI speed rewards');
  });

  it('titles pages after the product', () => {
    expect(pageTitle(texts.app.nav.rent)).toBe('Rent storage | Velnar Node');
    expect(texts.app.loading).toBe('Connecting to your node…');
    expect(baseTexts.durationChoice({ seconds: 31_536_000, fastDemo: false })).toBe('365 days');
  });
});
