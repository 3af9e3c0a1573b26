// The client inside the desktop shell: commands go through the injected
// bridge object, events arrive through window.__velnar_emit and fan out to the
// handlers registered here. The page's script runs on one thread.
import type { EventHandler, InjectedIpc, NodeClient, Unsubscribe } from './types';

function unwrap(cmd: string, reply: unknown): unknown {
  if (typeof reply === 'object' && reply !== null) {
    if ('ok' in reply) return (reply as { ok: unknown }).ok;
    if ('err' in reply) {
      const err = (reply as { err: unknown }).err as { code?: unknown; message?: unknown } | null;
      throw { code: String(err?.code ?? 'INTERNAL'), message: String(err?.message ?? '') };
    }
  }
  throw `Unreadable reply to ${cmd}.`;
}

/** A client on the shell's injected bridge object. Installs the page's event
 *  entry point `window.__velnar_emit`. */
export function shellClient(ipc: InjectedIpc, target: Window = window): NodeClient {
  const listeners = new Map<string, Set<EventHandler>>();

  target.__velnar_emit = (name: string, payload: unknown) => {
    const handlers = listeners.get(name);
    if (!handlers) return;
    // A copy, so that a handler may unsubscribe while the event is delivered.
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  return {
    async call<T>(cmd: string, req?: unknown): Promise<T> {
      const args = req === undefined ? {} : { req };
      const reply = await ipc.invoke(cmd, args);
      return unwrap(cmd, reply) as T;
    },
    async on<T>(event: string, handler: EventHandler<T>): Promise<Unsubscribe> {
      // Each subscription is its own record, even for the same handler twice.
      const record: EventHandler = (payload) => handler(payload as T);
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(record);
      return () => {
        const current = listeners.get(event);
        current?.delete(record);
        if (current && current.size === 0) listeners.delete(event);
      };
    },
  };
}
