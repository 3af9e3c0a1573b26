// Local development chain: anvil on 127.0.0.1 with the market and token deployed.
//
//   node devnet.mjs                       port 8547, writes deployments/devnet.json, runs until SIGINT/SIGTERM
//   node devnet.mjs --port 0 --print-json free port, prints one JSON line (addresses, funded keys) and runs
//                                         until SIGTERM/SIGINT or until its standard input closes
// Options: --port N, --chain-id N, --period-len S, --window-len S, --record PATH, --no-record, --check,
// --state PATH (anvil keeps its chain there across runs; the contracts are deployed
// again only when the kept chain does not hold them),
// (--check deploys, compares with the record on disk and exits: 0 when equal, 1 otherwise),
// --relay-bin PATH, --no-relay.
// The local relay service (velnar-relay, tools/relay) runs beside the chain and serves
// the relay list: on 127.0.0.1:8548 with the default port (building the program into
// build/ when it is missing), on a free port with --port 0 (then the JSON line's
// relays_url and relay_url name it). The program is --relay-bin, else $VELNAR_RELAY_BIN,
// else build/tools/relay/velnar-relay. With --print-json a missing program is not built:
// the chain runs without a relay, the JSON line has no relays_url, and a warning goes to
// stderr, so that tests which need only the chain never wait for a build.
// --hosts N starts N headless host nodes (velnar-headless, tools/headless) beside
// the chain and relay, each with a development account as its wallet and an offer
// at a spread of prices near the application's default; --renter adds a headless
// renter that places a small order every two periods (--renter-every S: every S
// seconds). Their folders are
// --nodes-dir/hosts/<i>/ and --nodes-dir/renter/ (default: the folder of --state,
// else .run/), kept with a kept chain and moved aside on a fresh one. The program
// is --headless-bin, else $VELNAR_HEADLESS_BIN, else build/tools/headless/velnar-headless
// (built there when missing, except with --print-json). The nodes stop before the chain.
import { readFileSync, writeFileSync, renameSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startAnvil, kDevChainId } from './lib/anvil.mjs';
import { deployAll, kDefaultPeriodLen, kDefaultWindowLen } from './lib/deploy.mjs';
import { Rpc } from './lib/rpc.mjs';
import { buildProgram, buildRelayBinary, findRelayBinary, kRepoRoot, startRelay } from './lib/relay.mjs';
import { LocalNodes, findHeadlessBinary, kHeadlessFolder, kHeadlessTarget, moveNodesAside, zodiText } from './lib/local_nodes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const kDefaultPort = 8547;
export const kRecordPath = resolve(here, '..', 'deployments', 'devnet.json');
// The local relay service's list; the relay tool serves it beside the chain.
export const kRelayPort = 8548;
export const kRelaysUrl = `http://127.0.0.1:${kRelayPort}/relays.json`;

