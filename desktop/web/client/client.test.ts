import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { copyText, withToast } from './actions';
import { makeNodeApi } from './api';
import { errorMessage, isIpcError } from './errors';
import { shellClient } from './shell';
import { NodeStatusStore } from './status.svelte';
import { fakeIpc } from './testing/fake_ipc';
import { ToastStore } from './toasts.svelte';

const status = { onboarded: true, next_check: null } as never;
const params = { period_len: 60, testnet: true } as never;
const kpis = { online: true, peers: 3 } as never;

describe('shell client', () => {
  it('sends {} without a request value and {req} with one', async () => {
    const ipc = fakeIpc({ get_kpis: () => ({ ok: kpis }), open_url: () => ({ ok: null }), echo: (a) => ({ ok: a }) });
    const client = shellClient(ipc);
    const api = makeNodeApi(() => client);
    await expect(api.getKpis()).resolves.toEqual(kpis);
    await expect(api.openUrl('https://example.org/')).resolves.toBeNull();
    await client.call('echo', null);
    await client.call('echo', 0);
    expect(ipc.calls.map((c) => c.args)).toEqual([{}, { req: { url: 'https://example.org/' } }, { req: null }, { req: 0 }]);
  });

  it('rejects with the plain error record of an err envelope', async () => {
    const ipc = fakeIpc({
      open_url: () => ({ err: { code: 'INVALID_INPUT', message: 'Only https links can be opened.' } }),
    });
    const failure = await shellClient(ipc).call('open_url', { url: 'http://x' }).catch((e: unknown) => e);
    expect(failure).toEqual({ code: 'INVALID_INPUT', message: 'Only https links can be opened.' });
    expect(Object.getPrototypeOf(failure)).toBe(Object.prototype);
    expect(isIpcError(failure)).toBe(true);
    expect(errorMessage(failure)).toBe('Only https links can be opened.');
  });

  it('passes a text rejection through and refuses an unreadable reply', async () => {
    const ipc = fakeIpc({ weird: () => 42 as never });
    const client = shellClient(ipc);
    await expect(client.call('nope')).rejects.toBe('Unknown command nope');
    await expect(client.call('weird')).rejects.toBe('Unreadable reply to weird.');
  });

  it('fans events out to local listeners until they unsubscribe', async () => {
    const target = {} as Window;
    const client = shellClient(fakeIpc({}), target);
    const seen: unknown[] = [];
    const offA = await client.on('node://status', (p) => seen.push(['a', p]));
    await client.on('node://status', () => {
      throw new Error('a broken handler');
    });
    await client.on('node://status', (p) => seen.push(['c', p]));
    await client.on('node://other', (p) => seen.push(['other', p]));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    target.__velnar_emit!('node://status', { n: 1 });
    offA();
    offA();
    target.__velnar_emit!('node://status', { n: 2 });
    target.__velnar_emit!('node://unknown', {});
    expect(seen).toEqual([
      ['a', { n: 1 }],
      ['c', { n: 1 }],
      ['c', { n: 2 }],
    ]);
    expect(error).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });
});

describe('client selection', () => {
  afterEach(() => {
    delete window.__VELNAR_IPC__;
    delete window.__velnarMockCalls;
    vi.resetModules();
  });

  it('uses the simulated node outside the shell, logging each call on the window', async () => {
    delete window.__velnarMockCalls;
    const { isMockNode, nodeClient } = await import('./client');
    expect(isMockNode()).toBe(true);
    const client = nodeClient();
    expect(nodeClient()).toBe(client);
    const status = await client.call<{ network_name: string; onboarded: boolean }>('get_status');
    expect(status).toMatchObject({ network_name: 'Arbitrum Sepolia', onboarded: true });
    expect(window.__velnarMockCalls).toEqual([{ cmd: 'get_status' }]);
    expect(typeof (await client.on('node://status', () => {}))).toBe('function');
  });

  it('uses the injected bridge inside the shell', async () => {
    const ipc = fakeIpc({ get_status: () => ({ ok: status }) });
    window.__VELNAR_IPC__ = ipc;
    const { isMockNode, nodeClient } = await import('./client');
    const { nodeApi } = await import('./api');
    expect(isMockNode()).toBe(false);
    await expect(nodeApi.getStatus()).resolves.toBe(status);
    expect(ipc.calls).toEqual([{ cmd: 'get_status', args: {} }]);
    expect(nodeClient()).toBe(nodeClient());
    expect(window.__velnarMockCalls).toBeUndefined();
  });
});

