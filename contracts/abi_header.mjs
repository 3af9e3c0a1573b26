// Writes the compiled market's and token's ABI as a C++ header: one entry per
// function (signature and output types) and per event (signature and which
// parameters are indexed), for the node's bindings to be checked against at
// compile time. Usage: node abi_header.mjs <out.hpp>
import { writeFileSync, readFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { loadArtifacts } from './build.mjs';
import { signatureOf } from './lib/abi.mjs';

const contracts = [
  ['kMarket', 'VelnarMarket'],
  ['kToken', 'DIzav'],
];

function entry(e) {
  const signature = signatureOf(e);
  if (e.type === 'event') {
    const indexed = e.inputs.reduce((mask, input, i) => (input.indexed ? mask | (1 << i) : mask), 0);
    return `    {AbiEntry::Kind::Event, "${signature}", "", ${indexed}u, ${e.anonymous ? 'true' : 'false'}},`;
  }
  const outputs = e.outputs.map((o) => o.type).join(',');
  return `    {AbiEntry::Kind::Function, "${signature}", "${outputs}", 0u, false},`;
}

const artifacts = loadArtifacts();
const lines = [
  '// Generated from the compiled contracts by contracts/abi_header.mjs; do not edit.',
  '#pragma once',
  '',
  '#include <array>',
  '',
  '#include "node/shared/integrations/chain/abi_entry.hpp"',
  '',
  'namespace velnar::node::chain::compiled {',
  '',
];
for (const [name, contract] of contracts) {
  const abi = artifacts[contract].abi.filter((e) => e.type === 'function' || e.type === 'event');
  lines.push(`// ${contract}`);
  lines.push(`inline constexpr std::array<AbiEntry, ${abi.length}> ${name}{{`);
  for (const e of abi) lines.push(entry(e));
  lines.push('}};', '');
}
lines.push('}  // namespace velnar::node::chain::compiled', '');

const out = process.argv[2];
const text = lines.join('\n');
let old = null;
try {
  old = readFileSync(out, 'utf8');
} catch {}
// An unchanged header keeps its time, so that nothing is rebuilt for it.
if (old !== text) {
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, text);
}
