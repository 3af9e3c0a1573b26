// What the browser suites share: the paths, the Vite build and preview on
// 127.0.0.1, and Debian's Chromium through tools/browser's playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { offlineEnv, offlineFlags } from '../../../../tools/browser/offline.mjs';

export const webDir = fileURLToPath(new URL('../..', import.meta.url));
export const repoDir = path.resolve(webDir, '../..');
const vite = path.join(webDir, 'node_modules/vite/bin/vite.js');

export function findChromium() {
  // The real binary, not Debian's wrapper script (which reads /etc/chromium.d).
  for (const p of [process.env.VELNAR_CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium']) {
    if (p && existsSync(p)) return p;
  }
  throw new Error('Chromium is missing: run scripts/setup');
}

export function loadPlaywright() {
  const dir = path.join(repoDir, 'tools/browser/node_modules/playwright-core');
  if (!existsSync(dir)) throw new Error('tools/browser/node_modules is missing: run scripts/setup');
  return createRequire(path.join(repoDir, 'tools/browser/package.json'))('playwright-core');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function run(args, env = {}) {
  const r = spawnSync(process.execPath, [vite, ...args], { cwd: webDir, env: { ...process.env, ...env }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`vite ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
}

export async function preview(args) {
  const port = await freePort();
  const child = spawn(process.execPath, [vite, 'preview', ...args, '--host', '127.0.0.1', '--port', String(port), '--strictPort'], {
    cwd: webDir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 300; i += 1) {
    try {
      const res = await fetch(`${url}/favicon.svg`);
      if (res.ok) return { url, child };
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill();
  throw new Error(`vite preview did not start:\n${log}`);
}

/** Headless Chromium with one context at 1200 × 720 in which only 127.0.0.1
 *  (and data: addresses) are fetched; any other address is refused and pushed
 *  onto `offsite`. */
export async function openBrowser(offsite) {
  const { chromium } = loadPlaywright();
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: offlineFlags(),
    env: offlineEnv(),
  });
  const context = await browser.newContext({ serviceWorkers: 'block', viewport: { width: 1200, height: 720 } });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (new URL(url).hostname === '127.0.0.1' || url.startsWith('data:')) return route.continue();
    offsite.push(url);
    return route.abort();
  });
  return { browser, context };
}
