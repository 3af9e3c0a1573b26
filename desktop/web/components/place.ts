// Where a help bubble goes, in window coordinates: centred over its button and
// kept 8 px inside the window's sides; above with an 8 px gap when that stays
// 8 px below the window's top, otherwise below.
export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const kGap = 8;

export function placeBubble(
  button: Rect,
  bubble: { width: number; height: number },
  windowWidth: number,
): { left: number; top: number; below: boolean } {
  const centred = button.left + button.width / 2 - bubble.width / 2;
  const maxLeft = windowWidth - kGap - bubble.width;
  const left = Math.max(kGap, Math.min(centred, maxLeft));
  const above = button.top - kGap - bubble.height;
  if (above >= kGap) return { left, top: above, below: false };
  return { left, top: button.top + button.height + kGap, below: true };
}
