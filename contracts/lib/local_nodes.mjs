// Headless nodes beside the local chain (tools/headless, the program
// velnar-headless): hosts with offers at a spread of prices near the
// application's default, one of them reachable only through the relay, and
// optionally a renter that places a small order every few periods. Each node
// has its folder (config.json, headless.json, its wallet's key and password
// files, node key, node.db, storage, node.log) under nodes-dir: hosts/<i>/ and
// renter/. The folders stay with a kept chain; on a fresh chain the old ones
// are moved aside. Like the relay the nodes die with this Node process
// (parent-death signal through setpriv on Linux).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { kDefaultBuildDir, setpriv } from './relay.mjs';

export const kHeadlessTarget = 'velnar-headless';
export const kHeadlessFolder = join('tools', 'headless');
// The application's starting offer price (4.40 ZODI per TB and 30 days, 6 decimals).
export const kDefaultPrice = 4_400_000n;
export const kPriceStep = 200_000n;
// Accounts 1..8 of the chain go to hosts, the next free one to the renter.
export const kMaxNodes = 9;
export const kHostCapacity = 2 ** 30;
export const kMaxDuration = 115_200;
const kStartMs = 120_000;
const kStopMs = 15_000;

/// The headless program to run, or undefined when none is built.
export function findHeadlessBinary(explicit) {
  const candidates = [explicit, process.env.VELNAR_HEADLESS_BIN, join(kDefaultBuildDir, kHeadlessFolder, kHeadlessTarget)];
  return candidates.find((p) => p && existsSync(p));
}

/// The offer prices of `count` hosts, cheapest first: steps of 0.20 ZODI
/// centred on the default (an even count leaves the default itself free).
export function hostPrices(count) {
  return Array.from({ length: count }, (_, i) => kDefaultPrice + BigInt(2 * i - (count - 1)) * (kPriceStep / 2n));
}

/// "4.40": a price of 6 decimals with two or more of them shown.
export function zodiText(units) {
  const whole = units / 1_000_000n;
  const frac = (units % 1_000_000n).toString().padStart(6, '0').replace(/0{1,4}$/, '');
  return `${whole}.${frac}`;
}

/// Moves the nodes' folders aside (a fresh chain does not know their wallets'
/// offers and orders); the message says where, or undefined when there were none.
export function moveNodesAside(nodesDir) {
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
  const moved = [];
  for (const name of ['hosts', 'renter']) {
    const dir = join(nodesDir, name);
    if (existsSync(dir) && readdirSync(dir).length > 0) {
      const aside = `${dir}.old-${stamp}`;
      renameSync(dir, aside);
      moved.push(aside);
    }
  }
  return moved.length ? moved : undefined;
}

function writePrivate(path, text) {
  writeFileSync(path, text, { mode: 0o600 });
}

/// Writes a node's folder: settings every time (they follow the chain), the
/// wallet's key and password files only when the node is new.
function prepareNode(dir, { chain, account, relaysUrl, offer, orders }) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  if (!existsSync(join(dir, 'wallet.key'))) writePrivate(join(dir, 'wallet.key'), `${account.privateKey}\n`);
  if (!existsSync(join(dir, 'password'))) writePrivate(join(dir, 'password'), `${randomBytes(16).toString('hex')}\n`);
  const config = {
    chain: {
      rpc_url: chain.rpcUrl,
      chain_id: chain.chainId,
      market: chain.market,
      zodi: chain.zodi,
      start_block: chain.startBlock,
      poll_ms: 1000,
    },
    roles: { renter: Boolean(orders), provider: false },
    provider: offer ? { storage_dir: join(dir, 'storage'), capacity_bytes: kHostCapacity } : null,
    network: { relays_url: relaysUrl ?? null, iroh_port: 0 },
    prover: { mode: 'mock' },
    control_port: 0,
  };
  writePrivate(join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const headless = { bind_ip: '127.0.0.1', key_file: 'wallet.key', password_file: 'password' };
  if (offer) headless.offer = offer;
  if (orders) headless.orders = orders;
  writePrivate(join(dir, 'headless.json'), JSON.stringify(headless, null, 2));
}

