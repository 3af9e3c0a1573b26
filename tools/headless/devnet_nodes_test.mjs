// scripts/devnet with its local nodes (velnar-headless): six hosts and the
// renter on a kept chain in a temporary folder. The renter's order is stored
// on six distinct hosts; the nodes come back with their wallets on a second
// start; a fresh chain moves the old folders aside; a host that cannot unlock
// fails the start with a line naming it; a taken port is refused; and SIGINT,
// also in the middle of the start, leaves no process of the devnet behind.
//   node tools/headless/devnet_nodes_test.mjs --headless-bin PATH --relay-bin PATH
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decode, encodeCall } from '../../contracts/lib/abi.mjs';
import { Rpc } from '../../contracts/lib/rpc.mjs';
import { descendants, running } from '../browser/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
function option(name) {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : undefined;
  if (!value) throw new Error(`${name} is required`);
  return resolve(value);
}
const headlessBin = option('--headless-bin');
const relayBin = option('--relay-bin');

const work = mkdtempSync(join(tmpdir(), 'velnar-devnet-nodes-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const nodesDir = join(work, 'run');
const state = join(nodesDir, 'chain-state.json');

/** Processes whose command line names the test's folder (the nodes and the chain's state). */
function processesOfWork() {
  const found = [];
  for (const p of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(work)) found.push(Number(p));
    } catch {
      // gone
    }
  }
  return found;
}

/** scripts/devnet with its nodes; resolves with the JSON line once everything is up. */
function startDevnet(extra = [], { hosts = 6, renter = true } = {}) {
  const args = ['--port', '0', '--print-json', '--period-len', '60', '--window-len', '30', '--state', state,
    '--nodes-dir', nodesDir, '--headless-bin', headlessBin, '--hosts', String(hosts), ...(renter ? ['--renter'] : []),
    ...extra];
  const child = spawn(join(root, 'scripts/devnet'), args, {
    env: { ...process.env, VELNAR_RELAY_BIN: relayBin },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const lines = [];
  const info = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (l) => {
      lines.push(l);
      if (l.startsWith('{')) resolve(JSON.parse(l));
    });
    exited.then(({ code, signal }) => reject(new Error(`devnet exited (${code ?? signal}): ${stderr}`)));
  });
  info.catch(() => {});
  return { child, exited, info, lines, stderr: () => stderr };
}

/** SIGINT to the devnet; it exits and every process it started is gone. */
async function interrupt(run) {
  const below = descendants(run.child.pid);
  run.child.kill('SIGINT');
  const how = await Promise.race([run.exited, sleep(60_000, undefined, { ref: false }).then(() => ({ code: 'timeout' }))]);
  assert.notEqual(how.code, 'timeout', 'the devnet stops within a minute of SIGINT');
  const left = [...below.filter(running), ...processesOfWork().filter(running)];
  assert.deepEqual(left, [], `no process of the devnet survives: ${left.join(' ')}`);
  return how;
}

