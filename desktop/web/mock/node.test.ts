import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { demoAddress } from './demo';
import { SimulatedNode, totalSpent } from './node';
import { DEMO_PASSWORD, FIRST_WALLET_PHRASE, REPLACEMENT_WALLET_PHRASE } from './phrases';
import { resolveScenario, type MockChoice, type MockSettings } from './scenarios';

/** A node of a scenario with no answer delay unless the settings give one. */
function nodeOf(scenario = 'default', settings: Partial<MockSettings> = {}): SimulatedNode {
  const choice: MockChoice = { scenario, latency_ms: 0, ...settings };
  return new SimulatedNode(resolveScenario(choice));
}

const failure = (p: Promise<unknown>) => p.then(() => 'resolved', (e: unknown) => e);

describe('handler checks, in order, with their codes and texts', () => {
  const upload = { path: 'C:\\docs\\a.pdf', k: 2, price: '4000000', duration: 25_920 };
  const twelve = 'one two three four five six seven eight nine ten eleven twelve'.split(' ');
  const cases: [string, string, Record<string, unknown> | undefined, string, string][] = [
    ['default', 'create_wallet', { password: 'short77' }, 'INVALID_INPUT', 'Use a password of at least 8 characters.'],
    ['default', 'create_wallet', { password: 'long enough' }, 'INVALID_INPUT', 'This computer already has a wallet.'],
    ['default', 'create_wallet', { password: 'long enough', replace: true }, 'INVALID_INPUT', 'The 12 words of this wallet are confirmed, so it cannot be replaced.'],
    ['fresh', 'import_wallet', { recovery_phrase: twelve.slice(1), password: 'long enough' }, 'INVALID_INPUT', 'Enter a 12 or 24-word recovery phrase, or a 64-character private key.'],
    ['fresh', 'import_wallet', { private_key: '0x12', password: 'long enough' }, 'INVALID_INPUT', 'Enter a 12 or 24-word recovery phrase, or a 64-character private key.'],
    ['default', 'import_wallet', { recovery_phrase: [...REPLACEMENT_WALLET_PHRASE], password: 'long enough' }, 'INVALID_INPUT', 'These words belong to another wallet, not to the one on this computer.'],
    ['default', 'create_files_key', { password: 'long enough' }, 'INVALID_INPUT', 'Only MetaMask wallets need a separate files phrase.'],
    ['metamask', 'create_files_key', { password: 'long enough' }, 'INVALID_INPUT', 'This computer already has a files phrase.'],
    ['metamask', 'create_files_key', { password: 'long enough', replace: true }, 'INVALID_INPUT', 'This files phrase is confirmed, so it cannot be replaced.'],
    ['metamask', 'import_files_key', { recovery_phrase: twelve.slice(1), password: 'long enough' }, 'INVALID_INPUT', 'Enter the 12 words of your files phrase.'],
    ['metamask', 'import_files_key', { recovery_phrase: twelve, password: 'long enough' }, 'INVALID_INPUT', 'These 12 words do not match the files phrase on this computer.'],
    ['default', 'confirm_backup', { words: ['a', 'b', 'c'] }, 'INVALID_INPUT', 'There is no new phrase to confirm.'],
    ['fresh', 'finish_onboarding', undefined, 'NOT_ONBOARDED', 'Create, import or connect a wallet first.'],
    ['resume', 'finish_onboarding', undefined, 'NOT_ONBOARDED', 'Unlock Velnar with your password first.'],
    ['fresh', 'unlock_wallet', { password: 'x' }, 'NOT_ONBOARDED', 'Set up a wallet first.'],
    ['fresh', 'start_upload', upload, 'NOT_ONBOARDED', 'Set up a wallet first.'],
    ['resume', 'start_upload', upload, 'NOT_ONBOARDED', 'Confirm your 12 words before uploading: type the 3 words you were asked for.'],
    ['locked', 'start_upload', upload, 'WALLET_LOCKED', 'Unlock Velnar with your password first.'],
    ['default', 'start_upload', { ...upload, price: '0' }, 'INVALID_INPUT', 'The price must be greater than 0.'],
    ['default', 'start_upload', { ...upload, duration: 115_201 }, 'INVALID_INPUT', 'The duration must be between 1 and 115200 base periods (400 days).'],
    ['default', 'start_upload', { ...upload, price: '100000000000000' }, 'INSUFFICIENT_FUNDS', 'Not enough ZODI for this order: it locks 43,380.75 ZODI and the wallet has 1,284.52 ZODI.'],
    ['default', 'cancel_upload', { upload_id: 'u-77' }, 'NOT_FOUND', 'This upload is no longer in the list.'],
    ['uploads', 'cancel_upload', { upload_id: 'u2' }, 'INVALID_INPUT', 'Only an upload that is waiting, being prepared or waiting for MetaMask can be cancelled; remove it instead.'],
    ['uploads', 'retry_upload', { upload_id: 'u4' }, 'INVALID_INPUT', 'Only a failed or interrupted upload can be retried.'],
    ['uploads', 'remove_upload', { upload_id: 'u3' }, 'INVALID_INPUT', 'Only a failed or interrupted upload can be removed; cancel it instead.'],
    ['default', 'cancel_order', { order_id: '1' }, 'NOT_FOUND', 'Order 1 not found.'],
    ['default', 'cancel_order', { order_id: '8712' }, 'INVALID_INPUT', 'This order has no unmatched part to cancel.'],
    ['default', 'download_file', { order_id: '9002' }, 'INVALID_INPUT', 'Not enough providers hold this file yet to rebuild it.'],
    ['default', 'mark_public', { order_id: '8650' }, 'INVALID_INPUT', 'This file is already public.'],
    ['default', 'mark_public', { order_id: '9002' }, 'INVALID_INPUT', 'Only stored files can be made public.'],
    ['default', 'set_storage_location', { path: 'Z:\\x', allocated_bytes: 1 }, 'NOT_FOUND', 'That folder is not on a known disk.'],
    ['default', 'set_storage_location', { path: 'd:\\store', allocated_bytes: 1e9 }, 'INVALID_INPUT', 'Allocate at least the 312 GB already holding shards.'],
    ['default', 'set_storage_location', { path: 'C:\\store', allocated_bytes: 500e9 }, 'INVALID_INPUT', 'Not enough free space on that disk.'],
    ['no_wsl', 'set_hosting_enabled', { enabled: true }, 'WSL_MISSING', 'Install WSL to generate storage proofs on Windows.'],
    ['metamask', 'post_offer', { price: '1', capacity_bytes: 1 }, 'HOSTING_REQUIRES_NODE_WALLET', 'Hosting needs a wallet created or imported in the node.'],
    ['default', 'post_offer', { price: '0', capacity_bytes: 1 }, 'INVALID_INPUT', 'Price must be above zero.'],
    ['default', 'post_offer', { price: '1', capacity_bytes: 0 }, 'INVALID_INPUT', 'Capacity must be above zero.'],
    ['default', 'post_offer', { price: '1', capacity_bytes: 801e9 }, 'INVALID_INPUT', 'Capacity is larger than the space you allocated.'],
    ['host_idle', 'withdraw_offer', undefined, 'NOT_FOUND', 'You have no offer on the book.'],
    ['host_idle', 'set_auto_match', { enabled: false }, 'NOT_FOUND', 'Post an offer first.'],
    ['default', 'withdraw_collateral', { order_id: '8537', slot: 5 }, 'INVALID_INPUT', 'Collateral can be withdrawn only after the contract ends and its last check is settled.'],
    ['default', 'withdraw_collateral', { order_id: '8537', slot: 4 }, 'NOT_FOUND', 'Contract not found.'],
    ['fresh', 'get_wallet', undefined, 'NOT_ONBOARDED', 'Set up a wallet first.'],
    ['default', 'send_token', { token: 'ZODI', to: '0x12', amount: '1' }, 'INVALID_INPUT', 'Enter a valid 0x address.'],
    ['default', 'send_token', { token: 'ZODI', to: demoAddress(5), amount: '0' }, 'INVALID_INPUT', 'Amount must be above zero.'],
    ['default', 'send_token', { token: 'ZODI', to: demoAddress(5), amount: '1284520001' }, 'INSUFFICIENT_FUNDS', 'Not enough ZODI.'],
    ['default', 'send_token', { token: 'ETH', to: demoAddress(5), amount: '42100000000000000' }, 'INSUFFICIENT_FUNDS', 'Not enough ETH for the amount plus gas.'],
  ];

  it('refuses each case and changes nothing', async () => {
    for (const [scenario, cmd, req, code, message] of cases) {
      const node = nodeOf(scenario);
      const before = JSON.stringify([node.status(), node.hostState(), node.pending, node.files, node.wallet()]);
      expect(await failure(node.call(cmd, req)), `${scenario} ${cmd} ${JSON.stringify(req)}`).toEqual({ code, message });
      expect(JSON.stringify([node.status(), node.hostState(), node.pending, node.files, node.wallet()]), cmd).toBe(before);
    }
  });

  it('fails a command without a handler with a plain error', async () => {
    for (const cmd of ['place_order_file', 'download_wait', 'faucet_zodi', 'check_provider', 'toString']) {
      const e = await failure(nodeOf().call(cmd));
      expect(e).toBeInstanceOf(Error);
      expect(e).not.toHaveProperty('code');
    }
  });
});

