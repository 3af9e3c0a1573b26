// scripts/devnet as the C++ and end-to-end tests use it: a free port, one JSON
// line with addresses and funded keys, and no process left once stdin closes or
// SIGTERM arrives. The committed deployment record matches a fresh deployment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rpc } from '../lib/rpc.mjs';
import { encodeCall, decode } from '../lib/abi.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const script = join(root, 'scripts', 'devnet');
const record = JSON.parse(readFileSync(join(root, 'deployments', 'devnet.json'), 'utf8'));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function waitGone(pid) {
  for (let i = 0; i < 100 && alive(pid); ++i) await new Promise((r) => setTimeout(r, 50));
  return !alive(pid);
}

function startScript(t, args) {
  const child = spawn(script, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  const firstLine = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    exited.then(({ code }) => reject(new Error(`devnet exited with ${code} before printing`)));
  });
  return { child, exited, firstLine };
}

for (const how of ['stdin close', 'SIGTERM']) {
  test(`--print-json hands out a working chain and stops on ${how}`, async (t) => {
    const { child, exited, firstLine } = startScript(t, ['--port', '0', '--print-json']);
    const info = JSON.parse(await firstLine);
    t.after(() => {
      if (alive(info.anvil_pid)) process.kill(info.anvil_pid, 'SIGKILL');
    });
    assert.match(info.rpc_url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.notEqual(info.port, 8547);
    assert.equal(info.chain_id, 412346);
    assert.equal(info.verifier_kind, 'mock');
    // A fresh chain always yields the committed addresses.
    assert.equal(info.market, record.market);
    assert.equal(info.zodi, record.zodi);
    assert.equal(info.start_block, record.start_block);
    assert.equal(info.accounts.length, 10);
    assert.match(info.accounts[0].private_key, /^0x[0-9a-f]{64}$/);

    const rpc = new Rpc(info.rpc_url);
    assert.equal(Number(BigInt(await rpc.call('eth_chainId'))), 412346);
    const out = await rpc.call('eth_call', [
      { to: info.zodi, data: encodeCall('balanceOf(address)', [info.accounts[3].address]) }, 'latest',
    ]);
    assert.ok(decode(['uint256'], out)[0] > 0n, 'development accounts hold ZODI');
    const [period] = decode(['uint64'], await rpc.call('eth_call', [{ to: info.market, data: encodeCall('periodLen()', []) }, 'latest']));
    assert.equal(Number(period), record.period_len);

    if (how === 'stdin close') child.stdin.end();
    else child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.ok(await waitGone(info.anvil_pid), 'anvil is gone');
  });
}

test('the committed record matches what the script deploys', async (t) => {
  assert.equal(record.rpc_url, 'http://127.0.0.1:8547');
  assert.equal(record.chain_id, 412346);
  assert.match(record.relays_url, /^https?:\/\//);
  const { exited } = startScript(t, ['--check']);
  assert.deepEqual(await exited, { code: 0, signal: null });
});

test('a killed devnet takes its chain along', { skip: process.platform !== 'linux' }, async (t) => {
  const { child, exited, firstLine } = startScript(t, ['--port', '0', '--print-json']);
  const info = JSON.parse(await firstLine);
  t.after(() => {
    if (alive(info.anvil_pid)) process.kill(info.anvil_pid, 'SIGKILL');
  });
  child.kill('SIGKILL');
  await exited;
  assert.ok(await waitGone(info.anvil_pid), 'anvil died with its parent');
});
