// The desktop interface's size and first paint.
//   node bench/web/size_bench.mjs [--bin build/desktop/main/velnar-desktop]
//     [--relay-bin build/tools/relay/velnar-relay] [--runs 3]
//     [--first-paint-record build/desktop/main/devnet_app/first_paint.json ...]
// Size: every file of the interface build packed as its own Brotli stream
// (quality 11, the default 22-bit window, generic mode, as velnar-pack does),
// against the reference build (252,549 packed bytes of 481,245); each total may
// reach at most 1.5 times its reference. VELNAR_BENCH_NO_BUILD=1 skips the build.
// The first paint needs a build made with -DVELNAR_TEST_AUTOMATION=ON (as
// scripts/test makes it); given records of earlier runs, it only reads them.
// Exits 1 when a figure is over its budget.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { firstPaintResults } from './first_paint.mjs';

const repoDir = fileURLToPath(new URL('../..', import.meta.url));
const webDir = path.join(repoDir, 'desktop/web');
const buildDir = path.join(webDir, 'build');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && args[at + 1] ? args[at + 1] : fallback;
};
const records = args.flatMap((a, i) => (a === '--first-paint-record' && args[i + 1] ? [path.resolve(args[i + 1])] : []));

const kReferencePacked = 252_549;
const kReferencePlain = 481_245;
const kMaxRatio = 1.5;

if (!process.env.VELNAR_BENCH_NO_BUILD) {
  const r = spawnSync(process.execPath, [path.join(webDir, 'node_modules/vite/bin/vite.js'), 'build', '--logLevel', 'warn'], {
    cwd: webDir,
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`vite build failed:\n${r.stdout}\n${r.stderr}`);
}

function filesUnder(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

function pack(bytes) {
  const packed = zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
      [zlib.constants.BROTLI_PARAM_LGWIN]: zlib.constants.BROTLI_DEFAULT_WINDOW,
      [zlib.constants.BROTLI_PARAM_MODE]: zlib.constants.BROTLI_MODE_GENERIC,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  if (!zlib.brotliDecompressSync(packed).equals(bytes)) throw new Error('a packed file does not unpack to its bytes');
  return packed.length;
}

const results = [];

const files = filesUnder(buildDir);
let plain = 0;
let packed = 0;
for (const file of files) {
  const bytes = readFileSync(file);
  plain += bytes.length;
  packed += pack(bytes);
}
results.push({ name: `packed total (${files.length} files)`, value: packed, budget: Math.floor(kReferencePacked * kMaxRatio), unit: ' B' });
results.push({ name: 'decompressed total', value: plain, budget: Math.floor(kReferencePlain * kMaxRatio), unit: ' B' });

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
console.log(`against the reference: packed ${(packed / kReferencePacked).toFixed(3)}×, decompressed ${(plain / kReferencePlain).toFixed(3)}×`);
process.exit(failed ? 1 : 0);