describe('status store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(paramsFail = false) {
    let failParams = paramsFail;
    const ipc = fakeIpc({
      get_status: () => ({ ok: status }),
      get_network_params: () => (failParams ? { err: { code: 'CHAIN_ERROR', message: 'no chain' } } : { ok: params }),
      get_kpis: () => ({ ok: kpis }),
    });
    const target = {} as Window;
    const client = shellClient(ipc, target);
    const on = vi.spyOn(client, 'on');
    const store = new NodeStatusStore(makeNodeApi(() => client));
    return { ipc, target, on, store, heal: () => (failParams = false) };
  }

  it('refreshes the key figures once, 300 ms after the last of a burst', async () => {
    const { ipc, target, store } = setup();
    await store.load();
    expect(store.kpis).toBeNull();
    for (let i = 0; i < 3; i += 1) {
      target.__velnar_emit!('node://order-progress', { order_id: '1' });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(ipc.count('get_kpis')).toBe(0);
    await vi.advanceTimersByTimeAsync(199);
    expect(ipc.count('get_kpis')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(ipc.count('get_kpis')).toBe(1);
    expect(store.kpis).toEqual(kpis);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ipc.count('get_kpis')).toBe(1);
  });

  it('stores a status event whole and refreshes the figures after it', async () => {
    const { ipc, target, store } = setup();
    await store.load();
    const next = { onboarded: false } as never;
    target.__velnar_emit!('node://status', next);
    expect(store.status).toBe(next);
    target.__velnar_emit!('node://wallet-updated', {});
    await vi.advanceTimersByTimeAsync(300);
    expect(ipc.count('get_kpis')).toBe(1);
  });

  it('rejects a load whose parameters fail and subscribes only after a later success', async () => {
    const { on, store, heal } = setup(true);
    await expect(store.load()).rejects.toEqual({ code: 'CHAIN_ERROR', message: 'no chain' });
    expect(store.status).toBeNull();
    expect(store.params).toBeNull();
    expect(on).not.toHaveBeenCalled();
    heal();
    await expect(store.load()).resolves.toBe(status);
    await store.load();
    expect(store.params).toBe(params);
    expect(on.mock.calls.map((c) => c[0])).toEqual(['node://status', 'node://order-progress', 'node://wallet-updated']);
    expect(store.periodLen).toBe(60);
  });

  it('keeps the old figures when the delayed refresh fails', async () => {
    const ipc = fakeIpc({ get_kpis: () => ({ err: { code: 'INTERNAL', message: 'down' } }) });
    const client = shellClient(ipc, {} as Window);
    const store = new NodeStatusStore(makeNodeApi(() => client));
    store.kpis = kpis;
    store.kpisSoon(50);
    await vi.advanceTimersByTimeAsync(50);
    expect(ipc.count('get_kpis')).toBe(1);
    expect(store.kpis).toBe(kpis);
    await expect(store.refreshKpis()).rejects.toEqual({ code: 'INTERNAL', message: 'down' });
    expect(store.periodLen).toBe(300);
    expect(store.testnet).toBe(false);
  });
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const kinds = (t: ToastStore) => t.items.map((i) => `${i.kind}:${i.message}`);

  it('evicts the oldest non-error toast other than the new one', () => {
    const cases: { name: string; before: ['ok' | 'info' | 'error', string][]; add: ['ok' | 'info' | 'error', string]; after: string[] }[] = [
      { name: 'two errors, new ok', before: [['error', 'e1'], ['error', 'e2']], add: ['ok', 'o'], after: ['error:e2', 'ok:o'] },
      { name: 'ok and error, new info', before: [['ok', 'o'], ['error', 'e']], add: ['info', 'i'], after: ['error:e', 'info:i'] },
      { name: 'error and ok, new error', before: [['error', 'e1'], ['ok', 'o']], add: ['error', 'e2'], after: ['error:e1', 'error:e2'] },
      { name: 'two errors, new error', before: [['error', 'e1'], ['error', 'e2']], add: ['error', 'e3'], after: ['error:e2', 'error:e3'] },
    ];
    for (const c of cases) {
      const t = new ToastStore();
      for (const [kind, message] of c.before) t.push(kind, message);
      t.push(...c.add);
      expect(kinds(t), c.name).toEqual(c.after);
    }
  });

  it('times ok and info toasts and keeps errors until dismissed', () => {
    const t = new ToastStore();
    const e = t.error('stays');
    t.ok('brief');
    vi.advanceTimersByTime(2_499);
    expect(t.items).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(kinds(t)).toEqual(['error:stays']);
    t.info('longer');
    vi.advanceTimersByTime(3_999);
    expect(t.items).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(kinds(t)).toEqual(['error:stays']);
    vi.advanceTimersByTime(60_000);
    expect(kinds(t)).toEqual(['error:stays']);
    t.dismiss(e);
    t.dismiss(e);
    expect(t.items).toEqual([]);
    const custom = t.push('ok', 'custom', 10);
    expect(custom).toBe(e + 3);
    vi.advanceTimersByTime(10);
    expect(t.items).toEqual([]);
    t.ok('a');
    t.error('b');
    t.clear();
    expect(t.items).toEqual([]);
  });
});

