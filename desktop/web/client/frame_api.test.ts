import { describe, expect, it } from 'vitest';
import { makeHostApi } from './host';
import { HostStore } from './host_store.svelte';
import { makeLockApi, makeOnboardingApi, splitSecret, splitWords } from './onboarding';
import { shellClient } from './shell';
import { fakeIpc, type Answer } from './testing/fake_ipc';
import { makeWalletApi } from './wallet';
import { WalletStore } from './wallet_store.svelte';

const hex = 'aB'.repeat(32);

type Handlers = Record<string, (args: Record<string, unknown>) => Answer | Promise<Answer>>;

function rig(handlers: Handlers) {
  const ipc = fakeIpc(handlers);
  const target = {} as Window;
  const client = shellClient(ipc, target);
  return { ipc, client, emit: (name: string, payload: unknown) => target.__velnar_emit!(name, payload) };
}

describe('splitSecret and splitWords', () => {
  it('takes 64 hex digits, with a lower-case 0x or none, as a private key', () => {
    const cases: [string, unknown][] = [
      [hex, { private_key: hex }],
      [`0x${hex}`, { private_key: `0x${hex}` }],
      [`  0x${hex}\n`, { private_key: `0x${hex}` }],
      [`0X${hex}`, { recovery_phrase: [`0X${hex}`] }],
      [hex.slice(1), { recovery_phrase: [hex.slice(1)] }],
      [`${hex}a`, { recovery_phrase: [`${hex}a`] }],
      [`0x${hex.slice(0, 62)}zz`, { recovery_phrase: [`0x${hex.slice(0, 62)}zz`] }],
      [' one  two\tthree\n\nfour ', { recovery_phrase: ['one', 'two', 'three', 'four'] }],
      ['   ', { recovery_phrase: [] }],
    ];
    for (const [text, expected] of cases) expect(splitSecret(text), JSON.stringify(text)).toEqual(expected);
    expect(splitWords('')).toEqual([]);
  });
});

describe('onboarding and lock calls', () => {
  it('sends replace only when set, words trimmed, and the secret by its reading', async () => {
    const { ipc, client } = rig({
      create_wallet: () => ({ ok: { address: '0x1', recovery_phrase: [], confirm_indices: [1, 2, 3] } }),
      create_files_key: () => ({ ok: { recovery_phrase: [], confirm_indices: [1, 2, 3] } }),
      import_wallet: () => ({ ok: {} }),
      import_files_key: () => ({ ok: { ok: true } }),
      confirm_backup: () => ({ ok: { ok: true } }),
      finish_onboarding: () => ({ ok: { onboarded: true } }),
      unlock_wallet: () => ({ ok: null }),
    });
    const api = makeOnboardingApi(() => client);
    const lock = makeLockApi(() => client);
    await api.createWallet('pw pw pw');
    await api.createWallet('pw pw pw', true);
    await api.createFilesKey('pw pw pw');
    await api.createFilesKey('pw pw pw', true);
    await api.importWallet(` ${hex} `, 'pw');
    await api.importFilesKey(' a  b\tc ', 'pw');
    await api.confirmBackup([' one ', 'Two', 'three\n']);
    await api.finish();
    await lock.unlock('  spaced  ');
    await lock.restore('in_node', `0x${hex}`, 'pw');
    await lock.restore('metamask', `0x${hex}`, 'pw');
    await lock.restore('in_node', ' x  y ', 'pw');
    expect(ipc.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['create_wallet', { req: { password: 'pw pw pw' } }],
      ['create_wallet', { req: { password: 'pw pw pw', replace: true } }],
      ['create_files_key', { req: { password: 'pw pw pw' } }],
      ['create_files_key', { req: { password: 'pw pw pw', replace: true } }],
      ['import_wallet', { req: { private_key: hex, password: 'pw' } }],
      ['import_files_key', { req: { recovery_phrase: ['a', 'b', 'c'], password: 'pw' } }],
      ['confirm_backup', { req: { words: ['one', 'Two', 'three'] } }],
      ['finish_onboarding', {}],
      ['unlock_wallet', { req: { password: '  spaced  ' } }],
      ['import_wallet', { req: { private_key: `0x${hex}`, password: 'pw' } }],
      ['import_files_key', { req: { recovery_phrase: [`0x${hex}`], password: 'pw' } }],
      ['import_wallet', { req: { recovery_phrase: ['x', 'y'], password: 'pw' } }],
    ]);
  });
});

