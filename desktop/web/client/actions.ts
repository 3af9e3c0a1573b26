// Reporting an action's outcome, and the clipboard.
import { errorMessage } from './errors';
import { toasts, type ToastStore } from './toasts.svelte';

/** Runs the action; on success shows `success` (a text, or a function of the
 *  result) as an ok toast and resolves with the result; on failure shows an
 *  error toast and rejects with the same failure. */
export async function withToast<T>(
  action: Promise<T> | (() => Promise<T>),
  success?: string | ((result: T) => string),
  store: ToastStore = toasts,
): Promise<T> {
  let result: T;
  try {
    result = await (typeof action === 'function' ? action() : action);
  } catch (e) {
    store.error(errorMessage(e));
    throw e;
  }
  if (success !== undefined) store.ok(typeof success === 'function' ? success(result) : success);
  return result;
}

/** Writes the text to the clipboard; false when there is none or it refuses. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (typeof navigator === 'undefined' || !navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