describe('wallet and onboarding handlers', () => {
  it('confirms words in upper case with spaces; two words answer false and the phrase waits', async () => {
    const node = nodeOf('fresh');
    const made = await node.call<{ address: string; recovery_phrase: string[]; confirm_indices: number[] }>('create_wallet', { password: 'long enough' });
    expect(made).toEqual({ address: demoAddress(1), recovery_phrase: [...FIRST_WALLET_PHRASE], confirm_indices: [3, 7, 11] });
    const asked = made.confirm_indices.map((i) => `  ${made.recovery_phrase[i - 1].toUpperCase()} `);
    expect(await node.call('confirm_backup', { words: asked.slice(0, 2) })).toEqual({ ok: false });
    expect(node.status().backup).toEqual({ confirmed: false, confirm_indices: [3, 7, 11] });
    expect(await node.call('confirm_backup', { words: [asked[0], asked[2], asked[1]] })).toEqual({ ok: false });
    expect(await node.call('confirm_backup', { words: asked })).toEqual({ ok: true });
    expect(node.status().backup).toEqual({ confirmed: true, confirm_indices: null });
    const finished = await node.call<{ onboarded: boolean }>('finish_onboarding');
    expect(finished.onboarded).toBe(true);
    expect(await node.call('get_wallet')).toMatchObject({ zodi: '250000000', eth: '10000000000000000' });
  });

  it('replaces an unconfirmed wallet with the replacement phrase', async () => {
    const node = nodeOf('fresh');
    await node.call('create_wallet', { password: 'long enough' });
    const replaced = await node.call('create_wallet', { password: 'long enough', replace: true });
    expect(replaced).toEqual({ address: demoAddress(9), recovery_phrase: [...REPLACEMENT_WALLET_PHRASE], confirm_indices: [4, 8, 12] });
  });

  it('imports a phrase in any case, a private key as demoAddress(3)', async () => {
    const node = nodeOf('fresh');
    const phrase = FIRST_WALLET_PHRASE.map((w) => ` ${w.toUpperCase()}`);
    expect(await node.call('import_wallet', { recovery_phrase: phrase, password: 'long enough' })).toMatchObject({ kind: 'in_node', address: demoAddress(1) });
    const other = nodeOf('fresh');
    expect(await other.call('import_wallet', { private_key: ` 0x${'ab'.repeat(32)} `, password: 'long enough' })).toMatchObject({ address: demoAddress(3) });
    expect(other.status().backup.confirmed).toBe(true);
  });

  it('locked: a wrong password gives WALLET_LOCKED, then any password unlocks', async () => {
    const node = nodeOf('locked');
    const events: unknown[] = [];
    node.on('node://status', (s) => events.push(s));
    expect(await failure(node.call('unlock_wallet', { password: 'wrong password' }))).toEqual({ code: 'WALLET_LOCKED', message: 'Wrong password. Try again.' });
    expect(events).toHaveLength(0);
    await node.call('unlock_wallet', { password: DEMO_PASSWORD });
    expect(node.status().locks).toEqual({ wallet: false, root_key: false });
    await expect(node.call('unlock_wallet', { password: 'anything' })).resolves.toMatchObject({ address: demoAddress(1) });
    expect(events).toHaveLength(2);
  });

  it('sends ZODI: the amount and the gas leave, the activity and the event follow', async () => {
    const node = nodeOf();
    const updates: { zodi: string; eth: string }[] = [];
    node.on('node://wallet-updated', (w) => updates.push(w as { zodi: string; eth: string }));
    const sent = await node.call<{ tx_hash: string; gas_paid: string }>('send_token', { token: 'ZODI', to: demoAddress(5), amount: '1000000' });
    expect(sent.gas_paid).toBe('1400000000000');
    expect(updates).toEqual([expect.objectContaining({ zodi: '1283520000', eth: String(42_100_000_000_000_000n - 1_400_000_000_000n) })]);
    const [row] = await node.call<{ tx_hash: string; kind: string }[]>('list_wallet_activity');
    expect(row).toMatchObject({ tx_hash: sent.tx_hash, kind: 'sent', counterparty: demoAddress(5) });
  });

  it('refuses a ZODI send whose fee the ETH balance cannot pay', async () => {
    const node = nodeOf();
    node.eth = 1n;
    expect(await failure(node.call('send_token', { token: 'ZODI', to: demoAddress(5), amount: '1' }))).toEqual({
      code: 'INSUFFICIENT_FUNDS',
      message: 'Not enough ETH for the amount plus gas.',
    });
  });
});

