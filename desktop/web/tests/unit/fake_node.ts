// A scripted node at the client seam: answers commands from handlers (a
// value, a function of the argument, or a rejection), records every call and
// delivers events to the subscribed handlers.
import type { EventHandler, NodeClient } from '$client/types';

export type Handler = (req: any) => unknown;

export interface FakeNode {
  client: NodeClient;
  calls: { cmd: string; req: unknown }[];
  count(cmd: string): number;
  last(cmd: string): unknown;
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  on(cmd: string, handler: Handler): void;
}

/** A rejection with the node's error record. */
export const refuse = (message: string, code = 'INVALID_INPUT') => {
  throw { code, message };
};

export function fakeNode(handlers: Record<string, Handler> = {}): FakeNode {
  const table = { ...handlers };
  const calls: FakeNode['calls'] = [];
  const subs = new Map<string, Set<EventHandler>>();
  return {
    calls,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    last: (cmd) => calls.filter((c) => c.cmd === cmd).at(-1)?.req,
    emit(event, payload) {
      for (const h of [...(subs.get(event) ?? [])]) h(payload);
    },
    listeners: (event) => subs.get(event)?.size ?? 0,
    on(cmd, handler) {
      table[cmd] = handler;
    },
    client: {
      async call<T>(cmd: string, req?: unknown): Promise<T> {
        calls.push({ cmd, req });
        const handler = table[cmd];
        if (!handler) throw { code: 'INTERNAL', message: `no handler for ${cmd}` };
        return (await handler(req)) as T;
      },
      async on<T>(event: string, handler: EventHandler<T>) {
        const record: EventHandler = (p) => handler(p as T);
        if (!subs.has(event)) subs.set(event, new Set());
        subs.get(event)!.add(record);
        return () => subs.get(event)?.delete(record);
      },
    },
  };
}

/** A promise with its settle functions, to hold an answer back. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run. */
export const settle = async (rounds = 5) => {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
};

export const pendingRow = (over: Record<string, unknown> = {}) => ({
  order_id: null,
  upload_id: '7',
  name: 'report.pdf',
  kind: 'file',
  size_bytes: 1000,
  created_at: 1_790_931_600,
  status: 'preparing',
  percent: 10,
  error: null,
  ...over,
});

export const storedRow = (over: Record<string, unknown> = {}) => ({
  order_id: '42',
  name: 'photos.tar',
  size_bytes: 5_000_000,
  created_at: 1_790_931_600,
  expires_at: 1_798_707_600,
  k: 1,
  total_slots: 3,
  matched_slots: 3,
  open_slots: 0,
  paid: '1234567',
  refunded: '0',
  locked: '600000',
  status: 'stored',
  is_public: false,
  public_url: null,
  ...over,
});
