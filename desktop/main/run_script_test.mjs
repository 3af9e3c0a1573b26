// scripts/run as a person runs it, in a network namespace of its own (its
// fixed ports 8547 and 8548 are then free) with its own Xvfb: the chain, the
// relay, two local hosts, the renter and the application come up, and Ctrl-C
// to the terminal's process group, once everything runs and once in the middle
// of the start, leaves no process behind.
//   scripts/netns-run node desktop/main/run_script_test.mjs --build-dir build
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { descendants, running, startXvfb } from '../../tools/browser/processes.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const at = process.argv.indexOf('--build-dir');
const buildDir = resolve(at >= 0 ? process.argv[at + 1] : join(root, 'build'));
const work = mkdtempSync(join(tmpdir(), 'velnar-run-script-'));
const runDir = join(work, 'run');
const home = join(work, 'home');
mkdirSync(home);

let xvfb;
let display;
after(async () => {
  await xvfb?.stop();
  rmSync(work, { recursive: true, force: true });
});

/** scripts/run in a process group of its own, as a terminal's foreground job. */
function startRun(display) {
  const child = spawn(join(root, 'scripts/run'), ['--hosts', '2', '--no-build'], {
    cwd: root,
    env: { ...process.env, DISPLAY: display, HOME: home, VELNAR_RUN_DIR: runDir, VELNAR_BUILD_DIR: buildDir },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return { child, exited, output: () => output };
}

async function until(what, fn, ms, run) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}\n${run.output()}`);
    await sleep(100);
  }
}

/** Ctrl-C: SIGINT to the whole group; the script ends and nothing it started survives. */
async function ctrlC(run) {
  const below = descendants(run.child.pid);
  process.kill(-run.child.pid, 'SIGINT');
  const how = await Promise.race([run.exited, sleep(90_000, undefined, { ref: false }).then(() => 'timeout')]);
  assert.notEqual(how, 'timeout', `scripts/run ends after Ctrl-C\n${run.output()}`);
  const end = Date.now() + 5_000;
  while (below.some(running) && Date.now() < end) await sleep(100);
  assert.deepEqual(below.filter(running), [], `nothing scripts/run started survives\n${run.output()}`);
  return below;
}

test('Ctrl-C stops the application, the local nodes, the relay and the chain', async () => {
  xvfb = await startXvfb('1280x800x24', { ownNamespace: true });
  display = xvfb.display;
  const run = startRun(display);
  await until('the application started with two local hosts', () => run.output().includes('run: starting Velnar Node'), 240_000, run);
  assert.match(run.output(), /devnet: 2 local hosts up, offers from 4\.30 to 4\.50 ZODI per TB and 30 days \(host 1 only through the relay\)/);
  assert.match(run.output(), /devnet: local renter up/);
  await until('the application serves its control port', () => existsSync(join(runDir, 'data', 'control.json')), 60_000, run);
  const below = await ctrlC(run);
  assert.ok(below.length >= 6, `the chain, relay, hosts, renter and application ran below it (${below.length})`);
  for (const i of ['0', '1']) assert.ok(existsSync(join(runDir, 'hosts', i, 'node.log')), `host ${i} logged`);
});

test('Ctrl-C while the local nodes start leaves nothing half-started', async () => {
  if (!display) {
    xvfb = await startXvfb('1280x800x24', { ownNamespace: true });
    display = xvfb.display;
  }
  const run = startRun(display);
  await until('the devnet begun', () => run.output().includes('run: starting the development chain'), 60_000, run);
  await until('a host begun', () => descendants(run.child.pid).some((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(join(runDir, 'hosts'));
    } catch {
      return false;
    }
  }), 60_000, run);
  await ctrlC(run);
});
