export * from './types';
export * from './errors';
export { shellClient } from './shell';
export { isMockNode, nodeClient } from './client';
export { nodeApi, makeNodeApi, type NodeApi, type NodeStatusRecord, type NetworkParams, type Kpis, type MetamaskPage } from './api';
export { nodeStatus, NodeStatusStore } from './status.svelte';
export { toasts, ToastStore, TOAST_TIMES, type Toast, type ToastKind } from './toasts.svelte';
export { withToast, copyText } from './actions';
export {
  hostApi,
  makeHostApi,
  type HostApi,
  type HostState,
  type HostContract,
  type HostOffer,
  type HostStorage,
  type ProofAlert,
  type Disk,
  type OfferRequest,
  type OfferPreviewAnswer,
} from './host';
export { hostStore, HostStore } from './host_store.svelte';
export { walletApi, makeWalletApi, type WalletApi, type WalletRecord, type ActivityRow, type SendRequest, type Token, type WalletKind } from './wallet';
export { walletStore, WalletStore } from './wallet_store.svelte';
export { onboardingApi, makeOnboardingApi, type OnboardingApi, lockApi, makeLockApi, type LockApi, splitWords, splitSecret } from './onboarding';
export * from './rent.svelte';
export * from './market.svelte';
export { markNodeReady, markNextPaint, NODE_READY_MARK, RENT_PAINTED_MARK } from './marks';
