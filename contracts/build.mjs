// Compiles the contracts with the pinned solc-js (no compiler download) and writes
// out/<Name>.json with abi, bytecode and method identifiers. Usage: node build.mjs
import { readFileSync, writeFileSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const srcDir = join(here, 'src');
export const outDir = join(here, 'out');
export const contractNames = ['DIzav', 'MockVerifier', 'VelnarMarket', 'IVelnarMarket'];

function readSources() {
  const sources = {};
  for (const file of readdirSync(srcDir).filter((f) => f.endsWith('.sol')).sort()) {
    sources[file] = { content: readFileSync(join(srcDir, file), 'utf8') };
  }
  return sources;
}

function hashSources(sources, solcVersion) {
  const h = createHash('sha256').update(solcVersion);
  for (const [file, { content }] of Object.entries(sources)) h.update(file).update('\0').update(content);
  return h.digest('hex');
}

export function compile() {
  const solc = require('solc');
  const sources = readSources();
  const input = {
    language: 'Solidity',
    sources,
    settings: {
      optimizer: { enabled: true, runs: 200 },
      evmVersion: 'cancun',
      metadata: { bytecodeHash: 'none' },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.methodIdentifiers'] } },
    },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length > 0) {
    throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  }
  const artifacts = {};
  for (const [file, contracts] of Object.entries(output.contracts)) {
    for (const [name, c] of Object.entries(contracts)) {
      if (!contractNames.includes(name)) continue;
      artifacts[name] = {
        contractName: name,
        sourceName: file,
        compiler: solc.version(),
        sourceHash: hashSources(sources, solc.version()),
        abi: c.abi,
        bytecode: '0x' + c.evm.bytecode.object,
        methodIdentifiers: c.evm.methodIdentifiers,
      };
    }
  }
  return { artifacts, warnings: (output.errors ?? []).filter((e) => e.severity !== 'error') };
}

export function build() {
  const { artifacts, warnings } = compile();
  mkdirSync(outDir, { recursive: true });
  for (const [name, a] of Object.entries(artifacts)) {
    writeFileSync(join(outDir, `${name}.json`), JSON.stringify(a, null, 2) + '\n');
  }
  return { artifacts, warnings };
}

/// The artifacts on disk, rebuilt when any is missing or older than the sources.
export function loadArtifacts() {
  const want = hashSources(readSources(), require('solc').version());
  try {
    const result = {};
    for (const name of contractNames) {
      result[name] = JSON.parse(readFileSync(join(outDir, `${name}.json`), 'utf8'));
      if (result[name].sourceHash !== want) throw new Error('stale');
    }
    return result;
  } catch {
    return build().artifacts;
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const { artifacts, warnings } = build();
  for (const w of warnings) process.stderr.write(w.formattedMessage + '\n');
  for (const [name, a] of Object.entries(artifacts)) {
    const size = (a.bytecode.length - 2) / 2;
    process.stdout.write(`${name}: ${size} bytes of init code\n`);
  }
}
