// Host page timing in headless Chromium: drawing 5,000 hosted contracts after
// a node://host-contract-updated event (and jumping to the last of them),
// and 20 quick price edits, each sending its preview, with the answers coming
// back oldest last: only the newest may be shown and no task may block the
// page for more than 50 ms. Builds the web interface, serves it on 127.0.0.1
// and drives it with the scripted bridge of the browser checks, which answers
// everything the frame asks for as well.
//   node bench/web/host_bench.mjs [--runs N]
import { median, openBench, runsArg } from './harness.mjs';
import { scriptedBridge } from '../../desktop/web/tests/browser/bridge.mjs';
import { contractOf, hostOf, hostScenario, storageOf } from '../../desktop/web/tests/browser/host.mjs';

const runs = runsArg(5);
const kRows = 5_000;
const kEdits = 20;
const kDrawLimitMs = 500;
const kLongTaskMs = 50;

const { url, context, close } = await openBench();

const statuses = ['active', 'missed_once', 'terminated', 'ended', 'withdrawn'];
const contracts = Array.from({ length: kRows }, (_, i) =>
  contractOf({
    order_id: String(100_000 - i),
    slot: i % 6,
    status: statuses[i % statuses.length],
    miss_count: i % 3,
    speed_rank: i % 4 === 0 ? null : (i % 9) + 1,
    collateral_remaining: String(1_000_000 + i * 137),
    withdrawable: i % statuses.length === 3,
  }),
);

const page = await context.newPage();
await page.addInitScript(scriptedBridge, hostScenario({ state: hostOf({ storage: storageOf() }) }));
// While window.__held is a list, preview answers wait there until released.
await page.addInitScript(() => {
  const base = window.__VELNAR_IPC__;
  window.__held = null;
  window.__VELNAR_IPC__ = {
    invoke(cmd, args) {
      const answer = base.invoke(cmd, args);
      if (cmd !== 'preview_offer' || !window.__held) return answer;
      return new Promise((resolve) => window.__held.push(() => answer.then(resolve)));
    },
  };
});
await page.goto(`${url}/host`);
await page.getByTestId('contracts-empty').waitFor();
await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'preview_offer'));

// Event to the first frame that shows the rows, laid out.
const drawOnce = (rows) =>
  page.evaluate(async (list) => {
    window.__bridge.answers.list_host_contracts = { ok: list };
    const body = () => document.querySelectorAll('[data-testid=contracts] tbody tr:not(.empty)').length;
    const t0 = performance.now();
    window.__velnar_emit('node://host-contract-updated', {});
    while (body() === 0) await new Promise((r) => requestAnimationFrame(r));
    void document.body.offsetHeight;
    await new Promise((r) => requestAnimationFrame(r));
    return { ms: performance.now() - t0, drawn: body() };
  }, rows);

const clear = () =>
  page.evaluate(async () => {
    window.__bridge.answers.list_host_contracts = { ok: [] };
    window.__velnar_emit('node://host-contract-updated', {});
    while (!document.querySelector('[data-testid=contracts-empty]')) await new Promise((r) => requestAnimationFrame(r));
  });

// A jump to the page's end to the frame that draws the last contract.
const jumpToEnd = (lastId) =>
  page.evaluate(async (id) => {
    const last = () => [...document.querySelectorAll('[data-testid=contracts] tbody tr')].at(-1)?.textContent ?? '';
    const t0 = performance.now();
    window.scrollTo(0, document.scrollingElement.scrollHeight);
    let frames = 0;
    while (!last().includes(`#${id}`) && frames++ < 600) await new Promise((r) => requestAnimationFrame(r));
    const ms = performance.now() - t0;
    window.scrollTo(0, 0);
    await new Promise((r) => requestAnimationFrame(r));
    return { ms, reached: last() !== '' && frames < 600 };
  }, lastId);

// Whether this browser reports long tasks at all: one 80 ms task must show.
const observerWorks = () =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = [];
        const observer = new PerformanceObserver((list) => seen.push(...list.getEntries()));
        observer.observe({ type: 'longtask' });
        setTimeout(() => {
          const until = performance.now() + 80;
          while (performance.now() < until);
        }, 0);
        setTimeout(() => {
          observer.disconnect();
          resolve(seen.some((e) => e.duration >= 50));
        }, 300);
      }),
  );

