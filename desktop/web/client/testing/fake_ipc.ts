// A scripted stand-in of the shell's injected bridge object: records every
// invocation and answers from a table of command handlers.
import type { InjectedIpc } from '../types';

export type Answer = { ok: unknown } | { err: { code: string; message: string } };

export interface FakeIpc extends InjectedIpc {
  calls: { cmd: string; args: Record<string, unknown> }[];
  count(cmd: string): number;
}

/** Handlers return the reply envelope, or throw a text to reject like WebKit. */
export function fakeIpc(handlers: Record<string, (args: Record<string, unknown>) => Answer | Promise<Answer>>): FakeIpc {
  const calls: FakeIpc['calls'] = [];
  return {
    calls,
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `Unknown command ${cmd}`;
      return handler(args);
    },
  };
}
