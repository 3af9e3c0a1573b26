// The wallet panel's node calls and the lock screen's two.
import { nodeClient } from './client';
import type { EventHandler, NodeClient } from './types';

export type WalletKind = 'in_node' | 'metamask';
export type Token = 'ZODI' | 'ETH';

export interface WalletRecord {
  kind: WalletKind;
  address: string;
  chain_id: number;
  zodi: string;
  eth: string;
}

export interface ActivityRow {
  tx_hash: string;
  kind: string;
  token: Token | string;
  amount: string;
  counterparty: string | null;
  at: number;
}

export interface SendRequest {
  token: Token;
  to: string;
  amount: string;
}

export function makeWalletApi(client: () => NodeClient) {
  return {
    get: () => client().call<WalletRecord>('get_wallet'),
    activity: () => client().call<ActivityRow[]>('list_wallet_activity'),
    estimate: (req: SendRequest) => client().call<{ gas: string }>('estimate_send', req),
    send: (req: SendRequest) => client().call<{ tx_hash?: string } | null>('send_token', req),
    onUpdate: (handler: EventHandler<WalletRecord>) => client().on('node://wallet-updated', handler),
  };
}

export type WalletApi = ReturnType<typeof makeWalletApi>;

export const walletApi: WalletApi = makeWalletApi(nodeClient);
