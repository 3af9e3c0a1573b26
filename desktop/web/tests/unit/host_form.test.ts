import { render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import type { HostContract, HostState, ProofAlert } from '$client/host';
import type { HostStore } from '$client/host_store.svelte';
import { formatBytes } from '$text/format';
import { durationChoices } from '$text/market';
import { pillTone, rowTone } from '../../pages/host/ContractsTable.svelte';
import HostNotices from '../../pages/host/HostNotices.svelte';
import {
  capacityBound,
  exactPrice,
  folderOn,
  gbBytes,
  OfferForm,
  heldWhileOffText,
  removalText,
  storageProposal,
  syncKey,
  uniqueDisks,
} from '../../pages/host/host_form.svelte';

const GB = 1_000_000_000;
const disk = (path: string, free: number, label = '') => ({ path, label, total_bytes: 4_000 * GB, free_bytes: free });
const storage = (over = {}) => ({ path: '/data/VelnarStorage/velnar-storage', allocated_bytes: 500 * GB, used_bytes: 20 * GB, disk_free_bytes: 900 * GB, ...over });
const offer = (over = {}) => ({
  provider: '0xabc',
  price: '4400000',
  capacity_bytes: 400 * GB,
  max_duration: 105120,
  tolerance_bps: 500,
  auto_match: true,
  posted_at: 100,
  used_bytes: 0,
  ...over,
});
const hostState = (over: Partial<HostState> = {}): HostState => ({
  enabled: false,
  blockers: [],
  storage: null,
  offer: null,
  collateral_locked: '0',
  earned_total: '0',
  speed_reward_total: '0',
  alerts: [],
  last_proof: null,
  ...over,
});
const choices = durationChoices(300, false);

describe('the storage dialog’s proposal', () => {
  it('selects the holding disk, else the one with most free space, and proposes folder and allocation', () => {
    const cases = [
      { disks: [disk('/', 300 * GB), disk('/data', 1_200 * GB)], storage: null, want: { disk: '/data', folder: '/data/VelnarStorage', allocation: '500' } },
      { disks: [disk('/', 300 * GB), disk('/data', 120 * GB)], storage: null, want: { disk: '/', folder: '/VelnarStorage', allocation: '300' } },
      { disks: [disk('/a', 200 * GB), disk('/b', 200 * GB)], storage: null, want: { disk: '/a', folder: '/a/VelnarStorage', allocation: '200' } },
      {
        disks: [disk('C:\\', 900 * GB), disk('D:\\', 10 * GB)],
        storage: storage({ path: 'd:\\VelnarStorage\\velnar-storage', allocated_bytes: 250_400_000_000 }),
        want: { disk: 'D:\\', folder: 'd:\\VelnarStorage\\velnar-storage', allocation: '250' },
      },
      { disks: [disk('/mnt', 900 * GB)], storage: storage(), want: { disk: '/mnt', folder: storage().path, allocation: '500' } },
      { disks: [], storage: null, want: { disk: '', folder: '', allocation: '' } },
      // Whole GB that fit, at least 1: the node refuses more than is free.
      { disks: [disk('/', 66_900_000_000)], storage: null, want: { disk: '/', folder: '/VelnarStorage', allocation: '66' } },
      { disks: [disk('/', 488_500_000_000)], storage: null, want: { disk: '/', folder: '/VelnarStorage', allocation: '488' } },
      { disks: [disk('/', 400_000_000)], storage: null, want: { disk: '/', folder: '/VelnarStorage', allocation: '1' } },
    ];
    for (const c of cases) expect(storageProposal(c.disks, c.storage), JSON.stringify(c.disks)).toEqual(c.want);
  });

  it('lists each disk path once, the first of its entries, and leaves out entries without a path', () => {
    const cases: { name: string; list: unknown; want: string[] }[] = [
      {
        name: 'a mount table repeating /dev/pts and /dev/shm',
        list: [disk('/', 1, 'root'), disk('/dev/pts', 0, 'a'), disk('/dev/shm', 2, 'a'), disk('/dev/pts', 0, 'b'), disk('/dev/shm', 3, 'b')],
        want: ['/:root', '/dev/pts:a', '/dev/shm:a'],
      },
      { name: 'bad entries', list: [null, { label: 'x' }, { path: 7 }, disk('', 1), disk('/d', 1, 'd')], want: ['/d:d'] },
      { name: 'no list', list: null, want: [] },
    ];
    for (const c of cases) expect(uniqueDisks(c.list).map((d) => `${d.path}:${d.label}`), c.name).toEqual(c.want);
  });

  it('joins the folder with a separator only when the disk path has none at its end', () => {
    const cases: [string, string][] = [
      ['/', '/VelnarStorage'],
      ['/data', '/data/VelnarStorage'],
      ['/data/', '/data/VelnarStorage'],
      ['C:\\', 'C:\\VelnarStorage'],
      ['D:', 'D:\\VelnarStorage'],
      ['\\\\server\\share', '\\\\server\\share\\VelnarStorage'],
    ];
    for (const [path, want] of cases) expect(folderOn(path), path).toBe(want);
  });

  it('reads GB texts as rounded bytes, an empty text as 0 and no number as null', () => {
    const cases: [string, number | null][] = [
      ['1.5', 1_500_000_000],
      ['500', 500 * GB],
      ['', 0],
      [' 2 ', 2 * GB],
      ['abc', null],
      ['1,5', null],
    ];
    for (const [text, want] of cases) expect(gbBytes(text), text).toBe(want);
  });
});

describe('the removal consequence', () => {
  const contract = (status: string, remaining: string) => ({ status, collateral_remaining: remaining }) as HostContract;

  it('counts the active and missed-once contracts and sums what they risk', () => {
    expect(removalText([])).toBe('No active contract keeps shards here. Hosting is switched off until you choose a new folder.');
    expect(removalText([contract('ended', '5'), contract('withdrawn', '9'), contract('terminated', '1')])).toMatch(/^No active contract/);
    expect(removalText([contract('active', '12500000'), contract('ended', '99000000')], 5000)).toBe(
      '1 active contract keep shards in this folder. Without them your node misses the next proofs: the first miss sends 50% of collateral to the data owner, the second sends all of it (12.50 ZODI at risk). Hosting is switched off.',
    );
    // The share is the market's, as the node reports it; no figure before it has.
    expect(removalText([contract('active', '1')], 3000)).toMatch(/the first miss sends 30% of collateral/);
    expect(removalText([contract('active', '1')], null)).toMatch(/the first miss sends part of collateral/);
    expect(removalText([contract('active', '12500000'), contract('missed_once', '1500000')])).toMatch(
      /^2 active contracts keep shards .*\(14\.00 ZODI at risk\)/,
    );
  });
});

describe('what runs while hosting is off', () => {
  const contract = (status: string) => ({ status, collateral_remaining: '1' }) as HostContract;

  it('names the contracts still proven, none without a running one', () => {
    const cases: [HostContract[], string | null][] = [
      [[], null],
      [[contract('ended'), contract('withdrawn'), contract('terminated')], null],
      [[contract('active'), contract('ended')], 'No new shards are taken. The 1 active contract you hold is still proven until it ends.'],
      [[contract('active'), contract('missed_once')], 'No new shards are taken. The 2 active contracts you hold are still proven until they end.'],
    ];
    for (const [contracts, want] of cases) expect(heldWhileOffText(contracts)).toBe(want);
  });
});

describe('the offer form', () => {
  it('reads the price and capacity texts and words their errors', () => {
    const form = new OfferForm(105120);
    const cases: { price: string; capacity: string; free: number | null; priceError: string | null; capacityError: string | null; price_units: string | null; bytes: number | null }[] = [
      { price: '0', capacity: '400', free: null, priceError: 'Enter a price above zero.', capacityError: null, price_units: null, bytes: 400 * GB },
      { price: '0.00', capacity: '400', free: null, priceError: 'Enter a price above zero.', capacityError: null, price_units: null, bytes: 400 * GB },
      { price: '4.4000001', capacity: '400', free: null, priceError: 'Enter a price above zero.', capacityError: null, price_units: null, bytes: 400 * GB },
      { price: '1,5', capacity: '400', free: null, priceError: 'Use a point as the decimal separator, as in 1.5.', capacityError: null, price_units: null, bytes: 400 * GB },
      { price: '', capacity: '', free: null, priceError: null, capacityError: null, price_units: null, bytes: 0 },
      { price: '1,250.5', capacity: '400', free: 480 * GB, priceError: null, capacityError: null, price_units: '1250500000', bytes: 400 * GB },
      { price: '4.40', capacity: 'abc', free: null, priceError: null, capacityError: 'Enter a capacity above zero.', price_units: null, bytes: null },
      { price: '4.40', capacity: '0', free: null, priceError: null, capacityError: 'Enter a capacity above zero.', price_units: null, bytes: 0 },
      { price: '4.40', capacity: '600', free: 480 * GB, priceError: null, capacityError: 'At most 480 GB, the space allocated to your storage folder.', price_units: '4400000', bytes: 600 * GB },
    ];
    for (const c of cases) {
      form.price = c.price;
      form.capacity = c.capacity;
      const label = `${c.price} / ${c.capacity}`;
      expect(form.priceError, label).toBe(c.priceError);
      expect(form.capacityError(c.free, formatBytes), label).toBe(c.capacityError);
      expect(form.capacityBytes, label).toBe(c.bytes);
      const req = form.request();
      if (c.price_units === null) expect(req, label).toBeNull();
      else expect(req?.price, label).toBe(c.price_units);
    }
  });

  it('loads an offer exactly, keeps edits over unchanged refreshes and reloads on a re-post', () => {
    const form = new OfferForm(105120);
    const first = hostState({ storage: storage({ allocated_bytes: 1_000 * GB, used_bytes: 0 }), offer: offer({ price: '4123456', capacity_bytes: 488_500_000_000, max_duration: 26000, tolerance_bps: 300, auto_match: false }) });
    form.sync(first, choices);
    expect([form.price, form.capacity, form.duration, form.tolerance, form.autoMatch]).toEqual(['4.123456', '489', 25920, 300, false]);
    form.duration = 51840;
    expect(form.request()).toEqual({ price: '4123456', capacity_bytes: 489 * GB, max_duration: 51840, tolerance_bps: 300 });
    // A refresh with the same offer keeps the edit.
    form.sync({ ...first, enabled: true }, choices);
    expect(form.duration).toBe(51840);
    // The re-post's new time reloads everything.
    form.price = '9';
    form.sync({ ...first, offer: { ...first.offer!, posted_at: 200, price: '1250500000' } }, choices);
    expect([form.price, form.duration]).toEqual(['1,250.50', 25920]);
  });

  it('follows a new storage location only while there is no offer', () => {
    const form = new OfferForm(105120);
    form.sync(null, choices);
    expect(form.capacity).toBe('400');
    form.sync(hostState({ storage: storage({ allocated_bytes: 200 * GB, used_bytes: 199.8 * GB }) }), choices);
    expect(form.capacity).toBe('200');
    expect(syncKey(hostState())).toBe('none::0');
    expect(syncKey(hostState({ offer: offer() }))).toBe('0xabc:100');
  });

  it('sends the bytes its capacity text shows, held to the allocation and first proposed rounded down', () => {
    const held = (allocated: number, used = 0) => storage({ allocated_bytes: allocated, used_bytes: used });
    const cases = [
      { name: 'allocation rounded down', state: hostState({ storage: held(488_500_000_000) }), text: '488', bytes: 488 * GB, error: null },
      { name: 'allocation below 1 GB', state: hostState({ storage: held(400_000_000) }), text: '1', bytes: GB, error: 'At most 400 MB, the space allocated to your storage folder.' },
      // Shards held count inside the offer: the whole allocation stays offerable.
      { name: 'almost full', state: hostState({ storage: held(200 * GB, 199.8 * GB) }), text: '200', bytes: 200 * GB, error: null },
      { name: 'the offer of the whole allocation once shards arrived', state: hostState({ storage: held(2 * GB, 65_700), offer: offer({ capacity_bytes: 2 * GB }) }), text: '2', bytes: 2 * GB, error: null },
      { name: 'an offer above the allocation', state: hostState({ storage: held(400 * GB), offer: offer({ capacity_bytes: 488_500_000_000 }) }), text: '489', bytes: 489 * GB, error: 'At most 400 GB, the space allocated to your storage folder.' },
    ];
    for (const c of cases) {
      const form = new OfferForm(105120);
      form.sync(c.state, choices);
      expect([form.capacity, form.capacityBytes, form.request()?.capacity_bytes, form.capacityError(capacityBound(c.state.storage), formatBytes)], c.name).toEqual([
        c.text,
        c.bytes,
        c.bytes,
        c.error,
      ]);
    }
  });

  it('keeps every digit of a price and at least two', () => {
    const cases: [string, string][] = [
      ['4123456', '4.123456'],
      ['4400000', '4.40'],
      ['4410000', '4.41'],
      ['1', '0.000001'],
      ['1234567890000', '1,234,567.89'],
      ['0', '0.00'],
    ];
    for (const [units, want] of cases) expect(exactPrice(units), units).toBe(want);
  });

  it('picks the nearest duration choice, the earlier on a tie', () => {
    const form = new OfferForm(1);
    const cases: [number, number][] = [
      [26000, 25920],
      [105120, 105120],
      [1, 8640],
      [17280, 8640],
      [999_999, 105120],
    ];
    for (const [max, want] of cases) {
      form.sync(hostState({ offer: offer({ max_duration: max, posted_at: max }) }), choices);
      expect(form.duration, String(max)).toBe(want);
    }
  });
});

describe('the contract rows', () => {
  it('tone rows and pills by status', () => {
    const cases: [string, string | null, string][] = [
      ['active', null, 'ok'],
      ['missed_once', 'warn', 'warn'],
      ['terminated', 'danger', 'danger'],
      ['ended', null, 'info'],
      ['withdrawn', null, 'neutral'],
    ];
    for (const [status, row, pill] of cases) {
      expect(rowTone({ status }), status).toBe(row);
      expect(pillTone(status), status).toBe(pill);
    }
  });
});

describe('the host page’s proof alerts', () => {
  const alert = (id: string, message: string) => ({ id, kind: 'slashed', severity: 'critical', period: 0, step: 1, owner: '0xbb', order_id: '7', message, at: 900, deadline: null }) satisfies ProofAlert;

  it('show an id the node repeats once, so the keyed list still renders', () => {
    const alerts = [alert('slashed:7:0xbb', 'first'), alert('proof_missed:0xbb:5:1', 'missed'), alert('slashed:7:0xbb', 'again')];
    render(HostNotices, { props: { store: { state: hostState({ alerts }) } as HostStore } });
    const list = within(screen.getByTestId('proof-alerts'));
    expect(list.getAllByRole('listitem').map((li) => li.firstChild?.textContent)).toEqual(['first', 'missed']);
    expect(list.getByText('2 proofs have problems')).toBeInTheDocument();
  });
});