async function control(dir, command, body = {}) {
  const c = JSON.parse(readFileSync(join(dir, 'control.json'), 'utf8'));
  const r = await fetch(`http://127.0.0.1:${c.port}/api/${command}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${c.token}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(10_000),
  });
  return r.json();
}

async function until(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await fn().catch(() => undefined);
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(500);
  }
}

test('the local nodes fill the renter\'s order, come back on a kept chain and stop with the devnet', async () => {
  const first = startDevnet();
  const chain = await first.info;
  try {
    assert.equal(chain.hosts.length, 6);
    const prices = chain.hosts.map((h) => BigInt(h.price));
    assert.deepEqual([...prices].sort((a, b) => (a < b ? -1 : 1)), prices, 'prices ascend');
    assert.equal(new Set(prices).size, 6, 'every host has its own price');
    assert.ok(prices[0] < 4_400_000n && prices.at(-1) > 4_400_000n, 'the prices are spread around the default');
    const relayed = chain.hosts.filter((h) => h.relay_only);
    assert.equal(relayed.length, 1, 'one host is reachable only through the relay');
    assert.ok(!relayed[0].endpoint.includes('"Ip"'), `its offer names no direct address: ${relayed[0].endpoint}`);
    assert.ok(chain.local_renter?.ready, 'the renter is up');

    // The renter's first order, stored on six distinct hosts.
    const renterDir = join(nodesDir, 'renter');
    const stored = await until(
      'the renter\'s order stored',
      async () => (await control(renterDir, 'list_files')).find((f) => f.status === 'stored'),
      120_000,
    );
    assert.equal(stored.matched_slots, 6);
    const rpc = new Rpc(chain.rpc_url);
    const providers = [];
    for (let slot = 0; slot < 6; ++slot) {
      const word = await rpc.call('eth_call', [
        { to: chain.market, data: encodeCall('getSlot(uint64,uint32)', [BigInt(stored.order_id), slot]) },
        'latest',
      ]);
      const [, , provider] = decode(['bytes32', 'uint64', 'address', 'uint8', 'uint256', 'uint64', 'uint64', 'uint64'], word);
      providers.push(String(provider).toLowerCase());
    }
    const hostAddresses = new Set(chain.hosts.map((h) => h.address.toLowerCase()));
    assert.equal(new Set(providers).size, 6, `six distinct providers: ${providers}`);
    assert.ok(providers.every((p) => hostAddresses.has(p)), 'all of them local hosts');
  } finally {
    await interrupt(first);
  }

  // The kept chain: the same wallets unlocked again, no offer posted twice.
  const second = startDevnet();
  const again = await second.info;
  try {
    assert.deepEqual(
      again.hosts.map((h) => h.address),
      chain.hosts.map((h) => h.address),
    );
    assert.ok(!readdirSync(nodesDir).some((n) => n.includes('.old-')), 'nothing moved aside on a kept chain');
    for (const h of again.hosts) {
      const posts = readFileSync(join(h.dir, 'node.log'), 'utf8').split('\n').filter((l) => l.includes('velnar_headless: đã đăng chào giá'));
      assert.equal(posts.length, 1, `${h.name} posted its offer once; the restart only moved its address`);
    }
  } finally {
    await interrupt(second);
  }
});

test('a host that cannot start fails the devnet with its name and leaves nothing running', async () => {
  const passwordFile = join(nodesDir, 'hosts', '1', 'password');
  const kept = readFileSync(passwordFile);
  writeFileSync(passwordFile, 'not-the-password\n');
  try {
    const run = startDevnet();
    const how = await run.exited;
    assert.equal(how.code, 1);
    assert.match(run.stderr(), /devnet: host 1 did not start: Wrong password\. \(its log: .*hosts\/1\/node\.log\)/);
    assert.deepEqual(processesOfWork().filter(running), []);
  } finally {
    writeFileSync(passwordFile, kept);
  }
});

test('SIGINT in the middle of the start stops every node begun', async () => {
  const run = startDevnet();
  const hostsDir = `${join(nodesDir, 'hosts')}/`;
  const begun = (p) => readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(hostsDir);
  await until('the first node begun', async () => processesOfWork().some(begun), 60_000);
  await interrupt(run);
});

test('a fresh chain moves the old folders aside', async () => {
  rmSync(state);
  const run = startDevnet([], { hosts: 1, renter: false });
  await run.info;
  try {
    const aside = readdirSync(nodesDir).filter((n) => n.startsWith('hosts.old-') || n.startsWith('renter.old-'));
    assert.equal(aside.length, 2, `both folders moved aside: ${aside}`);
    assert.match(run.stderr(), /the chain started fresh, so the old local nodes' folders no longer match it/);
  } finally {
    await interrupt(run);
  }
});

test('a taken port is named', async () => {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  try {
    const child = spawn(join(root, 'scripts/devnet'), ['--port', String(port), '--print-json', '--no-relay'], {
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const code = await new Promise((r) => child.once('exit', r));
    assert.equal(code, 1);
    assert.match(err, new RegExp(`port ${port} on 127\\.0\\.0\\.1 \\(the chain\\) is already taken by another program`));
  } finally {
    server.close();
  }
});
