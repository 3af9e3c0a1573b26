// What the tests of the whole desktop application share: the development chain
// (scripts/devnet), a private Xvfb, the real executable started by
// WebKitWebDriver in a fresh data folder, the node's control port, and the
// window's closing with its exit status. Everything started is stopped, in
// reverse order, by cleanUp().
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { startXvfb as startOwnXvfb } from '../../tools/browser/processes.mjs';
import { Driver, kDriverPath } from '../../tools/browser/webdriver.mjs';

export { kDriverPath };

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  if (at >= 0 && process.argv[at + 1]) return process.argv[at + 1];
  if (fallback !== undefined) return fallback;
  throw new Error(`${name} is required`);
}

export function check(ok, what) {
  if (!ok) throw new Error(`check failed: ${what}`);
}

// Everything started here, stopped in reverse order at the end.
const cleanups = [];
export const later = (fn) => cleanups.unshift(fn);
export async function cleanUp(log) {
  for (const fn of cleanups.splice(0)) {
    try {
      await fn();
    } catch (e) {
      log(`clean-up: ${e.message}`);
    }
  }
}

/** Runs `main` with the test's log prefix; exits 0 when it passed. */
export async function runTest(name, main) {
  const log = (text) => process.stdout.write(`${name}: ${text}\n`);
  let failed = false;
  try {
    await main(log);
  } catch (e) {
    failed = true;
    process.stderr.write(`${name}: FAILED: ${e.stack ?? e}\n`);
  }
  await cleanUp(log);
  process.exit(failed ? 1 : 0);
}

/** Xvfb on a display of its own; the display name. The MetaMask test runs in
 *  a network namespace of its own, where Xvfb cannot see the other servers'
 *  sockets: the number is one that no file names. */
export async function startXvfb() {
  const xvfb = await startOwnXvfb('1600x1000x24', { ownNamespace: true });
  later(xvfb.stop);
  return xvfb.display;
}

/** anvil + relay through scripts/devnet; its JSON line. The chain goes when our end of its stdin closes. */
export async function startDevnet(relayBin) {
  const child = spawn(join(root, 'scripts/devnet'), ['--port', '0', '--print-json'], {
    env: { ...process.env, VELNAR_RELAY_BIN: relayBin },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  later(async () => {
    child.stdin.end();
    const done = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    const quit = await Promise.race([done.then(() => true), sleep(10_000).then(() => false)]);
    if (!quit) child.kill('SIGKILL');
  });
  const lines = createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`scripts/devnet exited with ${code}`)));
  });
  const chain = JSON.parse(line);
  check(chain.relays_url, 'the devnet runs a relay');
  return chain;
}

/** A shell script the driver launches: runs the binary, keeps its pid and exit status. */
export function writeLauncher(dir, bin) {
  const path = join(dir, 'launch.sh');
  writeFileSync(
    path,
    `#!/bin/sh
# Started by WebKitWebDriver: the application with its output kept, its status written when it ends.
"${bin}" "$@" >>"${join(dir, 'app.log')}" 2>&1 &
pid=$!
echo "$pid" > "${join(dir, 'app.pid')}"
trap 'echo TERM >> "${join(dir, 'app.signals')}"; kill -TERM "$pid"' TERM INT
while :; do
  wait "$pid"
  status=$?
  kill -0 "$pid" 2>/dev/null || break
done
echo "$status" > "${join(dir, 'app.status')}"
exit "$status"
`,
  );
  chmodSync(path, 0o755);
  return path;
}

/** POSTs a command to the node's local control port. */
export async function control(dataDir, command, body) {
  const c = JSON.parse(readFileSync(join(dataDir, 'control.json'), 'utf8'));
  const response = await fetch(`http://127.0.0.1:${c.port}/api/${command}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${c.token}`, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : '',
    signal: AbortSignal.timeout(10_000),
  });
  return response.json();
}

/**
 * The application on the development chain in a fresh data folder, its window
 * on its own Xvfb, driven by WebKitWebDriver: { chain, work, dataDir, session,
 * click, type, screenshot }. `env` is added to the application's environment.
 */
export async function startApp({ name, bin, relayBin, out, driverPath = kDriverPath, env = {}, log }) {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), `velnar-${name}-`));
  later(() => rmSync(work, { recursive: true, force: true }));
  const dataDir = join(work, 'data');
  const home = join(work, 'home');
  mkdirSync(dataDir, { mode: 0o700 });
  mkdirSync(home);

  const display = await startXvfb();
  const chain = await startDevnet(relayBin);
  log(`chain ${chain.rpc_url}, relay list ${chain.relays_url}, display ${display}`);
  writeFileSync(
    join(dataDir, 'config.json'),
    JSON.stringify(
      {
        chain: { rpc_url: chain.rpc_url, chain_id: chain.chain_id, market: chain.market, zodi: chain.zodi, poll_ms: 500 },
        roles: { renter: true, provider: false },
        network: { relays_url: chain.relays_url },
        control_port: 0,
      },
      null,
      2,
    ),
  );

  const driver = await Driver.start({
    path: driverPath,
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, '.local/share'),
      VELNAR_DATA_DIR: dataDir,
      VELNAR_TEST_AUTOMATION: '1',
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
      http_proxy: '',
      https_proxy: '',
      no_proxy: '*',
      ...(typeof env === 'function' ? env(work) : env),
    },
    log: (text) => writeFileSync(join(out, 'driver.log'), text, { flag: 'a' }),
  });
  later(() => driver.stop());
  later(() => {
    // A process the session left behind never outlives the test.
    const pidFile = join(work, 'app.pid');
    if (existsSync(pidFile) && !existsSync(join(work, 'app.status'))) {
      try {
        process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL');
      } catch {
        // gone already
      }
    }
  });
  later(() => {
    const appLog = join(work, 'app.log');
    if (existsSync(appLog)) writeFileSync(join(out, 'app.log'), readFileSync(appLog));
  });

  const session = await driver.newSession({
    'webkitgtk:browserOptions': { binary: writeLauncher(work, bin), args: [] },
  });
  let shot = 0;
  const screenshot = async (what) => {
    // The window shows a change a frame or two after the page made it.
    await session.executeAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
    const file = join(out, `${String(++shot).padStart(2, '0')}-${what}.png`);
    writeFileSync(file, await session.screenshot());
    log(`screenshot ${file}`);
  };
  // Retried while the element is missing, hidden or covered (a closing dialog, a toast).
  const click = (css) =>
    session.waitFor(`a click on ${css}`, async () => {
      const element = await session.waitForElement(css);
      await element.click();
      return true;
    });
  const type = async (css, text) => {
    const field = await session.waitForElement(css);
    await field.clear();
    await field.type(text);
  };
  return { chain, work, dataDir, session, click, type, screenshot };
}

/** Closing the window ends the process with 0 on its own; the control file goes with it. */
export async function closeApp({ session, work, dataDir }) {
  check(existsSync(join(dataDir, 'control.json')), 'control.json while running');
  await session.closeWindow().catch(() => {});
  const statusFile = join(work, 'app.status');
  const end = Date.now() + 30_000;
  while (!existsSync(statusFile) && Date.now() < end) await sleep(100);
  check(existsSync(statusFile), 'the process ends after the window closed');
  const exitStatus = readFileSync(statusFile, 'utf8').trim();
  check(exitStatus === '0', `the process exits with 0 (${exitStatus})`);
  check(!existsSync(join(work, 'app.signals')), 'the process ended on its own, not on a signal');
  check(!existsSync(join(dataDir, 'control.json')), 'control.json is removed');
  await session.delete().catch(() => {});
}