function parseArgs(argv) {
  const opts = {
    port: kDefaultPort,
    chainId: kDevChainId,
    periodLen: kDefaultPeriodLen,
    windowLen: kDefaultWindowLen,
    printJson: false,
    record: undefined,
    noRecord: false,
    check: false,
    relayBin: undefined,
    noRelay: false,
    hosts: 0,
    renter: false,
    nodesDir: undefined,
    headlessBin: undefined,
  };
  const num = (name, v) => {
    if (!/^\d+$/.test(v ?? '')) throw new Error(`${name} needs a number`);
    return Number(v);
  };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--port') {
      opts.port = num(a, argv[++i]);
      opts.portGiven = true;
    }
    else if (a === '--chain-id') opts.chainId = num(a, argv[++i]);
    else if (a === '--period-len') opts.periodLen = num(a, argv[++i]);
    else if (a === '--window-len') opts.windowLen = num(a, argv[++i]);
    else if (a === '--print-json') opts.printJson = true;
    else if (a === '--record') opts.record = argv[++i];
    else if (a === '--no-record') opts.noRecord = true;
    else if (a === '--state') {
      opts.state = argv[++i];
      if (!opts.state) throw new Error('--state needs a path');
    }
    else if (a === '--check') opts.check = true;
    else if (a === '--relay-bin') {
      opts.relayBin = argv[++i];
      if (!opts.relayBin) throw new Error('--relay-bin needs a path');
    }
    else if (a === '--no-relay') opts.noRelay = true;
    else if (a === '--hosts') opts.hosts = num(a, argv[++i]);
    else if (a === '--renter') opts.renter = true;
    else if (a === '--renter-every') opts.renterEvery = num(a, argv[++i]);
    else if (a === '--nodes-dir') {
      opts.nodesDir = argv[++i];
      if (!opts.nodesDir) throw new Error('--nodes-dir needs a path');
    }
    else if (a === '--headless-bin') {
      opts.headlessBin = argv[++i];
      if (!opts.headlessBin) throw new Error('--headless-bin needs a path');
    }
    else if (a === '--help' || a === '-h') opts.help = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (opts.port > 65535) throw new Error('--port out of range');
  if (opts.periodLen === 0) throw new Error('--period-len must be positive');
  if ((opts.hosts > 0 || opts.renter) && opts.check) throw new Error('--check starts no local nodes');
  return opts;
}

/// The deployment record of a chain reached at rpcUrl.
export function deploymentRecord(d, { chainId, rpcUrl }) {
  return {
    chain_id: chainId,
    market: d.market,
    network: 'devnet',
    period_len: d.periodLen,
    relays_url: kRelaysUrl,
    rpc_url: rpcUrl,
    start_block: d.startBlock,
    verifier: d.verifier,
    verifier_kind: 'mock',
    zodi: d.token,
  };
}

function writeAtomically(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  const tmp = `${path}.tmp`;
  writeFileSync(tmp, text);
  renameSync(tmp, path);
}

/// The relay beside the chain: undefined (with a warning) when --print-json finds no
/// program; otherwise the program is built when missing, and a failure is fatal.
async function startLocalRelay(opts) {
  let bin = findRelayBinary(opts.relayBin);
  if (opts.relayBin && bin !== opts.relayBin) throw new Error(`no relay program at ${opts.relayBin}`);
  if (!bin) {
    if (opts.printJson) {
      process.stderr.write('devnet: velnar-relay is not built (set VELNAR_RELAY_BIN or build it); running without a relay\n');
      return undefined;
    }
    process.stderr.write('devnet: building velnar-relay into build/ ...\n');
    bin = buildRelayBinary();
  }
  const port = opts.printJson || opts.port !== kDefaultPort ? 0 : kRelayPort;
  try {
    return await startRelay({ bin, port });
  } catch (e) {
    if (opts.printJson) {
      process.stderr.write(`devnet: ${e.message}; running without a relay\n`);
      return undefined;
    }
    throw e;
  }
}

/// The headless node program: built into build/ when missing, except with --print-json.
function headlessBinary(opts) {
  const bin = findHeadlessBinary(opts.headlessBin);
  if (opts.headlessBin && bin !== opts.headlessBin) throw new Error(`no headless node program at ${opts.headlessBin}`);
  if (bin) return bin;
  if (opts.printJson) throw new Error('velnar-headless is not built (set VELNAR_HEADLESS_BIN or pass --headless-bin)');
  process.stderr.write('devnet: building velnar-headless into build/ ...\n');
  return buildProgram(kHeadlessTarget, kHeadlessFolder);
}

