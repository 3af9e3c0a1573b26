// The app-wide API module: status, network parameters, key figures, links.
import { nodeClient } from './client';
import type { EventHandler, NodeClient } from './types';

export interface NodeStatusRecord {
  version: string;
  platform: string;
  online: boolean;
  peers: number;
  chain_id: number;
  network_name: string;
  block_number: number;
  onboarded: boolean;
  wallet: { kind: 'in_node' | 'metamask'; address: string } | null;
  hosting_enabled: boolean;
  locks: { wallet: boolean; root_key: boolean };
  backup: { confirmed: boolean; confirm_indices: number[] | null };
  next_check: number | null;
  /** The bridge pages that wait for MetaMask in the browser, oldest first. */
  metamask_pages?: MetamaskPage[];
  [key: string]: unknown;
}

/** A bridge page the node opened in the browser and still waits on. */
export interface MetamaskPage {
  kind: 'metamask_connect' | 'metamask_tx' | 'metamask_sign';
  url: string;
}

export interface NetworkParams {
  period_len: number;
  window_len: number;
  retrieval_deadline: number;
  retrieval_cooldown: number;
  retrieval_refund: string;
  zodi_address: string;
  market_address: string;
  testnet: boolean;
  /** The market's terms for hosts: what a first miss takes of the collateral
   *  and the host's part of a check payment, in basis points. */
  first_miss_slash_bps: number;
  host_share_bps: number;
}

export interface Kpis {
  online: boolean;
  peers: number;
  market_price: string | null;
  market_price_source?: 'matched_24h' | 'lowest_offer' | 'none';
  active_contracts_renter: number;
  active_files: number;
  active_contracts_provider: number;
  total_spent: string;
  total_compensated: string;
  total_earned: string;
  total_speed_reward: string;
}

/** The operations on a client; `nodeApi` is this on the page's client. */
export function makeNodeApi(client: () => NodeClient) {
  return {
    getStatus: () => client().call<NodeStatusRecord>('get_status'),
    getParams: () => client().call<NetworkParams>('get_network_params'),
    getKpis: () => client().call<Kpis>('get_kpis'),
    openUrl: (url: string) => client().call<null>('open_url', { url }),
    onStatus: (handler: EventHandler<NodeStatusRecord>) => client().on('node://status', handler),
    onOrderProgress: (handler: EventHandler) => client().on('node://order-progress', handler),
    onWalletUpdated: (handler: EventHandler) => client().on('node://wallet-updated', handler),
  };
}

export type NodeApi = ReturnType<typeof makeNodeApi>;

export const nodeApi: NodeApi = makeNodeApi(nodeClient);