const draws = [];
for (let run = 0; run < runs; run += 1) {
  draws.push(await drawOnce(contracts));
  await clear();
}
const lastDraw = await drawOnce(contracts);
const jumps = [];
for (let run = 0; run < runs; run += 1) jumps.push(await jumpToEnd(contracts.at(-1).order_id));
await clear();

// 20 edits of the price, their answers held until all are sent and then
// released newest first; every shown collateral and every long task during
// the edits and their answers is recorded.
const editOnce = async () => {
  await page.evaluate(
    ({ edits }) => {
      window.__longTasks = [];
      window.__shown = [];
      window.__observer?.disconnect();
      window.__observer = new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration)));
      window.__observer.observe({ type: 'longtask' });
      const cell = document.querySelector('[data-testid=preview-collateral]');
      window.__watch?.disconnect();
      window.__watch = new MutationObserver(() => window.__shown.push(cell.textContent));
      window.__watch.observe(cell, { subtree: true, childList: true, characterData: true });
      const base = window.__bridge.answers.preview_offer.ok;
      window.__bridge.queue.preview_offer = Array.from({ length: edits }, (_, i) => ({
        ok: { ...base, collateral: String((i + 1) * 1_000_000) },
      }));
      window.__held = [];
      window.__previewsBefore = window.__bridge.calls.filter((c) => c.cmd === 'preview_offer').length;
    },
    { edits: kEdits },
  );
  const input = page.getByTestId('offer-price');
  const t0 = Date.now();
  for (let i = 0; i < kEdits; i += 1) await input.fill(`5.${String(i + 1).padStart(2, '0')}`);
  const typingMs = Date.now() - t0;
  // Every answer in, the oldest last.
  await page.evaluate(async () => {
    const held = window.__held;
    window.__held = null;
    for (const release of held.reverse()) {
      release();
      await new Promise((r) => setTimeout(r, 10));
    }
    await new Promise((r) => setTimeout(r, 100));
  });
  return page.evaluate(
    ({ typingMs, edits }) => {
      window.__observer.disconnect();
      window.__watch.disconnect();
      const calls = window.__bridge.calls.filter((c) => c.cmd === 'preview_offer').slice(window.__previewsBefore);
      return {
        typingMs,
        sent: calls.length,
        prices: calls.map((c) => c.args.req.price),
        shown: [...new Set(window.__shown)],
        final: document.querySelector('[data-testid=preview-collateral]').textContent,
        want: `${edits}.00 ZODI`,
        longest: Math.max(0, ...window.__longTasks),
      };
    },
    { typingMs, edits: kEdits },
  );
};

const longTasksSeen = await observerWorks();
const edits = [];
for (let run = 0; run < runs; run += 1) {
  await page.getByTestId('offer-price').fill('4.40');
  await page.waitForTimeout(100);
  edits.push(await editOnce());
}

await close();

const drawMs = median(draws.map((d) => d.ms));
const editsOk = edits.every(
  (e) => e.sent === kEdits && e.final === e.want && e.shown.every((s) => s === e.want) && e.prices.at(-1) === `5${String(kEdits).padStart(2, '0')}0000`,
);
const longest = Math.max(...edits.map((e) => e.longest));
const result = {
  rows: kRows,
  runs,
  draw_ms: { first: Math.round(draws[0].ms), median: Math.round(drawMs), max: Math.round(Math.max(...draws.map((d) => d.ms))) },
  rows_drawn: lastDraw.drawn,
  jump_to_last_row_ms: { median: Math.round(median(jumps.map((j) => j.ms))), max: Math.round(Math.max(...jumps.map((j) => j.ms))) },
  last_row_reached: jumps.every((j) => j.reached),
  edits: kEdits,
  previews_sent: edits.map((e) => e.sent),
  shown_after_edits: [...new Set(edits.flatMap((e) => e.shown))],
  typing_ms: { median: median(edits.map((e) => e.typingMs)) },
  longest_task_ms: Math.round(longest),
  long_task_observer_works: longTasksSeen,
};
console.log(JSON.stringify(result, null, 2));
const ok = drawMs <= kDrawLimitMs && jumps.every((j) => j.reached) && editsOk && longTasksSeen && longest <= kLongTaskMs;
console.log(
  ok
    ? 'within the targets'
    : `outside the targets (draw ≤ ${kDrawLimitMs} ms, ${kEdits} previews and only the last answer shown, no task over ${kLongTaskMs} ms)`,
);
process.exitCode = ok ? 0 : 1;
