// Size of the finished interface build as the executable carries it: every
// file of the build folder packed as its own Brotli stream (quality 11, the
// default 22-bit window, generic mode, as velnar-pack does), against the
// reference build (252,549 packed bytes of 481,245). Each total may reach at
// most 1.5 times its reference.
//   node bench/web/size_bench.mjs            (builds desktop/web first)
//   VELNAR_BENCH_NO_BUILD=1 node bench/web/size_bench.mjs
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const repoDir = fileURLToPath(new URL('../..', import.meta.url));
const webDir = path.join(repoDir, 'desktop/web');
const buildDir = path.join(webDir, 'build');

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
let failed = false;
const check = (name, value, limit, unit) => {
  const ok = value <= limit;
  failed ||= !ok;
  results.push({ name, value, limit, unit, ok });
};

// Part one: the packed and the decompressed totals of the build.
const files = filesUnder(buildDir);
let plain = 0;
let packed = 0;
for (const file of files) {
  const bytes = readFileSync(file);
  plain += bytes.length;
  packed += pack(bytes);
}
check(`packed total (${files.length} files)`, packed, Math.floor(kReferencePacked * kMaxRatio), 'bytes');
check('decompressed total', plain, Math.floor(kReferencePlain * kMaxRatio), 'bytes');

// Part two: the first paint of "/rent" in the real application (added with it).

for (const r of results) {
  console.log(`${r.ok ? 'ok  ' : 'FAIL'} ${r.name}: ${r.value.toLocaleString('en')} ${r.unit} (limit ${r.limit.toLocaleString('en')})`);
}
console.log(`     against the reference: packed ${(packed / kReferencePacked).toFixed(3)}×, decompressed ${(plain / kReferencePlain).toFixed(3)}×`);
process.exitCode = failed ? 1 : 0;
