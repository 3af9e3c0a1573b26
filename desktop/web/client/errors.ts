// The error record of a failed node command and the text shown for any failure.

/** What a failed node command rejects with. */
export interface IpcError {
  code: string;
  message: string;
}

/** True for a non-null object with both a `code` and a `message` member. */
export function isIpcError(value: unknown): value is IpcError {
  return typeof value === 'object' && value !== null && 'code' in value && 'message' in value;
}

/** The text to show for a rejection: the message of an error record or an
 *  exception, otherwise the value as text. Never throws. */
export function errorMessage(value: unknown): string {
  if (isIpcError(value)) return String(value.message);
  if (value instanceof Error) return value.message;
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}