/// One node's process: resolves with its ready line, rejects with its error.
function runNode(bin, name, dir, started) {
  const log = openSync(join(dir, 'node.log'), 'a');
  const args = [dir];
  const [cmd, cmdArgs] = setpriv ? [setpriv, ['--pdeathsig', 'SIGTERM', '--', bin, ...args]] : [bin, args];
  // A process group of its own: Ctrl-C reaches this process, which stops the
  // nodes before the chain they use.
  const child = spawn(cmd, cmdArgs, { stdio: ['ignore', 'pipe', log], detached: true });
  closeSync(log);
  process.on('exit', () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const node = { name, dir, child, exited, pid: child.pid };
  started.push(node);
  node.ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} was not ready within ${kStartMs / 1000} s`)), kStartMs);
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => {
      clearTimeout(timer);
      let info;
      try {
        info = JSON.parse(l);
      } catch {
        info = { ready: false, error: l };
      }
      if (info.ready) resolve(info);
      else reject(new Error(`${name} did not start: ${info.error}`));
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`${name}: ${e.message}`));
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code ?? signal}) before it was ready`));
    });
  });
  node.ready.catch(() => {});
  return node;
}

async function stopNode(node) {
  const { child, exited } = node;
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), kStopMs);
  await exited;
  clearTimeout(timer);
}

/// The local nodes, stopped together. `start` resolves once every node is
/// ready with { hosts: [...], renter }, each { name, dir, pid, address, price,
/// endpoint, control_port, relay_only }; when one fails, every node started is stopped
/// first and the error names the failing node and its log. `stop` may be
/// called at any moment, also while `start` runs.
export class LocalNodes {
  constructor({ bin, nodesDir, hosts, renter, chain, accounts, relaysUrl, periodLen, renterEvery }) {
    if (!Number.isInteger(hosts) || hosts < 0 || hosts + (renter ? 1 : 0) > kMaxNodes) {
      throw new Error(`--hosts takes 0 to ${renter ? kMaxNodes - 1 : kMaxNodes}${renter ? ' with the renter' : ''}`);
    }
    Object.assign(this, { bin, nodesDir, hosts, renter, chain, accounts, relaysUrl, periodLen });
    this.renterEvery = renterEvery ?? 2 * periodLen;
    this.started = [];
    this.stopping = false;
  }

  plan() {
    const prices = hostPrices(this.hosts);
    const nodes = prices.map((price, i) => {
      // The last host offers only its relay address, when there is a relay.
      const direct = !(this.relaysUrl && i === this.hosts - 1);
      return {
        name: `host ${i}`,
        relayOnly: !direct,
        dir: join(this.nodesDir, 'hosts', String(i)),
        account: this.accounts[1 + i],
        relaysUrl: direct ? undefined : this.relaysUrl,
        offer: {
          price: price.toString(),
          capacity_bytes: kHostCapacity,
          max_duration: kMaxDuration,
          tolerance_bps: 0,
          auto_match: true,
          direct,
        },
      };
    });
    if (this.renter) {
      // A small order on six slots every two periods (unless told), at the dearest host's
      // price, so that an own offer near the default gets one of its slots.
      nodes.push({
        name: 'renter',
        dir: join(this.nodesDir, 'renter'),
        account: this.accounts[1 + this.hosts],
        relaysUrl: this.relaysUrl,
        orders: {
          every_seconds: this.renterEvery,
          first_after_seconds: 20,
          bytes: 64 * 1024,
          k: 2,
          price: (prices.at(-1) ?? kDefaultPrice).toString(),
          duration: 12,
        },
      });
    }
    return nodes;
  }

  async start() {
    const nodes = this.plan();
    for (const n of nodes) {
      if (this.stopping) break;
      prepareNode(n.dir, { ...n, chain: this.chain });
      runNode(this.bin, n.name, n.dir, this.started);
    }
    let infos;
    try {
      infos = await Promise.all(this.started.map((n) => n.ready));
      if (this.stopping) throw new Error('stopped while the local nodes started');
    } catch (e) {
      const failed = this.started.find((n) => e.message.startsWith(n.name));
      await this.stop();
      throw new Error(failed ? `${e.message} (its log: ${join(failed.dir, 'node.log')})` : e.message);
    }
    const out = this.started.map((n, i) => ({
      name: n.name,
      dir: n.dir,
      pid: n.pid,
      relay_only: Boolean(nodes[i].relayOnly),
      ...infos[i],
    }));
    return { hosts: out.filter((n) => n.name !== 'renter'), renter: out.find((n) => n.name === 'renter') };
  }

  /// Stops every node started so far (SIGTERM, SIGKILL after 15 s).
  async stop() {
    this.stopping = true;
    await Promise.all(this.started.map(stopNode));
  }

  /// Resolves with the first node that exits while it should run.
  exitedEarly() {
    return Promise.race(this.started.map((n) => n.exited.then((how) => ({ name: n.name, dir: n.dir, ...how }))));
  }
}
