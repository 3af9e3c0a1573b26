// What the web benchmarks share: a production build of desktop/web, a
// static server for it on 127.0.0.1 (every other path answered by the start
// page) and headless Chromium that fetches nothing off 127.0.0.1.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const web = path.join(repo, 'desktop/web');
const out = path.join(web, 'build');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.json': 'application/json' };

/** Builds the interface, serves it and opens a browser context of 1200 × 720.
 *  Returns the served address, the context and `close` for both. */
export async function openBench() {
  const built = spawnSync(process.execPath, [path.join(web, 'node_modules/vite/bin/vite.js'), 'build'], { cwd: web, encoding: 'utf8' });
  if (built.status !== 0) throw new Error(`vite build failed:\n${built.stdout}\n${built.stderr}`);

  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    let file = path.join(out, path.normalize(rel));
    if (!file.startsWith(out) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(out, 'index.html');
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;

  const { chromium } = createRequire(path.join(repo, 'tools/browser/package.json'))('playwright-core');
  const executablePath = [process.env.VELNAR_CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => p && existsSync(p));
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--no-proxy-server', '--disable-background-networking', '--disable-component-update', '--disable-extensions', '--disable-gpu'],
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 720 }, serviceWorkers: 'block' });
  await context.route('**/*', (route) => (new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort()));
  const close = async () => {
    await browser.close();
    server.close();
  };
  return { url, context, close };
}

/** The middle value (the upper one of an even count). */
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** `--runs N` from the command line, else the default. */
export function runsArg(fallback) {
  const i = process.argv.indexOf('--runs');
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
