// Timeline marks of the first paint of a page after the node answered ready.
// The desktop application's test reads them with performance.getEntriesByName;
// nothing else depends on them.

export const NODE_READY_MARK = 'velnar:node-ready';
export const RENT_PAINTED_MARK = 'velnar:rent-painted';

/** Marks the moment the node's answer lets the page show the app. */
export function markNodeReady(): void {
  globalThis.performance?.mark?.(NODE_READY_MARK);
}

/** Marks the first frame painted from now on, once per page load. */
export function markNextPaint(name: string): void {
  const perf = globalThis.performance;
  if (!perf?.mark || typeof requestAnimationFrame !== 'function') return;
  if (perf.getEntriesByName(name, 'mark').length > 0) return;
  // The second callback runs after the frame the first one belongs to was painted.
  requestAnimationFrame(() => requestAnimationFrame(() => perf.mark(name)));
}
