// The client of a page outside the desktop shell: a simulated node built from
// the scenario the page asks for, with its call log on the window.
import type { EventHandler, NodeClient, Unsubscribe } from '$client/types';
import { SimulatedNode, type CallLogEntry } from './node';
import { resolveScenario, selectScenario } from './scenarios';

export { SimulatedNode, redact, SECRET_KEYS, SEND_GAS, TX_GAS, MAX_DURATION, type CallLogEntry, type MockError } from './node';
export { DEFAULT_SETTINGS, SCENARIOS, SCENARIO_NAMES, STORAGE_KEY, resolveScenario, selectScenario, type MockChoice, type MockSettings } from './scenarios';

export interface SimulatedClient extends NodeClient {
  node: SimulatedNode;
}

/** A client on a simulated node. */
export function clientOf(node: SimulatedNode): SimulatedClient {
  return {
    node,
    call: <T>(cmd: string, req?: unknown) => node.call<T>(cmd, req),
    async on<T>(event: string, handler: EventHandler<T>): Promise<Unsubscribe> {
      return node.on(event, handler as EventHandler);
    },
  };
}

/** The simulated node of the scenario the page selects; its call log is
 *  published as `window.__velnarMockCalls`. */
export function simulatedClient(): SimulatedClient {
  const node = new SimulatedNode(resolveScenario(selectScenario()));
  if (typeof window !== 'undefined') window.__velnarMockCalls = node.calls;
  return clientOf(node);
}

declare global {
  interface Window {
    /** The simulated node's call log; secrets show as "***". */
    __velnarMockCalls?: CallLogEntry[];
  }
}
