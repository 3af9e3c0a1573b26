// The desktop interface's size and first paint.
//   node bench/web/size_bench.mjs [--bin build/desktop/main/velnar-desktop]
//     [--relay-bin build/tools/relay/velnar-relay] [--runs 3]
//     [--first-paint-record build/desktop/main/devnet_app/first_paint.json ...]
// The first paint needs a build made with -DVELNAR_TEST_AUTOMATION=ON (as
// scripts/test makes it); given records of earlier runs, it only reads them.
// Exits 1 when a figure is over its budget.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { firstPaintResults } from './first_paint.mjs';

const repoDir = fileURLToPath(new URL('../..', import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? args[at + 1] : fallback;
};
const records = args.flatMap((a, i) => (a === '--first-paint-record' && args[i + 1] ? [path.resolve(args[i + 1])] : []));

const results = [];

// The finished build's totals (brotli-packed and decompressed) against the
// reference build go here.

results.push(
  ...firstPaintResults({
    bin: path.resolve(option('--bin', path.join(repoDir, 'build/desktop/main/velnar-desktop'))),
    relayBin: path.resolve(option('--relay-bin', path.join(repoDir, 'build/tools/relay/velnar-relay'))),
    runs: Number(option('--runs', '3')),
    records,
  }),
);

let failed = false;
for (const r of results) {
  const over = r.budget !== null && r.value > r.budget;
  failed ||= over;
  const budget = r.budget !== null ? `  (budget ${r.budget.toLocaleString('en-US')}${r.unit})` : '';
  console.log(`${r.name.padEnd(56)} ${r.value.toFixed(1).padStart(10)}${r.unit}${budget}${over ? '  OVER' : ''}`);
}
process.exit(failed ? 1 : 0);