describe('hosting handlers', () => {
  it('switches hosting off whatever the blockers; on under metamask needs a node wallet', async () => {
    for (const scenario of ['metamask', 'no_wsl', 'fresh', 'default']) {
      await expect(nodeOf(scenario).call('set_hosting_enabled', { enabled: false })).resolves.toMatchObject({ enabled: false });
    }
    expect(await failure(nodeOf('metamask').call('set_hosting_enabled', { enabled: true }))).toEqual({
      code: 'HOSTING_REQUIRES_NODE_WALLET',
      message: 'Hosting needs a wallet created or imported in the node.',
    });
    await expect(nodeOf('host_idle').call('set_hosting_enabled', { enabled: true })).resolves.toMatchObject({ enabled: true });
  });

  it('withdraws the collateral of an ended contract once, with its event', async () => {
    const node = nodeOf();
    const updated: unknown[] = [];
    node.on('node://host-contract-updated', (c) => updated.push(c));
    const answer = await node.call<{ amount: string }>('withdraw_collateral', { order_id: '8685', slot: 1 });
    expect(answer.amount).toBe('240000');
    expect(node.zodi).toBe(1_284_760_000n);
    expect(updated).toEqual([expect.objectContaining({ order_id: '8685', status: 'withdrawn', collateral_remaining: '0', withdrawable: false })]);
    expect((await failure(node.call('withdraw_collateral', { order_id: '8685', slot: 1 })) as { code: string }).code).toBe('INVALID_INPUT');
  });

  it('puts a posted offer in place of the own book entry and previews with the market arithmetic', async () => {
    const node = nodeOf();
    const count = node.offers.length;
    await node.call('post_offer', { price: '5000000', capacity_bytes: 100e9, max_duration: 25_920, tolerance_bps: 0, auto_match: true });
    expect(node.offers).toHaveLength(count);
    expect(node.offers.find((o) => o.provider === demoAddress(1))).toEqual(
      expect.objectContaining({ price: '5000000', capacity_bytes: 100e9 }),
    );
    expect(node.offers.find((o) => o.provider === demoAddress(1))).not.toHaveProperty('used_bytes');
    expect(node.myOffer?.used_bytes).toBe(312e9);
    const preview = await node.call('preview_offer', { price: '2000000', tolerance_bps: 500, max_duration: 25_920, capacity_bytes: 1e12 });
    expect(preview).toEqual({ floor_price: '1900000', collateral: '6000000', revenue_min: '5400000', revenue_max: '7200000', est_gas: '2600000000000' });
    await node.call('withdraw_offer');
    expect(node.offers).toHaveLength(count - 1);
  });

  it('removing the storage reports the running contracts and switches hosting off', async () => {
    const node = nodeOf();
    expect(await node.call('remove_storage_location')).toEqual({ affected_contracts: 4, collateral_at_risk: '8006000' });
    expect(node.hostState()).toMatchObject({ enabled: false, blockers: ['no_storage'] });
  });
});

