// Starts and stops the local relay service (tools/relay, the program velnar-relay)
// beside the chain. The program is found through an explicit path, the
// VELNAR_RELAY_BIN variable or the default build folder; it can be built there
// with CMake and Ninja. Like anvil it dies with this Node process (parent-death
// signal through setpriv on Linux, and its standard input closing).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
export const kRepoRoot = resolve(here, '..', '..');
export const kDefaultBuildDir = join(kRepoRoot, 'build');
export const kRelayTarget = 'velnar-relay';

/// The relay program to run, or undefined when none is built.
export function findRelayBinary(explicit) {
  const candidates = [explicit, process.env.VELNAR_RELAY_BIN, join(kDefaultBuildDir, 'tools', 'relay', kRelayTarget)];
  return candidates.find((p) => p && existsSync(p));
}

/// Builds the program `target` (made in build/<folder>) into build/, configuring
/// the tree first when needed, and returns its path; throws with the build's
/// output when that fails.
export function buildProgram(target, folder) {
  const run = (args) => {
    const r = spawnSync('cmake', args, { cwd: kRepoRoot, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
    if (r.error || r.status !== 0) {
      throw new Error(`cmake ${args.join(' ')} failed: ${r.error?.message ?? r.stderr.slice(-2000)}`);
    }
  };
  if (!existsSync(join(kDefaultBuildDir, 'CMakeCache.txt'))) {
    run(['-S', '.', '-B', kDefaultBuildDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo']);
  }
  run(['--build', kDefaultBuildDir, '--target', target]);
  const bin = join(kDefaultBuildDir, folder, target);
  if (!existsSync(bin)) throw new Error(`the build made no ${bin}`);
  return bin;
}

/// Builds the relay program into build/ and returns its path.
export function buildRelayBinary() {
  return buildProgram(kRelayTarget, join('tools', 'relay'));
}

export const setpriv = ['/usr/bin/setpriv', '/bin/setpriv'].find((p) => process.platform === 'linux' && existsSync(p));

/// Starts the relay on 127.0.0.1:port (0 picks a free port) and resolves once it
/// listens, with { url, relaysUrl, port, pid, exited, stop() }.
export async function startRelay({ bin, port = 0, timeoutMs = 15000 } = {}) {
  const args = ['--port', String(port), '--print-json', '--exit-on-stdin-eof'];
  const [cmd, cmdArgs] = setpriv ? [setpriv, ['--pdeathsig', 'SIGKILL', '--', bin, ...args]] : [bin, args];
  const child = spawn(cmd, cmdArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  process.on('exit', () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    if (err.length > 8192) err = err.slice(-8192);
  });
  const line = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the relay did not start in ${timeoutMs} ms: ${err}`)), timeoutMs);
    createInterface({ input: child.stdout }).once('line', (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the relay exited (${code ?? signal}) before listening: ${err.trim()}`));
    });
  });
  let info;
  try {
    info = JSON.parse(await line);
  } catch (e) {
    child.kill('SIGKILL');
    await exited;
    throw e;
  }
  child.stdout.resume();
  child.stderr.resume();
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
  };
  return { url: info.url, relaysUrl: info.relays_url, port: info.port, pid: child.pid, exited, stop };
}
