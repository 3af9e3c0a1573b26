// Rent page timings in headless Chromium on the built interface, with the
// scripted bridge stand-in: the file list of 2,000 rows, the compensation
// dialog of 10,000 rows, and in-place upload progress events.
//   node bench/web/rent_bench.mjs            (builds desktop/web first)
//   VELNAR_BENCH_NO_BUILD=1 node bench/web/rent_bench.mjs
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { standIn } from '../../desktop/web/tests/browser/bridge.mjs';
import { rentWorld } from '../../desktop/web/tests/browser/rent_world.mjs';

const repoDir = fileURLToPath(new URL('../..', import.meta.url));
const webDir = path.join(repoDir, 'desktop/web');
const vite = path.join(webDir, 'node_modules/vite/bin/vite.js');
const { chromium } = createRequire(path.join(repoDir, 'tools/browser/package.json'))('playwright-core');

const kFiles = 2_000;
const kCompensations = 10_000;
const kEvents = 100;
const kRenderBudgetMs = 500;
const kEventBudgetMs = 2;

if (!process.env.VELNAR_BENCH_NO_BUILD) {
  const r = spawnSync(process.execPath, [vite, 'build'], { cwd: webDir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`vite build failed:\n${r.stdout}\n${r.stderr}`);
}

const port = await new Promise((resolve, reject) => {
  const server = net.createServer().once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port: p } = server.address();
    server.close(() => resolve(p));
  });
});
const server = spawn(process.execPath, [vite, 'preview', '--host', '127.0.0.1', '--port', String(port), '--strictPort'], {
  cwd: webDir,
  stdio: 'ignore',
});
const url = `http://127.0.0.1:${port}`;
for (let i = 0; ; i += 1) {
  try {
    if ((await fetch(`${url}/favicon.svg`)).ok) break;
  } catch {
    if (i > 300) throw new Error('vite preview did not start');
  }
  await new Promise((r) => setTimeout(r, 100));
}

const executablePath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => existsSync(p));
const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-proxy-server', '--disable-gpu'] });
const results = [];
try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 720 } });
  await context.route('**/*', (route) =>
    new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort(),
  );
  const open = async (opts) => {
    const p = await context.newPage();
    // The frame's commands answered under the rent world, as in the browser checks.
    await p.addInitScript(standIn);
    await p.addInitScript(rentWorld, opts);
    await p.goto(`${url}/rent`);
    return p;
  };
  // The same page with its six rows, for what the page costs without a long list.
  const small = await open({});
  const smallMs = await small.evaluate(
    () =>
      new Promise((resolve) => {
        const look = () => {
          if (document.querySelectorAll('[data-testid=file-list] tbody tr').length >= 6) resolve(performance.now() - window.__rentWorld.listedAt);
          else requestAnimationFrame(look);
        };
        look();
      }),
  );
  results.push({ name: 'file list, 6 rows (the page alone)', ms: smallMs, budget: null });
  await small.close();
  const page = await open({ extraFiles: kFiles - 6, extraCompensations: kCompensations - 3 });

  // Time from `since` (default: the list's answer) until the table shows its
  // first rows and holds the height of all of them, checked at each frame.
  // Long tables render only the rows near the visible area.
  const shownAfter = (selector, count, since) =>
    page.evaluate(
      ([sel, n, from]) =>
        new Promise((resolve) => {
          const look = () => {
            const holder = document.querySelector(sel);
            const rows = holder?.querySelectorAll('tbody tr').length ?? 0;
            if (rows > 0 && holder.getBoundingClientRect().height >= n * 30) {
              resolve({ ms: performance.now() - (from ?? window.__rentWorld.listedAt), rows });
            } else requestAnimationFrame(look);
          };
          look();
        }),
      [selector, count, since],
    );
  // Scrolls the table's end into view and answers the last row's text.
  const lastRowAfterScroll = (selector) =>
    page.evaluate(async (sel) => {
      const holder = document.querySelector(sel);
      holder.scrollIntoView({ block: 'end' });
      for (let i = 0; i < 4; i += 1) await new Promise((r) => requestAnimationFrame(r));
      const rows = holder.querySelectorAll('tbody tr');
      return rows[rows.length - 1]?.textContent ?? '';
    }, selector);

  const list = await shownAfter('[data-testid=file-list]', kFiles, null);
  results.push({ name: `file list, ${kFiles} rows (${list.rows} drawn)`, ms: list.ms, budget: kRenderBudgetMs });
  const lastFile = await lastRowAfterScroll('[data-testid=file-list]');
  if (!lastFile.includes(`bulk-${kFiles - 7}-`)) throw new Error(`the list's end shows ${lastFile}`);
  await page.evaluate(() => (document.scrollingElement.scrollTop = 0));

  const clickedAt = await page.evaluate(() => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Compensation');
    const at = performance.now();
    button.click();
    return at;
  });
  const comp = await shownAfter('[data-testid=comp-dialog] .frame > div', kCompensations, clickedAt);
  results.push({ name: `compensation dialog, ${kCompensations} rows (${comp.rows} drawn)`, ms: comp.ms, budget: kRenderBudgetMs });
  const lastComp = await lastRowAfterScroll('[data-testid=comp-dialog] .frame > div');
  if (!lastComp.includes('+')) throw new Error(`the dialog's end shows ${lastComp}`);
  await page.keyboard.press('Escape');
  for (let i = 0; i < 4; i += 1) await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));

  const events = await page.evaluate(async (n) => {
    const before = window.__velnarCalls.filter((c) => c.cmd === 'list_files').length;
    const cell = () => document.querySelector('[data-testid=file-list] tbody tr')?.textContent ?? '';
    const times = [];
    for (let i = 1; i <= n; i += 1) {
      const percent = 42 + Math.floor((i * 58) / n);
      const t0 = performance.now();
      window.__rentWorld.emit('node://upload-progress', { upload_id: '12', status: 'preparing', percent, order_id: null, error: null });
      for (let k = 0; k < 4; k += 1) await Promise.resolve();
      if (!cell().includes(`${percent}%`)) throw new Error(`event ${i} not shown`);
      times.push(performance.now() - t0);
    }
    const after = window.__velnarCalls.filter((c) => c.cmd === 'list_files').length;
    return { times, listCalls: after - before };
  }, kEvents);
  const worst = Math.max(...events.times);
  const mean = events.times.reduce((a, b) => a + b, 0) / events.times.length;
  results.push({ name: `progress event, mean of ${kEvents}`, ms: mean, budget: kEventBudgetMs });
  const sorted = [...events.times].sort((a, b) => a - b);
  results.push({ name: `progress event, 95th percentile of ${kEvents}`, ms: sorted[Math.floor(kEvents * 0.95) - 1], budget: null });
  results.push({ name: `progress event, worst of ${kEvents}`, ms: worst, budget: null });
  results.push({ name: 'list_files calls during the events', ms: events.listCalls, budget: 0, unit: '' });
} finally {
  await browser.close();
  server.kill();
}

let failed = false;
for (const r of results) {
  const over = r.budget !== null && r.ms > r.budget;
  failed ||= over;
  const unit = r.unit ?? ' ms';
  console.log(`${r.name.padEnd(52)} ${r.ms.toFixed(unit ? 2 : 0).padStart(9)}${unit}${r.budget !== null ? `  (budget ${r.budget}${unit})` : ''}${over ? '  OVER' : ''}`);
}
process.exit(failed ? 1 : 0);