describe('renter handlers', () => {
  it('answers too few fitting offers in market mode with false, "0", "0"', async () => {
    const quote = await nodeOf().call<Record<string, unknown>>('quote_order', {
      shard_bytes: 1e9,
      k: 6,
      duration: 25_920,
      pricing: { mode: 'market', slippage_bps: 300 },
    });
    expect(quote).toMatchObject({ n: 18, market_available: false, price: '0', total_cost: '0' });
  });

  it('quotes at the market fill price raised by the slippage', async () => {
    // k = 2: the 6th cheapest offer that takes 1 GB for 90 days is 4.1 ZODI.
    const quote = await nodeOf().call<Record<string, unknown>>('quote_order', {
      shard_bytes: 1e9,
      k: 2,
      duration: 25_920,
      pricing: { mode: 'market', slippage_bps: 300 },
    });
    expect(quote).toMatchObject({ n: 6, market_available: true, price: '4223000', step: 864, checks: 30, est_gas: '2600000000000' });
    expect(quote.total_cost).toBe(String(BigInt(quote.slot_price as string) * 6n));
  });

  it('cancels the open quarter of 9 of 12 slots: a quarter back, "stored"', async () => {
    const node = nodeOf();
    const answer = await node.call<Record<string, unknown>>('cancel_order', { order_id: '9033' });
    expect(answer).toMatchObject({ refunded: '3312500', cancelled_slots: 3, gas_paid: '2600000000000' });
    const order = node.files.find((f) => f.order_id === '9033');
    expect(order).toMatchObject({ locked: '9937500', refunded: '3312500', total_slots: 9, matched_slots: 9, open_slots: 0, status: 'stored' });
    expect(node.zodi).toBe(1_284_520_000n + 3_312_500n);
    expect(node.compensations[0]).toMatchObject({ kind: 'cancel_refund', order_id: '9033', amount: '3312500', slot: null, at: node.clock });
  });

  it('counts as spent what the orders lock, less what cancels refunded', async () => {
    const max = ((1n << 128n) - 1n).toString();
    const cases: [string, string[], string[], string][] = [
      ['no orders', [], [], '0'],
      ['locks less refunds', ['100', '50'], ['30'], '120'],
      ['refunds above the locks', ['100'], ['60', '60'], '0'],
      ['saturates at 2^128 - 1', [max, '5'], [], max],
      ['a refund after saturation', [max, max], ['1'], ((1n << 128n) - 2n).toString()],
    ];
    for (const [name, locks, refunds, want] of cases) expect(totalSpent(locks, refunds), name).toBe(want);

    const node = nodeOf();
    const before = BigInt(node.kpis().total_spent);
    await node.call('cancel_order', { order_id: '9033' });
    expect(BigInt(node.kpis().total_spent)).toBe(before - 3_312_500n);
    expect(nodeOf('fresh').kpis().total_spent).toBe('0');
  });

  it('answers deep copies, so callers never share the state', async () => {
    const node = nodeOf();
    const rows = await node.call<{ name: string }[]>('list_files', {});
    rows[0].name = 'changed';
    rows.pop();
    const again = await node.call<{ name: string }[]>('list_files');
    expect(again).toHaveLength(6);
    expect(again[0].name).toBe('q3-2026-audit-report.pdf');
    expect(await node.call<unknown[]>('list_files', { query: '  ARCHIVE ' })).toHaveLength(1);
  });

  it('claims the one pending compensation once', async () => {
    const node = nodeOf();
    const first = await node.call<{ reported: number; received: string; tx_hashes: string[] }>('claim_compensation');
    expect(first).toMatchObject({ reported: 1, received: '2236000' });
    expect(first.tx_hashes).toHaveLength(1);
    expect(await node.call('claim_compensation')).toEqual({ reported: 0, received: '0', tx_hashes: [] });
    const [newest] = await node.call<{ kind: string; slot: number }[]>('list_compensations');
    expect(newest).toMatchObject({ kind: 'first_miss', slot: 9, amount: '2236000' });
  });
});

