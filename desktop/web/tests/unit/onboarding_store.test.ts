import { describe, expect, it } from 'vitest';
import { OnboardingStore, passwordRules } from '../../pages/onboarding/store.svelte';

const status = (wallet: unknown, backup: unknown) => ({ wallet, backup }) as never;
const inNode = { kind: 'in_node', address: '0xabc' };

describe('onboarding store', () => {
  it('enters a step only when its data is there', () => {
    const store = new OnboardingStore();
    store.go('backup');
    store.go('done');
    expect(store.step).toBe('wallet');
    store.created('0xabc', 'in_node', ['w'], [1, 2, 3]);
    expect([store.step, store.pending, store.canEnter('done')]).toEqual(['backup', true, false]);
    store.go('wallet');
    store.go('backup');
    expect(store.step).toBe('backup');
    store.confirmed();
    expect([store.step, store.phrase, store.confirmIndices, store.source]).toEqual(['done', null, null, 'created']);
    expect(store.canEnter('backup')).toBe(false);
  });

  it('resumes from the node status and starts afresh', () => {
    const cases: [unknown, unknown, string, boolean][] = [
      [null, { confirmed: false, confirm_indices: null }, 'wallet', false],
      [inNode, { confirmed: true, confirm_indices: null }, 'done', true],
      [inNode, { confirmed: false, confirm_indices: [2, 5, 9] }, 'backup', false],
      [inNode, { confirmed: false, confirm_indices: null }, 'wallet', false],
    ];
    for (const [wallet, backup, step, backedUp] of cases) {
      const store = new OnboardingStore();
      store.created('0xold', 'metamask', ['old'], [1, 2, 3]);
      store.resume(status(wallet, backup));
      expect([store.step, store.backedUp, store.phrase, store.source], JSON.stringify(backup)).toEqual([
        step,
        backedUp,
        null,
        null,
      ]);
      expect(store.address).toBe(wallet ? '0xabc' : null);
    }
  });

  it('imports straight to done and drops the phrase', () => {
    const store = new OnboardingStore();
    store.created('0xabc', 'metamask', ['w'], [1, 2, 3]);
    store.imported('0xabc', 'metamask');
    expect([store.step, store.phrase, store.backedUp, store.source]).toEqual(['done', null, true, 'imported']);
    store.reset();
    expect([store.step, store.address, store.walletKind, store.backedUp]).toEqual(['wallet', null, null, false]);
  });

  it('judges a new password and its repetition', () => {
    expect(passwordRules('', '')).toEqual({ short: false, mismatch: false, ok: false });
    expect(passwordRules('abcdefg', '')).toEqual({ short: true, mismatch: false, ok: false });
    expect(passwordRules('abcdefgh', 'abcdefgX')).toEqual({ short: false, mismatch: true, ok: false });
    expect(passwordRules('abcdefgh', 'abcdefgh')).toEqual({ short: false, mismatch: false, ok: true });
  });
});
