// The client shape every page reaches the node through.

export type Unsubscribe = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface NodeClient {
  /** Invokes a command by name; `req` absent sends no argument. Rejects with the
   *  error record for node commands. */
  call<T = unknown>(cmd: string, req?: unknown): Promise<T>;
  /** Subscribes to a node event; resolves with the function that ends it. */
  on<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unsubscribe>;
}

/** The object the desktop shell injects into every page before its scripts run. */
export interface InjectedIpc {
  /** Resolves with {ok: value} or {err: {code, message}}; rejects with a text
   *  when the shell takes no such command or cannot read the arguments. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __VELNAR_IPC__?: InjectedIpc;
    /** Set by the page: the shell calls it with each node event. */
    __velnar_emit?: (name: string, payload: unknown) => void;
  }
}
