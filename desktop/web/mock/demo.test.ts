import { describe, expect, it } from 'vitest';
import {
  GENESIS,
  NOW,
  demoAddress,
  demoAlerts,
  demoFiles,
  demoHostContracts,
  demoMarketOffers,
  demoOpenOrders,
  demoTxHash,
  microZodi,
  priceHistory,
} from './demo';

describe('demo generators', () => {
  it('derives addresses with double-precision steps and hashes from two addresses', () => {
    const cases: [string, string][] = [
      [demoAddress(1), '0x81a04f872440e669e28e4c121b9ff6c8cefa0bf3'],
      [demoAddress(2), '0x152bda2257bbc624613d92d54033ae9100023c14'],
      [demoAddress(3), '0xa826f93177e4018e169a16a35826f9ff4ac89b91'],
      [demoAddress(9), '0xe261d99976d85b97b76440928c6269c4d8125f75'],
      [demoTxHash(1001), '0x0615a129c2484c33a0cd10027d50d14289cf8e79dab2619c7e2d583ae910cffa'],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });

  it('rounds ZODI amounts to whole base units', () => {
    expect([microZodi(4.4), microZodi(0.004871), microZodi(1.106), microZodi(0.0399)]).toEqual(['4400000', '4871', '1106000', '39900']);
  });

  it('keeps the clock on its period grid', () => {
    expect(NOW).toBe(1_790_931_600);
    expect(GENESIS).toBe(1_772_931_480);
  });
});

describe('demo records', () => {
  it('holds 25 strictly rising history points with matches and 21 without', () => {
    for (const [matches, count] of [
      [true, 25],
      [false, 21],
    ] as const) {
      const points = priceHistory(matches);
      expect(points).toHaveLength(count);
      for (let i = 1; i < points.length; i += 1) expect(points[i].at).toBeGreaterThan(points[i - 1].at);
    }
    const tail = priceHistory(true).slice(-4);
    expect(tail).toEqual([
      { at: NOW - 50_000, price: '4000000' },
      { at: NOW - 30_000, price: '4600000' },
      { at: NOW - 9_000, price: '3900000' },
      { at: NOW - 3_600, price: '4200000' },
    ]);
  });

  it('has "9055" fully open and offer 8 as the only one without auto-match', () => {
    const order = demoOpenOrders().find((o) => o.order_id === '9055');
    expect(order).toMatchObject({ open_slots: 6, total_slots: 6, shard_bytes: 2_500_000_000 });
    const paused = demoMarketOffers()
      .map((o, i) => (o.auto_match ? -1 : i))
      .filter((i) => i >= 0);
    expect(paused).toEqual([8]);
  });

  it('names contract "8574" of slot 10 in the proof alert, owned by demoAddress(402)', () => {
    const [alert] = demoAlerts();
    const contract = demoHostContracts().find((c) => c.order_id === alert.order_id);
    expect(alert.order_id).toBe('8574');
    expect(contract).toMatchObject({ slot: 10, status: 'missed_once', owner: demoAddress(402) });
    expect(alert.owner).toBe(demoAddress(402));
  });

  it('builds the host contracts from one base with their own changes', () => {
    const rows = demoHostContracts();
    expect(rows.map((c) => `${c.order_id}/${c.slot}/${c.status}`)).toEqual([
      '8537/5/active',
      '8574/10/missed_once',
      '8611/3/active',
      '8648/8/active',
      '8685/1/ended',
      '8722/6/terminated',
      '8759/11/withdrawn',
    ]);
    expect(rows[2]).toMatchObject({ first_period: 57_408, price: '4600000', expires_at: 1_805_706_000 });
    expect(rows[3]).toMatchObject({ first_period: 42_720, collateral: '1060000', shard_bytes: 36e9 });
    expect(rows.filter((c) => c.withdrawable).map((c) => c.order_id)).toEqual(['8685']);
  });

  it('returns new records from every builder', () => {
    const first = demoFiles();
    first[0].status = 'changed';
    first.pop();
    expect(demoFiles()).toHaveLength(6);
    expect(demoFiles()[0].status).toBe('stored');
    const contracts = demoHostContracts();
    contracts[0].collateral_remaining = '0';
    expect(demoHostContracts()[0].collateral_remaining).toBe('2530000');
  });
});
