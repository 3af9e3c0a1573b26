// The host API module and the host state store: the frame's alert badge, the
// onboarding finish and the host page share them.
import { nodeClient } from './client';
import type { EventHandler, NodeClient } from './types';

export interface ProofAlert {
  id: string;
  kind: 'proof_missed' | 'slashed' | 'proof_late_risk' | string;
  severity: 'critical' | 'warning' | string;
  period: number | null;
  step: number | null;
  owner: string | null;
  order_id: string | null;
  message: string;
  at: number;
  deadline: number | null;
  [key: string]: unknown;
}

export interface HostOffer {
  provider: string;
  price: string;
  capacity_bytes: number;
  max_duration: number;
  tolerance_bps: number;
  auto_match: boolean;
  posted_at: number;
  used_bytes: number;
}

export interface HostStorage {
  path: string;
  allocated_bytes: number;
  used_bytes: number;
  disk_free_bytes: number;
}

export interface HostState {
  enabled: boolean;
  blockers: string[];
  storage: HostStorage | null;
  offer: HostOffer | null;
  collateral_locked: string;
  earned_total: string;
  speed_reward_total: string;
  alerts: ProofAlert[];
  /** `missed`: the market slashed for this check, newer than any proof. */
  last_proof: { period: number; step: number; at: number; ok: boolean; missed?: boolean } | null;
}

export interface HostContract {
  order_id: string;
  slot: number;
  owner: string;
  shard_bytes: number;
  price: string;
  first_period: number;
  duration: number;
  step: number;
  checks: number;
  started_at: number;
  expires_at: number;
  status: 'active' | 'missed_once' | 'ended' | 'terminated' | 'withdrawn' | string;
  collateral: string;
  collateral_remaining: string;
  earned: string;
  speed_reward: string;
  speed_rank: number | null;
  speed_points: number;
  miss_count: number;
  withdrawable: boolean;
}

export interface OfferRequest {
  price: string;
  capacity_bytes: number;
  max_duration: number;
  tolerance_bps: number;
}

export interface OfferPreviewAnswer {
  floor_price: string;
  collateral: string;
  revenue_min: string;
  revenue_max: string;
  est_gas: string;
}

export interface TxResult {
  tx_hash: string;
  gas_paid: string;
  [key: string]: unknown;
}

export interface Disk {
  path: string;
  label: string;
  total_bytes: number;
  free_bytes: number;
}

export function makeHostApi(client: () => NodeClient) {
  return {
    getState: () => client().call<HostState>('get_host_state'),
    listDisks: () => client().call<Disk[]>('list_disks'),
    setStorage: (req: { path: string; allocated_bytes: number }) => client().call<HostStorage>('set_storage_location', req),
    removeStorage: () =>
      client().call<{ affected_contracts: number; collateral_at_risk: string }>('remove_storage_location'),
    setEnabled: (enabled: boolean) => client().call<HostState>('set_hosting_enabled', { enabled }),
    previewOffer: (req: OfferRequest) => client().call<OfferPreviewAnswer>('preview_offer', req),
    postOffer: (req: OfferRequest & { auto_match: boolean }) =>
      client().call<TxResult & { offer: HostOffer }>('post_offer', req),
    withdrawOffer: () => client().call<TxResult>('withdraw_offer'),
    setAutoMatch: (enabled: boolean) => client().call<TxResult>('set_auto_match', { enabled }),
    listContracts: () => client().call<HostContract[]>('list_host_contracts'),
    withdrawCollateral: (order_id: string, slot: number) =>
      client().call<TxResult & { amount: string }>('withdraw_collateral', { order_id, slot }),
    onAlert: (handler: EventHandler<ProofAlert>) => client().on('node://proof-alert', handler),
    onContract: (handler: EventHandler<HostContract>) => client().on('node://host-contract-updated', handler),
  };
}

export type HostApi = ReturnType<typeof makeHostApi>;

export const hostApi: HostApi = makeHostApi(nodeClient);
