// The last host state and hosted contracts, kept current by the two host
// events once the first load succeeded: an alert fetches the state, a
// contract change both. One per page.
import { hostApi, type HostApi, type HostContract, type HostState } from './host';

export class HostStore {
  state = $state.raw<HostState | null>(null);
  contracts = $state.raw<HostContract[]>([]);

  #subscribed = false;
  readonly #api: HostApi;

  constructor(api: HostApi) {
    this.#api = api;
  }

  /** The API the store reads through; the host page's actions use it too. */
  get api(): HostApi {
    return this.#api;
  }

  /** Fetches both together; rejects once both settled if either failed, and
   *  subscribes only after a load where both succeeded. */
  async load(): Promise<void> {
    const results = await Promise.allSettled([this.refresh(), this.refreshContracts()]);
    const failed = results.find((r) => r.status === 'rejected');
    if (failed) throw (failed as PromiseRejectedResult).reason;
    if (!this.#subscribed) {
      this.#subscribed = true;
      // Payloads are not read: each event only triggers its fetch.
      await this.#api.onAlert(() => void this.refresh().catch(() => {}));
      // A contract that changes moves the state too: its storage used, the
      // last proof and what can be withdrawn.
      await this.#api.onContract(() => {
        void this.refreshContracts().catch(() => {});
        void this.refresh().catch(() => {});
      });
    }
  }

  async refresh(): Promise<HostState> {
    const state = await this.#api.getState();
    this.state = state;
    return state;
  }

  async refreshContracts(): Promise<HostContract[]> {
    const contracts = await this.#api.listContracts();
    this.contracts = contracts;
    return contracts;
  }
}

export const hostStore = new HostStore(hostApi);
