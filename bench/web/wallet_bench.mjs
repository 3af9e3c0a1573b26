// Wallet panel timing in headless Chromium: opening the wallet dialog with
// 10,000 activity rows, scrolling them all into the list, and the re-render after a node://wallet-updated event
// (which must leave the rows alone). Builds the web interface, serves it on
// 127.0.0.1 and drives it with the scripted bridge of the browser checks.
//   node bench/web/wallet_bench.mjs [--runs N]
import { median, openBench, runsArg } from './harness.mjs';
import { scenarioOf, scriptedBridge, walletOf } from '../../desktop/web/tests/browser/bridge.mjs';

const runs = runsArg(7);
const kRows = 10_000;
const kOpenLimitMs = 500;
const kUpdateLimitMs = 16;

const { url, context, close: closeBench } = await openBench();

const at = 1_790_931_600;
const kinds = ['received', 'sent', 'order_locked', 'refund', 'payment', 'collateral_locked'];
const activity = Array.from({ length: kRows }, (_, i) => ({
  tx_hash: `0x${(Math.floor(i / 2) + 1).toString(16).padStart(64, '0')}`,
  kind: kinds[i % kinds.length],
  token: 'ZODI',
  amount: String(1_000_000 + i * 137),
  counterparty: i % 3 === 0 ? null : `0x${(i + 1).toString(16).padStart(40, '0')}`,
  at: at - i * 60,
}));

const page = await context.newPage();
await page.addInitScript(scriptedBridge, scenarioOf({ answers: { list_wallet_activity: { ok: activity } } }));
await page.goto(`${url}/rent`);
await page.getByTestId('sidebar-wallet').waitFor();

// Click to the first frame that shows the loaded list.
const openOnce = () =>
  page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('[data-testid=sidebar-wallet]').click();
    const count = () => document.querySelectorAll('[data-testid=wallet-dialog] tbody tr:not(.empty)').length;
    while (count() === 0) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - t0;
  });

// Event to the balances shown and laid out, with the drawn rows watched.
const updateOnce = (n) =>
  page.evaluate(
    async (payload) => {
      const body = document.querySelector('[data-testid=wallet-dialog] tbody');
      let touched = 0;
      const watch = new MutationObserver((records) => (touched += records.length));
      watch.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
      const shown = document.querySelector('[data-testid=balance-zodi]');
      const t0 = performance.now();
      window.__velnar_emit('node://wallet-updated', payload);
      while (!shown.textContent.startsWith(payload.expect)) await Promise.resolve();
      void document.body.offsetHeight;
      const ms = performance.now() - t0;
      await new Promise((r) => setTimeout(r, 50));
      watch.disconnect();
      return { ms, touched: touched + watch.takeRecords().length };
    },
    { ...walletOf({ zodi: String(n * 1_000_000) }), expect: `${n}.00` },
  );

// Scrolled to its end the list draws every row; the slowest step is kept.
const scrollThrough = () =>
  page.evaluate(async (rows) => {
    const list = document.querySelector('[data-testid=wallet-activity]');
    const count = () => list.querySelectorAll('tbody tr').length;
    let worst = 0;
    while (count() < rows) {
      const t0 = performance.now();
      const before = count();
      list.scrollTop = list.scrollHeight;
      while (count() === before) await new Promise((r) => requestAnimationFrame(r));
      worst = Math.max(worst, performance.now() - t0);
    }
    return worst;
  }, kRows);

const close = async () => {
  await page.keyboard.press('Escape');
  await page.getByTestId('wallet-dialog').waitFor({ state: 'detached' });
};

const opens = [];
const updates = [];
for (let run = 0; run < runs; run += 1) {
  opens.push(await openOnce());
  updates.push(await updateOnce(run + 2));
  await close();
}
// Once more with every row drawn: the worst case for the event.
await openOnce();
const scrollStepMs = await scrollThrough();
const fullUpdate = await updateOnce(runs + 2);
await close();

await closeBench();

const openMs = median(opens);
const updateMs = median(updates.map((u) => u.ms));
const rowsTouched = Math.max(fullUpdate.touched, ...updates.map((u) => u.touched));
const result = {
  rows: kRows,
  runs,
  open_ms: { first: Math.round(opens[0]), median: Math.round(openMs), max: Math.round(Math.max(...opens)) },
  update_ms: { median: +updateMs.toFixed(2), max: +Math.max(...updates.map((u) => u.ms)).toFixed(2) },
  update_all_rows_drawn_ms: +fullUpdate.ms.toFixed(2),
  slowest_scroll_step_ms: Math.round(scrollStepMs),
  rows_touched_by_update: rowsTouched,
};
console.log(JSON.stringify(result, null, 2));
const ok = openMs <= kOpenLimitMs && updateMs <= kUpdateLimitMs && fullUpdate.ms <= kUpdateLimitMs && rowsTouched === 0;
console.log(ok ? 'within the targets' : `outside the targets (open ≤ ${kOpenLimitMs} ms, update ≤ ${kUpdateLimitMs} ms, no row touched)`);
process.exitCode = ok ? 0 : 1;
