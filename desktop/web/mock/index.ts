// The client of a page outside the desktop shell. The simulated node answers
// here once it exists; until then every call fails with a plain error.
import type { NodeClient } from '$client/types';

export function mockClient(): NodeClient {
  return {
    async call(cmd: string): Promise<never> {
      throw new Error(`No node to answer ${cmd}: this page runs outside the desktop shell.`);
    },
    async on() {
      return () => {};
    },
  };
}
