// The onboarding page's node calls, the lock screen's two, and the reading of
// a typed secret. Secrets pass straight through to the node: nothing here
// keeps, stores or logs them.
import type { NodeStatusRecord } from './api';
import { nodeClient } from './client';
import type { EventHandler, NodeClient, Unsubscribe } from './types';
import type { WalletKind, WalletRecord } from './wallet';

/** The text trimmed and split at runs of white space; no empty words. */
export function splitWords(text: string): string[] {
  const trimmed = (text ?? '').trim();
  return trimmed === '' ? [] : trimmed.split(/\s+/);
}

/** 64 hex digits, optionally after a lower-case "0x", go as a private key;
 *  anything else as the words of a recovery phrase. */
export function splitSecret(text: string): { private_key: string } | { recovery_phrase: string[] } {
  const trimmed = (text ?? '').trim();
  if (/^(0x)?[0-9a-fA-F]{64}$/.test(trimmed)) return { private_key: trimmed };
  return { recovery_phrase: splitWords(trimmed) };
}

export interface NewPhrase {
  recovery_phrase: string[];
  confirm_indices: number[];
}

/** The payload of `node://metamask-connected`. */
export interface MetamaskConnected {
  address: string;
}

export function makeOnboardingApi(client: () => NodeClient) {
  const withReplace = (password: string, replace: boolean) => (replace ? { password, replace: true } : { password });
  return {
    createWallet: (password: string, replace = false) =>
      client().call<NewPhrase & { address: string }>('create_wallet', withReplace(password, replace)),
    importWallet: (secret: string, password: string) =>
      client().call<WalletRecord>('import_wallet', { ...splitSecret(secret), password }),
    createFilesKey: (password: string, replace = false) =>
      client().call<NewPhrase>('create_files_key', withReplace(password, replace)),
    importFilesKey: (phrase: string, password: string) =>
      client().call<unknown>('import_files_key', { recovery_phrase: splitWords(phrase), password }),
    confirmBackup: (words: string[]) =>
      client().call<{ ok: boolean }>('confirm_backup', { words: words.map((w) => w.trim()) }),
    finish: () => client().call<NodeStatusRecord>('finish_onboarding'),
    /** The node opens the bridge page in the system browser and waits for it;
     *  a refusal or its time limit sends no event. */
    connectMetamask: () => client().call<{ bridge_url: string }>('connect_metamask'),
    onMetamaskConnected: (handler: EventHandler<MetamaskConnected>): Promise<Unsubscribe> =>
      client().on<MetamaskConnected>('node://metamask-connected', handler),
  };
}

export type OnboardingApi = ReturnType<typeof makeOnboardingApi>;

export const onboardingApi: OnboardingApi = makeOnboardingApi(nodeClient);

export function makeLockApi(client: () => NodeClient) {
  return {
    unlock: (password: string) => client().call<unknown>('unlock_wallet', { password }),
    /** A MetaMask wallet restores its files phrase; any other its own wallet. */
    restore: (kind: WalletKind | string, secret: string, password: string) =>
      kind === 'metamask'
        ? client().call<unknown>('import_files_key', { recovery_phrase: splitWords(secret), password })
        : client().call<unknown>('import_wallet', { ...splitSecret(secret), password }),
  };
}

export type LockApi = ReturnType<typeof makeLockApi>;

export const lockApi: LockApi = makeLockApi(nodeClient);