describe('the MetaMask connection calls', () => {
  it('asks with no argument and hears each connection until unsubscribed', async () => {
    const url = 'http://localhost:4000/bridge/' + 'f'.repeat(64);
    const { ipc, client, emit } = rig({ connect_metamask: () => ({ ok: { bridge_url: url } }) });
    const api = makeOnboardingApi(() => client);
    const heard: unknown[] = [];
    const off = await api.onMetamaskConnected((p) => heard.push(p));
    expect(await api.connectMetamask()).toEqual({ bridge_url: url });
    emit('node://metamask-connected', { address: '0xab' });
    emit('node://status', { address: '0xcd' });
    off();
    emit('node://metamask-connected', { address: '0xef' });
    expect(ipc.calls).toEqual([{ cmd: 'connect_metamask', args: {} }]);
    expect(heard).toEqual([{ address: '0xab' }]);
  });
});

describe('host store', () => {
  const state = (n: number) => ({ alerts: Array.from({ length: n }, (_, i) => ({ id: String(i) })) });

  it('subscribes once over two loads; each event fetches only its own list', async () => {
    let alerts = 1;
    const { ipc, client, emit } = rig({
      get_host_state: () => ({ ok: state(alerts) }),
      list_host_contracts: () => ({ ok: [{ order_id: '1' }] }),
    });
    const store = new HostStore(makeHostApi(() => client));
    await store.load();
    await store.load();
    expect(store.state?.alerts).toHaveLength(1);
    alerts = 2;
    emit('node://proof-alert', {});
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(ipc.count('get_host_state')).toBe(3);
    expect(ipc.count('list_host_contracts')).toBe(2);
    expect(store.state?.alerts).toHaveLength(2);
    // A contract change moves the state too (storage used, last proof).
    emit('node://host-contract-updated', {});
    await new Promise((r) => setTimeout(r, 0));
    expect(ipc.count('get_host_state')).toBe(4);
    expect(ipc.count('list_host_contracts')).toBe(3);
  });

  it('keeps the new state, the old contracts and no subscription when the contracts fail', async () => {
    const { ipc, client, emit } = rig({
      get_host_state: () => ({ ok: state(2) }),
      list_host_contracts: () => ({ err: { code: 'INTERNAL', message: 'database is locked' } }),
    });
    const store = new HostStore(makeHostApi(() => client));
    store.contracts = [{ order_id: 'old' } as never];
    await expect(store.load()).rejects.toEqual({ code: 'INTERNAL', message: 'database is locked' });
    expect(store.state?.alerts).toHaveLength(2);
    expect(store.contracts).toEqual([{ order_id: 'old' }]);
    emit('node://proof-alert', {});
    await new Promise((r) => setTimeout(r, 0));
    expect(ipc.count('get_host_state')).toBe(1);
  });

  it('sends the wrapped booleans and the contract row as given', async () => {
    const { ipc, client } = rig({
      set_hosting_enabled: () => ({ ok: {} }),
      set_auto_match: () => ({ ok: {} }),
      withdraw_collateral: () => ({ ok: {} }),
      list_disks: () => ({ ok: [] }),
    });
    const api = makeHostApi(() => client);
    await api.setEnabled(true);
    await api.setAutoMatch(false);
    await api.withdrawCollateral('42', 3);
    await api.listDisks();
    expect(ipc.calls.map((c) => c.args)).toEqual([
      { req: { enabled: true } },
      { req: { enabled: false } },
      { req: { order_id: '42', slot: 3 } },
      {},
    ]);
  });
});

describe('wallet store', () => {
  it('takes event payloads as the record and leaves the activity to loads', async () => {
    const { ipc, client, emit } = rig({
      get_wallet: () => ({ ok: { address: '0xa', zodi: '1' } }),
      list_wallet_activity: () => ({ ok: [{ tx_hash: '0x1' }, { tx_hash: '0x1' }] }),
    });
    const store = new WalletStore(makeWalletApi(() => client));
    await store.load();
    await store.load();
    emit('node://wallet-updated', { address: '0xa', zodi: '9' });
    expect(store.info).toEqual({ address: '0xa', zodi: '9' });
    expect(store.activity).toHaveLength(2);
    expect(ipc.count('list_wallet_activity')).toBe(2);
  });

  it('changes nothing when one of the two fails', async () => {
    const { client, emit } = rig({
      get_wallet: () => ({ ok: { address: '0xa' } }),
      list_wallet_activity: () => ({ err: { code: 'INTERNAL', message: 'no index' } }),
    });
    const store = new WalletStore(makeWalletApi(() => client));
    await expect(store.load()).rejects.toMatchObject({ message: 'no index' });
    expect(store.info).toBeNull();
    emit('node://wallet-updated', { address: '0xb' });
    expect(store.info).toBeNull();
  });
});