describe('timed flows', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const upload = { path: 'C:\\docs\\report.pdf', k: 2, price: '4400000', duration: 25_920 };

  function follow(node: SimulatedNode) {
    const progress: { upload_id: string; status: string | null; percent: number; order_id: string | null; error: string | null }[] = [];
    const orders: { order_id: string; stage: string; matched_slots: number }[] = [];
    node.on('node://upload-progress', (p) => progress.push(p as (typeof progress)[number]));
    node.on('node://order-progress', (p) => orders.push(p as (typeof orders)[number]));
    return { progress, orders, steps: () => progress.map((p) => `${p.status}:${p.percent}`) };
  }

  it('waits latency_ms before answering, and fails after the wait', async () => {
    const node = nodeOf('default', { latency_ms: 200 });
    let answered = false;
    void node.call('get_status').then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(199);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(answered).toBe(true);
    const failed = failure(node.call('mark_public', { order_id: '8650' }));
    await vi.advanceTimersByTimeAsync(200);
    expect(await failed).toMatchObject({ code: 'INVALID_INPUT' });
  });

  it('prepares in ten steps, places the order and matches it slot by slot', async () => {
    const node = nodeOf('default', { prepare_ms: 1000 });
    const seen = follow(node);
    const row = await node.call<{ upload_id: string; status: string; total_slots: number }>('start_upload', upload);
    expect(row).toMatchObject({ upload_id: 'u-1', status: 'waiting', name: 'report.pdf', total_slots: 6 });
    await vi.advanceTimersByTimeAsync(999);
    expect(seen.steps()).toEqual(['waiting:0', 'preparing:0', ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((t) => `preparing:${10 * t}`)]);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.steps().at(-1)).toBe('placing:100');
    await vi.advanceTimersByTimeAsync(50);
    expect(seen.progress.at(-1)).toEqual({ upload_id: 'u-1', status: null, percent: 100, order_id: '9101', error: null });
    expect(seen.orders).toEqual([{ order_id: '9101', stage: 'sending_shards', matched_slots: 0, total_slots: 6 }]);
    expect(node.pending).toHaveLength(0);
    const order = node.files[0];
    expect(order).toMatchObject({ order_id: '9101', status: 'matching', open_slots: 6, paid: '0' });
    expect(node.zodi).toBe(1_284_520_000n - BigInt(order.locked));
    // The whole lock counts as spent at once, before any payment.
    expect(BigInt(node.kpis().total_spent)).toBe(BigInt(nodeOf().kpis().total_spent) + BigInt(order.locked));
    await vi.advanceTimersByTimeAsync(6 * 150);
    expect(seen.orders.map((o) => `${o.stage}:${o.matched_slots}`)).toEqual([
      'sending_shards:0',
      'matching:1',
      'matching:2',
      'matching:3',
      'matching:4',
      'matching:5',
      'matched:6',
    ]);
    expect(node.files[0]).toMatchObject({ status: 'stored', open_slots: 0, expires_at: 1_772_931_480 + (60_001 + 30 * 864) * 300 });
  });

  it('waits for MetaMask, then places or fails on a refusal', async () => {
    for (const reject of [false, true]) {
      const node = nodeOf('metamask', { prepare_ms: 1200, metamask_reject: reject });
      const seen = follow(node);
      await node.call('start_upload', upload);
      await vi.advanceTimersByTimeAsync(1200);
      expect(seen.steps().at(-1)).toBe('confirm_metamask:100');
      await vi.advanceTimersByTimeAsync(399);
      expect(seen.steps().at(-1)).toBe('confirm_metamask:100');
      expect(node.status().metamask_pages?.map((p) => p.kind)).toEqual(['metamask_tx']);
      expect(node.status().metamask_pages?.[0].url).toMatch(/^http:\/\/127\.0\.0\.1:47615\/bridge\/[0-9a-f]{64}$/);
      await vi.advanceTimersByTimeAsync(1 + 50);
      expect(node.status().metamask_pages).toEqual([]);
      if (reject) {
        expect(seen.progress.at(-1)).toMatchObject({ status: 'failed', error: 'Rejected in MetaMask.' });
        expect(node.files.length).toBe(6);
      } else {
        expect(seen.steps().slice(-2)).toEqual(['placing:100', 'null:100']);
      }
    }
  });

  it('fails an upload the balance no longer covers and goes on with the next', async () => {
    const node = nodeOf('default', { prepare_ms: 100 });
    const seen = follow(node);
    await node.call('start_upload', upload);
    await node.call('start_upload', { ...upload, path: 'C:\\docs\\second.pdf' });
    node.zodi = 1n;
    await vi.advanceTimersByTimeAsync(100 + 50);
    expect(seen.progress.find((p) => p.status === 'failed')).toEqual({ upload_id: 'u-1', status: 'failed', percent: 100, order_id: null, error: 'Not enough ZODI in the wallet.' });
    expect(seen.progress.at(-1)).toMatchObject({ upload_id: 'u-2', status: 'preparing', percent: 0 });
    node.zodi = 10n ** 12n;
    await vi.advanceTimersByTimeAsync(150);
    expect(seen.progress.at(-1)).toMatchObject({ upload_id: 'u-2', status: null, order_id: '9102' });
    // A retried upload whose preparation finished goes straight to placing.
    await node.call('retry_upload', { upload_id: 'u-1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.steps().slice(-2)).toEqual(['waiting:100', 'placing:100']);
  });

  it('leaves uploads waiting in a paused queue; cancelling one emits status null', async () => {
    const node = nodeOf('uploads');
    const seen = follow(node);
    const row = await node.call<{ upload_id: string }>('start_upload', upload);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(node.pending.map((u) => `${u.upload_id}:${u.status}`)).toEqual([`${row.upload_id}:waiting`, 'u4:waiting', 'u3:preparing', 'u2:failed', 'u1:interrupted']);
    await node.call('cancel_upload', { upload_id: row.upload_id });
    expect(seen.progress.at(-1)).toEqual({ upload_id: row.upload_id, status: null, percent: 0, order_id: null, error: null });
    expect(node.pending.map((u) => u.upload_id)).toEqual(['u4', 'u3', 'u2', 'u1']);
  });

  it('keeps a MetaMask placement the chain never saw until its removal is confirmed', async () => {
    const node = nodeOf('uploads', { wallet: 'metamask' });
    const u2 = node.pending.find((u) => u.upload_id === 'u2')!;
    u2.error = 'The order transaction was not confirmed within 2 minutes. Retry checks it again.';
    const asked = await node.call<{ unseen_tx: string; warning: string }>('remove_upload', { upload_id: 'u2' });
    expect(asked.unseen_tx).toMatch(/^0x[0-9a-f]{64}$/);
    expect(asked.warning).toContain('its unmatched part can be cancelled for a refund');
    expect(node.pending.map((u) => u.upload_id)).toContain('u2');
    expect(await node.call('remove_upload', { upload_id: 'u2', confirm_unseen: true })).toBeNull();
    expect(node.pending.map((u) => u.upload_id)).not.toContain('u2');
  });

  it('cancels the active upload and clears its timers', async () => {
    const node = nodeOf('default', { prepare_ms: 1000 });
    const seen = follow(node);
    const row = await node.call<{ upload_id: string }>('start_upload', upload);
    await vi.advanceTimersByTimeAsync(350);
    await node.call('cancel_upload', { upload_id: row.upload_id });
    const count = seen.progress.length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(seen.progress).toHaveLength(count);
    expect(seen.progress.at(-1)).toMatchObject({ status: null, order_id: null });
    expect(node.active).toBeNull();
  });

  it('connects MetaMask after 500 ms and downloads with one progress record', async () => {
    const node = nodeOf('fresh');
    const connected: unknown[] = [];
    node.on('node://metamask-connected', (p) => connected.push(p));
    const { bridge_url } = await node.call<{ bridge_url: string }>('connect_metamask');
    expect(new URL(bridge_url)).toMatchObject({ hostname: '127.0.0.1', port: '47615', pathname: '/bridge/metamask' });
    expect(new URL(bridge_url).searchParams.get('session')).toMatch(/^[0-9a-f]{6}$/);
    // The status shows the page while it waits, as the node's does.
    expect(node.status().metamask_pages).toEqual([{ kind: 'metamask_connect', url: bridge_url }]);
    await vi.advanceTimersByTimeAsync(500);
    expect(connected).toEqual([{ address: demoAddress(2) }]);
    expect(node.status().wallet).toEqual({ kind: 'metamask', address: demoAddress(2) });
    expect(node.status().metamask_pages).toEqual([]);
    // Refused in the browser: the address comes, the event and the wallet never do.
    const refused = nodeOf('fresh', { metamask_reject: true });
    refused.on('node://metamask-connected', (p) => connected.push(p));
    expect(await refused.call('connect_metamask')).toHaveProperty('bridge_url');
    await vi.advanceTimersByTimeAsync(5_000);
    expect([connected.length, refused.status().wallet, refused.status().metamask_pages]).toEqual([1, null, []]);

    const host = nodeOf();
    const downloads: { providers: { state: string; ms: number | null }[] }[] = [];
    host.on('node://download-progress', (p) => downloads.push(p as (typeof downloads)[number]));
    const job = await host.call<{ job_id: string }>('download_file', { order_id: '9033' });
    expect(job).toEqual({ job_id: 'dl-1', order_id: '9033' });
    await vi.advanceTimersByTimeAsync(120);
    expect(downloads).toHaveLength(1);
    expect(downloads[0]).toMatchObject({ shards_received: 4, shards_needed: 4, done: true, saved_to: 'C:\\Users\\me\\Downloads\\model-weights-7b.safetensors' });
    expect(downloads[0].providers.map((p) => `${p.state}:${p.ms}`)).toEqual(['delivered:180', 'delivered:225', 'delivered:270', 'delivered:315', 'cancelled:null', 'cancelled:null']);
  });
});
