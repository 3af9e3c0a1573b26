// Chooses the page's one client on first use: the shell's bridge inside the
// desktop application, the simulated node anywhere else.
import { simulatedClient } from '$mock';
import { shellClient } from './shell';
import type { NodeClient } from './types';

/** True when the page runs outside the desktop shell. */
export function isMockNode(): boolean {
  return typeof window === 'undefined' || !window.__VELNAR_IPC__;
}

let client: NodeClient | null = null;

/** The page's client; the same object on every call. */
export function nodeClient(): NodeClient {
  if (!client) {
    client = isMockNode() ? simulatedClient() : shellClient(window.__VELNAR_IPC__!);
  }
  return client;
}
