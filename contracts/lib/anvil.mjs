// Starts and stops anvil, the local EVM chain shipped in the npm package
// @foundry-rs/anvil. The chain binds to 127.0.0.1 only. Every started process is
// killed when this Node process exits, and on Linux also when it dies abruptly
// (the child is started with a parent-death signal through setpriv).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';

const require = createRequire(import.meta.url);
const platformPackages = {
  'linux-x64': '@foundry-rs/anvil-linux-amd64',
  'linux-arm64': '@foundry-rs/anvil-linux-arm64',
  'darwin-x64': '@foundry-rs/anvil-darwin-amd64',
  'darwin-arm64': '@foundry-rs/anvil-darwin-arm64',
  'win32-x64': '@foundry-rs/anvil-win32-amd64',
};

export const kDevChainId = 412346;
export const kLoopback = '127.0.0.1';

/// Path of the anvil executable inside the platform package.
export function anvilBinary() {
  const pkg = platformPackages[`${process.platform}-${process.arch}`];
  if (!pkg) throw new Error(`anvil has no package for ${process.platform}-${process.arch}`);
  let dir;
  try {
    dir = dirname(require.resolve(`${pkg}/package.json`));
  } catch {
    throw new Error(`${pkg} is not installed: run scripts/setup`);
  }
  const bin = join(dir, 'bin', process.platform === 'win32' ? 'anvil.exe' : 'anvil');
  if (!existsSync(bin)) throw new Error(`anvil binary missing at ${bin}`);
  return bin;
}

const running = new Set();
let exitHookInstalled = false;

function installExitHook() {
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const child of running) {
      try {
        child.kill('SIGKILL');
      } catch {
        // already gone
      }
    }
  });
}

const setpriv = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => process.platform === 'linux' && existsSync(p));

/// Starts anvil on 127.0.0.1:port (0 picks a free port) and resolves once it
/// listens, with { url, port, accounts: [{address, privateKey}], stop() }.
export async function startAnvil({ port = 0, chainId = kDevChainId, accounts = 10, timeoutMs = 30000, statePath } = {}) {
  const args = [
    ...(statePath ? ['--state', statePath] : []),
    '--host', kLoopback,
    '--port', String(port),
    '--chain-id', String(chainId),
    '--accounts', String(accounts),
    '--hardfork', 'cancun',
  ];
  const bin = anvilBinary();
  const [cmd, cmdArgs] = setpriv
    ? [setpriv, ['--pdeathsig', 'SIGKILL', '--', bin, ...args]]
    : [bin, args];
  installExitHook();
  const child = spawn(cmd, cmdArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => running.delete(child));

  let out = '';
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
  });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`anvil did not start in ${timeoutMs} ms: ${err}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Listening on 127\.0\.0\.1:(\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`anvil exited (${code ?? signal}) before listening: ${err.trim()}`));
    });
  });

  let boundPort;
  try {
    boundPort = await ready;
  } catch (e) {
    child.kill('SIGKILL');
    await exited;
    throw e;
  }
  // Keep draining output so that anvil never blocks on a full pipe.
  child.stdout.removeAllListeners('data');
  child.stdout.resume();
  child.stderr.resume();

  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    // A chain with a state file writes it on SIGTERM: give it time.
    const timer = setTimeout(() => child.kill('SIGKILL'), statePath ? 15000 : 3000);
    await exited;
    clearTimeout(timer);
  };

  return {
    url: `http://${kLoopback}:${boundPort}`,
    port: boundPort,
    pid: child.pid,
    chainId,
    accounts: parseAccounts(out),
    exited,
    stop,
  };
}

/// Reads the development accounts and keys that anvil prints at start.
function parseAccounts(text) {
  const section = (title) => {
    const at = text.indexOf(title);
    if (at < 0) return [];
    const rest = text.slice(at + title.length);
    const end = rest.search(/\n\s*\n[A-Z]/);
    return [...(end < 0 ? rest : rest.slice(0, end)).matchAll(/\((\d+)\)\s+"?(0x[0-9a-fA-F]+)/g)].map((m) => m[2]);
  };
  const addresses = section('Available Accounts');
  const keys = section('Private Keys');
  return addresses.map((address, i) => ({ address: address.toLowerCase(), privateKey: keys[i] }));
}
