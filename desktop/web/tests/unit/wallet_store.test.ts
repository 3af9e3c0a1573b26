import { describe, expect, it } from 'vitest';
import type { ActivityRow, WalletApi, WalletRecord } from '$client/wallet';
import { WalletStore } from '$client/wallet_store.svelte';

const record: WalletRecord = { kind: 'in_node', address: `0x${'a'.repeat(40)}`, chain_id: 412346, zodi: '5', eth: '1' };
const row = (tx_hash: string): ActivityRow => ({ tx_hash, kind: 'sent', token: 'ZODI', amount: '1', counterparty: null, at: 1 });

// An api whose activity answers come from a list, one per call (the last repeats).
function apiOf(answers: (ActivityRow[] | Error)[]) {
  let calls = 0;
  const api = {
    get: async () => record,
    activity: async () => {
      const a = answers[Math.min(calls++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    },
    onUpdate: async () => () => {},
  } as unknown as WalletApi;
  return { api, calls: () => calls };
}

describe('the wallet store after a send', () => {
  const cases: [string, (ActivityRow[] | Error)[], number, string[]][] = [
    ['already listed', [[row('0xs')]], 1, ['0xs']],
    ['listed once the node has indexed it', [[row('0xold')], [row('0xold')], [row('0xs'), row('0xold')]], 3, ['0xs', '0xold']],
    ['a failed load in between', [[], new Error('down'), [row('0xs')]], 3, ['0xs']],
    ['never listed: gives up', [[row('0xold')]], 4, ['0xold']],
  ];
  it.each(cases)('%s', async (_name, answers, loads, hashes) => {
    const { api, calls } = apiOf(answers);
    const store = new WalletStore(api);
    await store.followTx('0xs', 4, 0);
    expect(calls()).toBe(loads);
    expect(store.activity.map((r) => r.tx_hash)).toEqual(hashes);
    expect(store.info).toEqual(record);
  });
});
