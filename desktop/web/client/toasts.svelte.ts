// The toast store: at most two toasts on screen; error toasts stay until
// dismissed and outlive success and information toasts. One per page.

export type ToastKind = 'ok' | 'info' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

/** Display time by kind, in milliseconds; 0 stays until dismissed. */
export const TOAST_TIMES: Record<ToastKind, number> = { ok: 2_500, info: 4_000, error: 0 };
const kMaxToasts = 2;

export class ToastStore {
  items = $state.raw<Toast[]>([]);
  #nextId = 1;
  #timers = new Map<number, ReturnType<typeof setTimeout>>();

  /** Adds a toast, evicting beyond two, and returns its id. */
  push(kind: ToastKind, message: string, ms: number = TOAST_TIMES[kind]): number {
    const id = this.#nextId++;
    const list = [...this.items, { id, kind, message }];
    while (list.length > kMaxToasts) {
      let victim = list.findIndex((t) => t.kind !== 'error' && t.id !== id);
      if (victim < 0) victim = 0;
      this.#forget(list[victim].id);
      list.splice(victim, 1);
    }
    this.items = list;
    if (ms > 0) this.#timers.set(id, setTimeout(() => this.dismiss(id), ms));
    return id;
  }

  ok(message: string): number {
    return this.push('ok', message);
  }

  info(message: string): number {
    return this.push('info', message);
  }

  error(message: string): number {
    return this.push('error', message);
  }

  dismiss(id: number): void {
    this.#forget(id);
    if (this.items.some((t) => t.id === id)) this.items = this.items.filter((t) => t.id !== id);
  }

  clear(): void {
    for (const id of [...this.#timers.keys()]) this.#forget(id);
    this.items = [];
  }

  #forget(id: number): void {
    const timer = this.#timers.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      this.#timers.delete(id);
    }
  }
}

export const toasts = new ToastStore();
