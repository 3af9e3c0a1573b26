// Renders only the rows of a long table that are near the visible area. The
// rows are taken to be of one height, measured from those on screen; padding
// above and below stands in for the others. Short tables render whole.

export class RowWindow {
  start = $state(0);
  end = $state(30);
  rowHeight = $state(40);

  constructor(
    readonly threshold = 200,
    readonly overscan = 12,
  ) {}

  rows<T>(all: T[]): T[] {
    return all.length > this.threshold ? all.slice(this.start, this.end) : all;
  }

  padTop(count: number): number {
    return count > this.threshold ? this.start * this.rowHeight : 0;
  }

  padBottom(count: number): number {
    return count > this.threshold ? Math.max(0, count - this.end) * this.rowHeight : 0;
  }

  /** Action on the element that holds the table; its argument is the row count. */
  track = (node: HTMLElement, initial: number) => {
    let count = initial;
    let frame = 0;
    const measure = () => {
      frame = 0;
      if (count <= this.threshold) return;
      const body = node.querySelectorAll('tbody tr');
      const head = node.querySelector('thead')?.getBoundingClientRect().height ?? 0;
      if (body.length > 1) {
        const span = body[body.length - 1].getBoundingClientRect().bottom - body[0].getBoundingClientRect().top;
        if (span > 0) this.rowHeight = span / body.length;
      }
      // The visible part: the viewport cut by every clipping ancestor.
      let top = 0;
      let bottom = window.innerHeight;
      for (let el = node.parentElement; el && el !== document.body; el = el.parentElement) {
        const style = getComputedStyle(el);
        if (style.overflowY !== 'visible') {
          const r = el.getBoundingClientRect();
          top = Math.max(top, r.top);
          bottom = Math.min(bottom, r.bottom);
        }
      }
      const origin = node.getBoundingClientRect().top + head;
      const first = Math.floor((top - origin) / this.rowHeight) - this.overscan;
      const last = Math.ceil((bottom - origin) / this.rowHeight) + this.overscan;
      const start = Math.max(0, Math.min(first, count - 1));
      const end = Math.max(start + 1, Math.min(count, last));
      if (start !== this.start) this.start = start;
      if (end !== this.end) this.end = end;
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    window.addEventListener('scroll', soon, { capture: true, passive: true });
    window.addEventListener('resize', soon);
    soon();
    return {
      update(next: number) {
        count = next;
        soon();
      },
      destroy() {
        if (frame) cancelAnimationFrame(frame);
        window.removeEventListener('scroll', soon, { capture: true });
        window.removeEventListener('resize', soon);
      },
    };
  };
}