/// "6 local hosts up, offers from 3.90 to 4.90 ZODI per TB and 30 days (host 5
/// only through the relay); logs in DIR/hosts/<i>/node.log" and the renter's line.
function nodesText(up, renterEvery, nodesDir) {
  const lines = [];
  if (up.hosts.length > 0) {
    const prices = up.hosts.map((h) => BigInt(h.price));
    const relayed = up.hosts.filter((h) => h.relay_only);
    lines.push(
      `devnet: ${up.hosts.length} local host${up.hosts.length === 1 ? '' : 's'} up, offers from ` +
        `${zodiText(prices[0])} to ${zodiText(prices.at(-1))} ZODI per TB and 30 days` +
        (relayed.length ? ` (${relayed.map((h) => h.name).join(', ')} only through the relay)` : '') +
        `; logs in ${join(nodesDir, 'hosts')}/<i>/node.log\n`,
    );
  }
  if (up.renter) {
    const every = renterEvery >= 120 ? `${Math.round(renterEvery / 60)} min` : `${renterEvery} s`;
    lines.push(
      `devnet: local renter up: a small order on 6 slots every ${every}; log in ${join(nodesDir, 'renter', 'node.log')}\n`,
    );
  }
  return lines.join('');
}

/// Throws a clear line when another program holds 127.0.0.1:port.
async function ensurePortFree(port, what) {
  const server = createServer();
  const error = await new Promise((resolve) => {
    server.once('error', resolve);
    server.listen(port, '127.0.0.1', () => resolve(undefined));
  });
  await new Promise((resolve) => (error ? resolve() : server.close(resolve)));
  if (error?.code === 'EADDRINUSE') {
    throw new Error(`port ${port} on 127.0.0.1 (${what}) is already taken by another program; stop it or pick another port`);
  }
  if (error) throw error;
}

