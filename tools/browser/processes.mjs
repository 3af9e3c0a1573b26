// Helpers of the tests that run whole programs: Xvfb on a display of its own,
// and the processes below a process, read from /proc (Linux).
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';

/** A display number from 200 up that no lock file or socket names. */
function unusedDisplay() {
  for (let n = 200 + (process.pid % 500); ; ++n) {
    if (!existsSync(`/tmp/.X${n}-lock`) && !existsSync(`/tmp/.X11-unix/X${n}`)) return String(n);
  }
}

/** Xvfb on a display it picks itself: { display, stop() }. In a network
 * namespace of its own Xvfb cannot see the other servers' sockets and would
 * take the first display's files from under it: `ownNamespace` picks a number
 * that no file names instead. */
export async function startXvfb(size = '1600x1000x24', { ownNamespace = false } = {}) {
  const display = ownNamespace ? [`:${unusedDisplay()}`] : [];
  const child = spawn('Xvfb', [...display, '-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const stop = async () => {
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
  };
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += String(d);
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display: `:${number}`, stop };
}

/** Every process below `pid`, children before theirs. */
export function descendants(pid) {
  const out = [];
  const walk = (p) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const t of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${p}/task/${t}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const c of children.trim().split(/\s+/).filter(Boolean)) {
        out.push(Number(c));
        walk(Number(c));
      }
    }
  };
  walk(pid);
  return out;
}

/** Whether `pid` runs (a zombie does not). */
export function running(pid) {
  try {
    return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}
