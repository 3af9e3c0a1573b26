// The wallet record and its activity, shared by the wallet and send dialogs.
// The record follows node://wallet-updated from the first successful load on;
// the activity changes only by loads, which a send repeats until its
// transaction is in the list.
import { walletApi, type ActivityRow, type WalletApi, type WalletRecord } from './wallet';

export class WalletStore {
  info = $state.raw<WalletRecord | null>(null);
  activity = $state.raw<ActivityRow[]>([]);

  #subscribed = false;
  readonly #api: WalletApi;

  constructor(api: WalletApi) {
    this.#api = api;
  }

  /** Asks both together and keeps them when both answer; a failure changes
   *  nothing and rejects. */
  async load(): Promise<void> {
    const [info, activity] = await Promise.all([this.#api.get(), this.#api.activity()]);
    this.info = info;
    this.activity = activity;
    if (!this.#subscribed) {
      this.#subscribed = true;
      await this.#api.onUpdate((record) => (this.info = record));
    }
  }

  /** Loads until the activity holds a row of `txHash` (the node indexes a
   *  transfer a little after its receipt), at most `tries` times, `intervalMs`
   *  apart. Failed loads count as tries; never rejects. */
  async followTx(txHash: string, tries = 10, intervalMs = 1500): Promise<void> {
    for (let i = 0; i < tries; i += 1) {
      if (i > 0) await new Promise((r) => setTimeout(r, intervalMs));
      try {
        await this.load();
      } catch {
        continue;
      }
      if (this.activity.some((row) => row.tx_hash === txHash)) return;
    }
  }
}

export const walletStore = new WalletStore(walletApi);