/// The deployment a kept chain still holds: its record beside the state file,
/// when the chain has code at all three addresses; undefined otherwise.
async function keptDeployment(rpc, statePath) {
  let d;
  try {
    d = JSON.parse(readFileSync(`${statePath}.deployment.json`, 'utf8'));
  } catch {
    return undefined;
  }
  for (const address of [d.token, d.verifier, d.market]) {
    const code = await rpc.call('eth_getCode', [address, 'latest']);
    if (!code || code === '0x') return undefined;
  }
  return d;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (opts.help) {
    const lines = readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n');
    const header = lines.slice(0, lines.findIndex((l) => !l.startsWith('//')));
    process.stdout.write(header.map((l) => l.replace(/^\/\/ ?/, '')).join('\n') + '\n');
    return 0;
  }
  // A check deploys on a free port and compares the record it would write for 8547.
  const recordPort = opts.check && !opts.portGiven ? kDefaultPort : opts.port;
  const statePath = opts.state ? resolve(opts.state) : undefined;
  const chainPort = opts.check && !opts.portGiven ? 0 : opts.port;
  if (chainPort !== 0) await ensurePortFree(chainPort, 'the chain');
  if (!opts.printJson && !opts.check && !opts.noRelay && opts.port === kDefaultPort) {
    await ensurePortFree(kRelayPort, 'the relay');
  }
  const chain = await startAnvil({
    port: opts.check && !opts.portGiven ? 0 : opts.port,
    chainId: opts.chainId,
    statePath,
  });
  let stopping = false;
  let relay;
  let nodes;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    await nodes?.stop();
    await Promise.all([chain.stop(), relay?.stop()]);
    process.exit(code);
  };
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => stop(0));
  chain.exited.then(() => {
    if (!stopping) {
      process.stderr.write('devnet: anvil exited unexpectedly\n');
      process.exit(1);
    }
  });

  try {
    const rpc = new Rpc(chain.url);
    const kept = statePath ? await keptDeployment(rpc, statePath) : undefined;
    const d = kept ?? (await deployAll(rpc, chain.accounts, { periodLen: opts.periodLen, windowLen: opts.windowLen }));
    if (statePath) {
      if (!kept) {
        const { artifacts, ...addresses } = d;
        writeAtomically(`${statePath}.deployment.json`, JSON.stringify(addresses) + '\n');
      }
      process.stdout.write(kept ? `devnet: kept chain from ${statePath}\n` : `devnet: fresh chain, state in ${statePath}\n`);
    }
    const rpcUrl = recordPort === kDefaultPort ? `http://127.0.0.1:${kDefaultPort}` : chain.url;
    const record = deploymentRecord(d, { chainId: opts.chainId, rpcUrl });
    const recordText = JSON.stringify(record, null, 2) + '\n';
    const recordPath = opts.record ? resolve(opts.record) : kRecordPath;

    if (!opts.check && !opts.noRelay) {
      relay = await startLocalRelay(opts);
      relay?.exited.then(() => {
        if (!stopping) process.stderr.write('devnet: the relay exited unexpectedly\n');
      });
    }

    let up;
    if (opts.hosts > 0 || opts.renter) {
      const nodesDir = resolve(opts.nodesDir ?? (statePath ? dirname(statePath) : join(kRepoRoot, '.run')));
      if (!kept) {
        const moved = moveNodesAside(nodesDir);
        if (moved) {
          (opts.printJson ? process.stderr : process.stdout).write(
            `devnet: the chain started fresh, so the old local nodes' folders no longer match it; they hold keys and were moved to ${moved.join(', ')}\n`,
          );
        }
      }
      nodes = new LocalNodes({
        bin: headlessBinary(opts),
        nodesDir,
        hosts: opts.hosts,
        renter: opts.renter,
        chain: { rpcUrl: chain.url, chainId: opts.chainId, market: d.market, zodi: d.token, startBlock: d.startBlock },
        accounts: chain.accounts,
        relaysUrl: relay?.relaysUrl,
        periodLen: d.periodLen,
        renterEvery: opts.renterEvery || undefined,
      });
      if (stopping) return 0;
      up = await nodes.start();
      if (!opts.printJson) process.stdout.write(nodesText(up, nodes.renterEvery, nodesDir));
      nodes.exitedEarly().then(({ name, dir, code, signal }) => {
        if (!stopping) process.stderr.write(`devnet: ${name} exited (${code ?? signal}); its log: ${join(dir, 'node.log')}\n`);
      });
    }

    if (opts.check) {
      let onDisk = '';
      try {
        onDisk = readFileSync(recordPath, 'utf8');
      } catch {
        // missing counts as different
      }
      const same = onDisk === recordText;
      process.stdout.write(same ? `devnet: ${recordPath} matches the deployment\n` : recordText);
      await stop(same ? 0 : 1);
      return 0;
    }
    const writeRecord = !opts.noRecord && (opts.record !== undefined || (!opts.printJson && opts.port === kDefaultPort));
    if (writeRecord) writeAtomically(recordPath, recordText);

    if (opts.printJson) {
      const handout = {
        ...record,
        relays_url: relay?.relaysUrl,
        relay_url: relay?.url,
        rpc_url: chain.url,
        port: chain.port,
        genesis: d.genesis,
        window_len: d.windowLen,
        pid: process.pid,
        anvil_pid: chain.pid,
        accounts: chain.accounts.map((a) => ({ address: a.address, private_key: a.privateKey })),
        ...(up ? { hosts: up.hosts, local_renter: up.renter ?? null } : {}),
      };
      process.stdout.write(JSON.stringify(handout) + '\n');
      // The caller holds our standard input: when it closes (the caller exited or
      // is done), the chain goes too.
      process.stdin.on('end', () => stop(0));
      process.stdin.on('close', () => stop(0));
      process.stdin.on('error', () => stop(0));
      process.stdin.resume();
    } else {
      process.stdout.write(
        `devnet: chain ${opts.chainId} at ${chain.url}\n` +
          (relay ? `devnet: relay ${relay.url}, relay list ${relay.relaysUrl}\n` : '') +
          `devnet: market ${d.market}, token ${d.token}, verifier ${d.verifier} (mock), start block ${d.startBlock}\n` +
          (writeRecord ? `devnet: wrote ${recordPath}\n` : '') +
          `devnet: development account ${chain.accounts[0].address}; Ctrl-C stops the chain\n`,
      );
    }
  } catch (e) {
    process.stderr.write(`devnet: ${e.message}\n`);
    await stop(1);
  }
  return undefined;
}

main().catch((e) => {
  process.stderr.write(`devnet: ${e.message}\n`);
  process.exit(1);
});
