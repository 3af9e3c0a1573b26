// The wallet record and its activity, shared by the wallet and send dialogs.
// The record follows node://wallet-updated from the first successful load on;
// the activity changes only by loads.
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
}

export const walletStore = new WalletStore(walletApi);
