export * from './types';
export * from './errors';
export { shellClient } from './shell';
export { isMockNode, nodeClient } from './client';
export { nodeApi, makeNodeApi, type NodeApi, type NodeStatusRecord, type NetworkParams, type Kpis } from './api';
export { nodeStatus, NodeStatusStore } from './status.svelte';
export { toasts, ToastStore, TOAST_TIMES, type Toast, type ToastKind } from './toasts.svelte';
export { withToast, copyText } from './actions';