describe('withToast, errorMessage and copyText', () => {
  it('reports success with a text or a function of the result, and failure as an error', async () => {
    const t = new ToastStore();
    await expect(withToast(async () => 5, (n) => `got ${n}`, t)).resolves.toBe(5);
    await expect(withToast(Promise.resolve('x'), undefined, t)).resolves.toBe('x');
    const record = { code: 'WALLET_LOCKED', message: 'The wallet is locked.' };
    await expect(withToast(Promise.reject(record), 'never', t)).rejects.toBe(record);
    expect(t.items.map((i) => [i.kind, i.message])).toEqual([
      ['ok', 'got 5'],
      ['error', 'The wallet is locked.'],
    ]);
    t.clear();
  });

  it('turns any rejection into a text', () => {
    expect(errorMessage({ code: 'INVALID_INPUT', message: 'Only https links can be opened.' })).toBe(
      'Only https links can be opened.',
    );
    expect(errorMessage(new TypeError('bad type'))).toBe('bad type');
    expect(errorMessage('plain text')).toBe('plain text');
    expect(errorMessage(42)).toBe('42');
    expect(errorMessage(Object.create(null))).toBe('[object Object]');
    expect(isIpcError({ code: 'X' })).toBe(false);
    expect(isIpcError(null)).toBe(false);
  });

  it('tells whether the clipboard took the text', async () => {
    const original = Object.getOwnPropertyDescriptor(navigator, 'clipboard');
    const set = (value: unknown) => Object.defineProperty(navigator, 'clipboard', { value, configurable: true });
    try {
      const written: string[] = [];
      set({ writeText: async (s: string) => void written.push(s) });
      await expect(copyText('0xabc')).resolves.toBe(true);
      expect(written).toEqual(['0xabc']);
      set({ writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) });
      await expect(copyText('0xabc')).resolves.toBe(false);
      set({
        writeText: () => {
          throw new Error('sync throw');
        },
      });
      await expect(copyText('0xabc')).resolves.toBe(false);
      set(undefined);
      await expect(copyText('0xabc')).resolves.toBe(false);
    } finally {
      if (original) Object.defineProperty(navigator, 'clipboard', original);
      else delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});
