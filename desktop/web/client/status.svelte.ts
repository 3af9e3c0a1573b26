// The status store every page reads: the node status, the network parameters
// and the key figures, each replaced whole. One per page; its event
// subscriptions are made by the first successful load and never removed.
import { nodeApi, type Kpis, type NetworkParams, type NodeApi, type NodeStatusRecord } from './api';

export class NodeStatusStore {
  status = $state.raw<NodeStatusRecord | null>(null);
  params = $state.raw<NetworkParams | null>(null);
  kpis = $state.raw<Kpis | null>(null);

  #subscribed = false;
  #pending: ReturnType<typeof setTimeout> | null = null;
  readonly #api: NodeApi;

  constructor(api: NodeApi) {
    this.#api = api;
  }

  /** Fetches the status and the network parameters together; on the first
   *  success subscribes to the status, order-progress and wallet events.
   *  Rejects with the first failure and then changes nothing. */
  async load(): Promise<NodeStatusRecord> {
    const [status, params] = await Promise.all([this.#api.getStatus(), this.#api.getParams()]);
    this.status = status;
    this.params = params;
    if (!this.#subscribed) {
      this.#subscribed = true;
      await this.#api.onStatus((s) => {
        this.status = s;
        this.kpisSoon();
      });
      await this.#api.onOrderProgress(() => this.kpisSoon());
      await this.#api.onWalletUpdated(() => this.kpisSoon());
    }
    return status;
  }

  /** Refreshes the key figures after `delayMs`, replacing a refresh still
   *  pending; its failure is ignored and the old figures stay. */
  kpisSoon(delayMs = 300): void {
    if (this.#pending !== null) clearTimeout(this.#pending);
    this.#pending = setTimeout(() => {
      this.#pending = null;
      this.refreshKpis().catch(() => {});
    }, delayMs);
  }

  async refreshStatus(): Promise<NodeStatusRecord> {
    const status = await this.#api.getStatus();
    this.status = status;
    return status;
  }

  async refreshKpis(): Promise<Kpis> {
    const kpis = await this.#api.getKpis();
    this.kpis = kpis;
    return kpis;
  }

  /** Period length in seconds: 300 until the parameters are loaded. */
  get periodLen(): number {
    return this.params?.period_len ?? 300;
  }

  get testnet(): boolean {
    return this.params?.testnet ?? false;
  }
}

export const nodeStatus = new NodeStatusStore(nodeApi);
