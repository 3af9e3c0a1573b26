// The first paint of "/rent" after the node answered ready, in the real desktop
// application on the development chain: each run is the whole-application test
// (desktop/main/devnet_app_test.mjs, WebKitWebDriver on its own Xvfb), which
// writes the figure from the page's timeline marks into first_paint.json.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoDir = fileURLToPath(new URL('../..', import.meta.url));
export const kFirstPaintBudgetMs = 1_000;

/** One run of the real application; the milliseconds from node ready to the first paint of /rent. */
function runOnce({ bin, relayBin }) {
  const out = mkdtempSync(path.join(tmpdir(), 'velnar-first-paint-'));
  try {
    const r = spawnSync(
      process.execPath,
      [path.join(repoDir, 'desktop/main/devnet_app_test.mjs'), '--bin', bin, '--relay-bin', relayBin, '--out', out],
      { encoding: 'utf8', timeout: 300_000 },
    );
    if (r.status !== 0) throw new Error(`the desktop application's run failed:\n${r.stdout}\n${r.stderr}`);
    return JSON.parse(readFileSync(path.join(out, 'first_paint.json'), 'utf8')).after_node_ready_ms;
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

/** The figures of `runs` runs (or of the records already written, when given): median against the budget, worst. */
export function firstPaintResults({ bin, relayBin, runs = 3, records = [] }) {
  const times = records.length > 0
    ? records.map((file) => JSON.parse(readFileSync(file, 'utf8')).after_node_ready_ms)
    : Array.from({ length: runs }, () => runOnce({ bin, relayBin }));
  const sorted = [...times].sort((a, b) => a - b);
  const n = sorted.length;
  const median = n % 2 === 1 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  return [
    { name: `first paint of /rent after node ready, median of ${n}`, value: median, unit: ' ms', budget: kFirstPaintBudgetMs },
    { name: `first paint of /rent after node ready, worst of ${n}`, value: sorted[n - 1], unit: ' ms', budget: null },
  ];
}
