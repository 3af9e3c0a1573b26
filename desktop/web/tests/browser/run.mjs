// Browser check of the built interface: builds the application and the
// component gallery, serves both with `vite preview` on 127.0.0.1, and drives
// Debian's Chromium (headless, through tools/browser's playwright-core) with a
// scripted stand-in of the shell's injected bridge object. Nothing is fetched
// from anywhere but 127.0.0.1. Screenshots go to test-results/ (or
// $VELNAR_SCREENSHOTS).
//   node tests/browser/run.mjs
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { standIn } from './bridge.mjs';
import { frameSuites } from './frame.mjs';
import { hostSuites } from './host.mjs';
import { openBrowser, preview, run, webDir } from './harness.mjs';

const buildDir = path.join(webDir, 'build');
const galleryDir = path.join(webDir, 'tests/browser/gallery');
const shotsDir = process.env.VELNAR_SCREENSHOTS || path.join(webDir, 'test-results');

let browser;
let context;
let app;
let gallery;
const offsite = [];
const pageErrors = [];

async function newPage(withShell = true) {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  if (withShell) await page.addInitScript(standIn);
  return page;
}

async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(statSync(file).size > 1000, `${name}.png is empty`);
}

before(async () => {
  run(['build']);
  run(['build', '--config', path.join(galleryDir, 'vite.config.js')], { VELNAR_GALLERY_OUT: path.join(galleryDir, 'dist') });
  app = await preview([]);
  gallery = await preview(['--config', path.join(galleryDir, 'vite.config.js'), '--outDir', path.join(galleryDir, 'dist')]);
  ({ browser, context } = await openBrowser(offsite));
});

after(async () => {
  await browser?.close();
  app?.child.kill();
  gallery?.child.kill();
});

describe('the built files', () => {
  const files = () => {
    const out = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else out.push(path.relative(buildDir, p));
      }
    };
    walk(buildDir);
    return out.sort();
  };

  it('start the application with one inline script and no other', () => {
    const html = readFileSync(path.join(buildDir, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>/g)];
    assert.equal(scripts.length, 1);
    assert.doesNotMatch(scripts[0][1], /src=/);
    assert.match(html, /<html lang="en">/);
    assert.match(html, /<link rel="icon" type="image\/svg\+xml" href="\/favicon.svg" \/>/);
    assert.match(html, /<title>Velnar Node<\/title>/);
    assert.match(html, /data-sveltekit-preload-data="hover"/);
    assert.match(html, /<div style="display: contents">\s*<script>/);
    assert.match(html, /base: ""/);
    for (const m of html.matchAll(/(?:href|import\()\s*=?\s*"([^"]+)"/g)) {
      assert.ok(m[1].startsWith('/'), `not from the own origin: ${m[1]}`);
    }
  });

  it('name every immutable file by an eight-character content hash', () => {
    const immutable = files().filter((f) => f.startsWith('_app/immutable/'));
    assert.ok(immutable.length > 20);
    for (const f of immutable) assert.match(path.basename(f), /(^|\.)[A-Za-z0-9_-]{8}\.(js|css|woff2)$/, f);
    const nodes = immutable.filter((f) => f.startsWith('_app/immutable/nodes/')).map((f) => path.basename(f).split('.')[0]);
    assert.deepEqual(nodes.sort(), ['0', '1', '2', '3', '4', '5']);
    const entries = immutable.filter((f) => f.startsWith('_app/immutable/entry/')).map((f) => path.basename(f).split('.')[0]);
    assert.deepEqual(entries.sort(), ['app', 'start']);
    const fonts = immutable.filter((f) => f.endsWith('.woff2')).map((f) => path.basename(f).replace(/-wght-normal\..*/, ''));
    assert.deepEqual(fonts.sort(), [
      'bricolage-grotesque-latin',
      'bricolage-grotesque-latin-ext',
      'bricolage-grotesque-vietnamese',
      'geist-cyrillic',
      'geist-cyrillic-ext',
      'geist-latin',
      'geist-latin-ext',
      'geist-vietnamese',
    ]);
  });

  it('stamp the build in version.json and carry the icon', () => {
    const stamp = JSON.parse(readFileSync(path.join(buildDir, '_app/version.json'), 'utf8'));
    assert.deepEqual(Object.keys(stamp), ['version']);
    assert.match(stamp.version, /^\d+$/);
    const icon = readFileSync(path.join(buildDir, 'favicon.svg'), 'utf8');
    assert.match(icon, /viewBox="0 0 1024 1024"/);
    assert.match(icon, /rx="232"/);
  });

  it('turn glass opaque without backdrop blur', () => {
    const css = files()
      .filter((f) => f.endsWith('.css'))
      .map((f) => readFileSync(path.join(buildDir, f), 'utf8'))
      .join('\n');
    assert.match(
      css,
      /@supports not \(\(backdrop-filter:\s*blur\(1px\)\) or \(-webkit-backdrop-filter:\s*blur\(1px\)\)\)\s*\{\s*:root\s*\{\s*--glass:\s*#f6fbfe;\s*--glass-strong:\s*#fbfdff;\s*--glass-dark:\s*#1b55a6;\s*--glass-blur:\s*none/,
    );
  });
});

describe('the application in Chromium', () => {
  it('computes the tokens and base rules, with the fonts from its own origin', async () => {
    const page = await newPage();
    const fonts = [];
    page.on('request', (r) => r.url().endsWith('.woff2') && fonts.push(r.url()));
    await page.goto(`${app.url}/rent`);
    await page.waitForFunction(() => document.fonts.status === 'loaded');
    const look = await page.evaluate(async () => {
      await document.fonts.ready;
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      const names = ['--c-brand', '--c-ink', '--r-l', '--sidebar-w', '--fs-m', '--lift', '--c-danger'];
      // Colours and numbers through a probe, so that the minifier's spelling does not matter.
      const probe = document.createElement('div');
      probe.style.cssText = 'background-color: var(--glass); opacity: var(--press); color: var(--c-ok)';
      document.body.append(probe);
      const p = getComputedStyle(probe);
      const probed = { glass: p.backgroundColor, press: p.opacity, ok: p.color };
      probe.remove();
      return {
        tokens: Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()])),
        probed,
        font: body.fontFamily,
        size: body.fontSize,
        lineHeight: body.lineHeight,
        margin: body.margin,
        numeric: body.fontVariantNumeric,
        // The page is empty, so the fonts load on demand, each by its character range.
        geist: (await document.fonts.load('13px "Geist Variable"', 'Velnar')).map((f) => f.unicodeRange),
        display: (await document.fonts.load('650 15px "Bricolage Grotesque Variable"', 'Tiền')).map((f) => f.unicodeRange),
        title: document.title,
      };
    });
    assert.deepEqual(look.tokens, {
      '--c-brand': '#0881fe',
      '--c-ink': '#0b1e3b',
      '--r-l': '20px',
      '--sidebar-w': '188px',
      '--fs-m': '13px',
      '--lift': '-1px',
      '--c-danger': '#c0263a',
    });
    assert.deepEqual(look.probed, { glass: 'rgba(255, 255, 255, 0.58)', press: '0.98', ok: 'rgb(7, 114, 83)' });
    assert.match(look.font, /^"Geist Variable"/);
    assert.equal(look.size, '13px');
    assert.equal(look.lineHeight, '18.85px');
    assert.equal(look.margin, '0px');
    assert.equal(look.numeric, 'tabular-nums');
    assert.equal(look.title, 'Rent storage | Velnar Node');
    assert.equal(look.geist.length, 1);
    assert.ok(look.display.length >= 2, 'Latin and Vietnamese faces of the display font');
    assert.ok(fonts.length >= 3, fonts.join());
    for (const f of fonts) assert.ok(f.startsWith(`${app.url}/_app/immutable/assets/`), f);
    await shot(page, 'app-rent');
    await page.close();
  });

  it('shows "Not Found" for a path outside the routes', async () => {
    const page = await newPage();
    await page.goto(`${app.url}/nowhere`);
    await page.waitForSelector('h1');
    assert.equal(await page.textContent('h1'), '404');
    assert.equal(await page.textContent('p'), 'Not Found');
    await shot(page, 'app-not-found');
    await page.close();
  });

  it('never turns markup in the address into page content', async () => {
    const page = await newPage();
    await page.goto(`${app.url}/%3Cimg%20src%3Dx%20onerror%3D%22window.__pwned%3D1%22%3E`);
    await page.waitForSelector('h1');
    assert.equal(await page.textContent('h1'), '404');
    assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  it('shows "Internal Error" when a route fails to load, and reloads instead when a new build is out', async () => {
    const page = await newPage();
    const consoleErrors = [];
    page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
    await page.goto(`${app.url}/`);
    // The router runs once the start page has sent the node on to its page.
    await page.getByTestId('rent-page').waitFor();
    // The host page's module cannot be fetched.
    await page.route('**/_app/immutable/nodes/3.*', (route) => route.abort());
    const go = () =>
      page.evaluate(() => {
        const a = document.createElement('a');
        a.href = '/host';
        a.textContent = 'host';
        document.body.append(a);
        a.click();
      });
    let loads = 0;
    page.on('load', () => (loads += 1));
    await go();
    await page.waitForSelector('h1:has-text("500")');
    assert.equal(await page.textContent('p'), 'Internal Error');
    assert.equal(loads, 0, 'same build: the error is shown in place');
    assert.ok(consoleErrors.length >= 1, 'the error hook writes the failure to the console');

    await page.goto(`${app.url}/`);
    await page.getByTestId('rent-page').waitFor();
    loads = 0;
    // One answer from the "new build"; the reloaded page then carries that build.
    await page.route(
      '**/_app/version.json',
      (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ version: '1' }) }),
      { times: 1 },
    );
    await go();
    await page.waitForURL(`${app.url}/host`);
    await page.waitForSelector('h1:has-text("500")');
    assert.equal(loads, 1, 'a new build: the whole page is loaded again');
    await page.close();
  });

  it('has the fallback error page put the message in its title and heading', () => {
    const template = readFileSync(path.join(webDir, 'pages/error.html'), 'utf8');
    assert.match(template, /<title>%sveltekit.error.message%<\/title>/);
    assert.match(template, /<h1>%sveltekit.error.message%<\/h1>/);
    assert.match(template, /prefers-color-scheme: dark/);
  });
});

describe('the component kit in Chromium', () => {
  let page;

  before(async () => {
    page = await newPage();
    await page.goto(gallery.url);
    await page.waitForSelector('[data-loaded="loaded"]');
  });

  it('reaches the stand-in bridge with {} and {req} and fans events out', async () => {
    assert.equal(await page.getAttribute('[data-testid=gallery]', 'data-mock'), 'false');
    await page.waitForFunction(() => document.querySelector('[data-testid=kpi-node]')?.textContent?.includes('Online'));
    const node = await page.textContent('[data-testid=kpi-node]');
    assert.match(node, /7 peers · next check \d\d:\d\d UTC/);
    assert.match(await page.textContent('[data-testid=kpi-market]'), /2\.50 ZODI/);
    const calls = await page.evaluate(() => window.__velnarCalls);
    assert.deepEqual(calls.filter((c) => c.cmd !== 'get_kpis'), [
      { cmd: 'get_status', args: {} },
      { cmd: 'get_network_params', args: {} },
    ]);
    const before = calls.filter((c) => c.cmd === 'get_kpis').length;
    await page.evaluate(() => {
      for (let i = 0; i < 3; i += 1) window.__velnar_emit('node://order-progress', { order_id: String(i) });
    });
    await page.waitForFunction((n) => window.__velnarCalls.filter((c) => c.cmd === 'get_kpis').length > n, before);
    await page.waitForTimeout(600);
    const kpiCalls = await page.evaluate(() => window.__velnarCalls.filter((c) => c.cmd === 'get_kpis'));
    assert.equal(kpiCalls.length, before + 1);
    assert.deepEqual(kpiCalls.at(-1).args, {});

    await page.click('text=Open link');
    await page.waitForSelector('[role=alert]:has-text("Only https links can be opened.")');
    const open = await page.evaluate(() => window.__velnarCalls.find((c) => c.cmd === 'open_url'));
    assert.deepEqual(open.args, { req: { url: 'http://insecure.example' } });
  });

  it('keeps a failing confirmation open and closes it by Escape', async () => {
    await page.click('button:has-text("Remove")');
    const dialog = page.getByRole('dialog', { name: 'Remove the file' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await page.waitForSelector('[role=alert]:has-text("The chain refused.")');
    assert.ok(await dialog.isVisible());
    assert.ok(await dialog.getByRole('button', { name: 'Remove' }).isEnabled());
    assert.ok(await dialog.getByRole('button', { name: 'Cancel' }).isEnabled());
    await shot(page, 'kit-confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('draws the kit on glass, opaque for reduced transparency', async () => {
    await shot(page, 'kit');
    const glass = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('[data-testid=panel]'));
        return { filter: s.backdropFilter, background: s.backgroundColor };
      });
    assert.deepEqual(await glass(), { filter: 'blur(28px) saturate(1.7)', background: 'rgba(255, 255, 255, 0.82)' });
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-reduced-transparency', value: 'reduce' }] });
    assert.deepEqual(await glass(), { filter: 'none', background: 'rgb(251, 253, 255)' });
    await shot(page, 'kit-reduced-transparency');
    await cdp.send('Emulation.setEmulatedMedia', { features: [] });
    await cdp.detach();
  });

  it('lifts and presses buttons only without reduced motion', async () => {
    const button = page.getByRole('button', { name: 'Upload' });
    // Waits for the hover transition to settle on the expected transform.
    const settlesAt = async (expected) => {
      await page.mouse.move(0, 0);
      await button.hover();
      await button.evaluate(
        (b, want) =>
          new Promise((resolve, reject) => {
            const until = Date.now() + 10_000;
            const look = () => {
              if (getComputedStyle(b).transform === want) resolve();
              else if (Date.now() > until) reject(new Error(`transform ${getComputedStyle(b).transform}, not ${want}`));
              else requestAnimationFrame(look);
            };
            look();
          }),
        expected,
      );
    };
    await settlesAt('matrix(1, 0, 0, 1, 0, -1)');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await settlesAt('matrix(1, 0, 0, 1, 0, 0)');
    const timing = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.spinner'));
      return [s.animationDuration, s.animationIterationCount];
    });
    assert.deepEqual(timing, ['1e-05s', '1']);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('fetched nothing off 127.0.0.1 and threw nothing', () => {
    assert.deepEqual(offsite, []);
    assert.deepEqual(pageErrors, []);
  });
});

frameSuites({ url: () => app.url, newPage, shot });
hostSuites({ url: () => app.url, newPage, shot });
describe('the rent page in Chromium', () => {
  let rentWorld;

  before(async () => {
    ({ rentWorld } = await import('./rent_world.mjs'));
  });

  async function rentPage(opts = {}) {
    const page = await newPage();
    await page.addInitScript(rentWorld, opts);
    await page.goto(`${app.url}/rent`);
    await page.waitForSelector('[data-testid=file-list] tbody tr:nth-child(6)');
    return page;
  }

  const calls = (page, cmd) => page.evaluate((c) => window.__velnarCalls.filter((x) => x.cmd === c), cmd);

  it('lists pending uploads and files, warns of open challenges and names the page', async () => {
    const page = await rentPage();
    assert.equal(await page.title(), 'Rent storage | Velnar Node');
    const rows = await page.locator('[data-testid=file-list] tbody tr').allTextContents();
    assert.match(rows[0], /tax-return-2026\.pdf.*Preparing\s*42%/);
    assert.match(rows[1], /Failed.*Not enough ZODI/);
    assert.match(rows[2], /holiday-photos\.tar.*1\.23.*6\/6.*Stored/);
    assert.match(rows[4], /9\.00\+0\.62.*2\/3.*At risk/);
    assert.match(await page.textContent('[data-testid=retrieval-warning]'), /2 providers are answering retrieval challenges/);
    assert.ok(await page.getByRole('button', { name: 'Copy public link: holiday-photos.tar' }).isVisible());
    assert.ok(await page.getByRole('button', { name: 'Cancel unmatched part: thesis-final.pdf' }).isVisible());
    assert.equal(await page.getByRole('button', { name: 'Download: thesis-final.pdf' }).count(), 0);
    await page.getByRole('button', { name: 'Order book' }).click();
    await page.waitForSelector('[data-testid=ladder]');
    await shot(page, 'rent-page');
    await page.close();
  });

  it('searches 150 ms after the last key, with no query key once cleared', async () => {
    const page = await rentPage();
    const before = (await calls(page, 'list_files')).length;
    await page.locator('[data-testid=file-search]').pressSequentially('tax', { delay: 20 });
    await page.waitForTimeout(400);
    const after = (await calls(page, 'list_files')).slice(before);
    assert.deepEqual(after.map((c) => c.args), [{ req: { query: 'tax' } }]);
    assert.equal(await page.locator('[data-testid=file-list] tbody tr').count(), 1);
    await page.locator('[data-testid=file-search]').fill('zzz');
    await page.waitForSelector('text=No file name contains “zzz”.');
    await page.locator('[data-testid=file-search]').fill('');
    await page.waitForTimeout(400);
    assert.deepEqual((await calls(page, 'list_files')).at(-1).args, { req: {} });
    await page.close();
  });

  it('plans a file upload, places it at a fresh quote, and plans a folder with estimates', async () => {
    const page = await rentPage();
    await page.getByRole('button', { name: 'Upload file' }).click();
    const dialog = page.getByRole('dialog', { name: 'New storage order' });
    await dialog.locator('[data-testid=quote-price]').waitFor();
    assert.equal((await calls(page, 'pick_upload_source'))[0].args.req.kind, 'file');
    await dialog.getByLabel('Providers', { exact: true }).selectOption('9');
    await page.waitForFunction(() => document.querySelector('[data-testid=shard-size]')?.textContent === '3.33 MB each');
    assert.equal(await dialog.locator('[data-testid=shard-total]').textContent(), '30.0 MB (3× your file)');
    assert.match(await dialog.textContent(), /Any 3 of 9 rebuild your file/);
    assert.equal(await dialog.locator('[data-testid=check-line]').textContent(), '30, every 3 days');
    await shot(page, 'rent-upload-file');
    await dialog.getByRole('button', { name: 'Place order' }).click();
    await dialog.waitFor({ state: 'detached' });
    const start = (await calls(page, 'start_upload'))[0].args.req;
    assert.deepEqual(start, { path: '/home/me/tax-return-2026.pdf', k: 3, price: '2575000', duration: 25920 });

    await page.getByRole('button', { name: 'Upload folder' }).click();
    await dialog.locator('[data-testid=quote-price]').waitFor();
    assert.equal((await calls(page, 'pick_upload_source')).at(-1).args.req.kind, 'folder');
    assert.match(await dialog.locator('[data-testid=shard-size]').textContent(), /^≈ 8\.20 GB each$/);
    assert.match(await dialog.locator('[data-testid=quote-total]').textContent(), /^≈ /);
    assert.match(await dialog.textContent(), /camera-roll\s*8\.20 GB, 1204 files/);
    assert.match(await dialog.textContent(), /Estimated: the exact size is known once the folder is packed\./);
    await shot(page, 'rent-upload-folder');
    await page.keyboard.press('Escape');
    await page.close();
  });

  it('shows a failed market quote and keeps "Place order" disabled', async () => {
    const page = await rentPage({ marketFails: true });
    await page.getByRole('button', { name: 'Upload file' }).click();
    const dialog = page.getByRole('dialog', { name: 'New storage order' });
    await dialog.locator('text=There are no fitting offers yet to get a market price.').waitFor();
    assert.ok(await dialog.getByRole('button', { name: 'Place order' }).isDisabled());
    await shot(page, 'rent-upload-quote-failed');
    await dialog.getByRole('radio', { name: 'Set my price' }).click();
    await dialog.getByTestId('own-price').fill('abc');
    await dialog.locator('text=Enter a price above zero.').waitFor();
    assert.ok(await dialog.getByRole('button', { name: 'Place order' }).isDisabled());
    await dialog.getByTestId('own-price').fill('3');
    await page.waitForFunction(() => document.querySelector('[data-testid=quote-price]')?.textContent === '3.00 ZODI / TB·30d');
    assert.ok(await dialog.getByRole('button', { name: 'Place order' }).isEnabled());
    await page.close();
  });

  it('downloads a file and shows where it went, or the job’s failure', async () => {
    for (const fails of [false, true]) {
      const page = await rentPage({ downloadFails: fails, downloadDelay: 400 });
      await page.getByRole('button', { name: 'Download: holiday-photos.tar' }).click();
      const dialog = page.getByRole('dialog', { name: 'Downloading holiday-photos.tar' });
      await dialog.locator('[data-testid=download-busy]').waitFor();
      await dialog.locator('text=shards needed').waitFor();
      const body = await dialog.textContent();
      if (fails) {
        assert.match(body, /0 of 0 shards needed/);
        assert.match(await dialog.getByRole('alert').textContent(), /Not enough providers hold this file to rebuild it\./);
        assert.doesNotMatch(body, /Saved to/);
      } else {
        assert.match(body, /2 of 2 shards needed/);
        assert.match(body, /412 ms.*Delivered.*655 ms.*Delivered.*Wrong data, skipped.*No answer.*Not needed/);
        assert.doesNotMatch(body, / 0 ms/);
        assert.match(body, /Saved to \/home\/me\/\.local\/share\/velnar\/downloads\/holiday-photos\.tar/);
      }
      assert.deepEqual((await calls(page, 'download_file'))[0].args, { req: { order_id: '42', dest_dir: null } });
      await shot(page, fails ? 'rent-download-failed' : 'rent-download-done');
      await page.close();
    }
  });

  it('shows both compensation tabs, loaded on each opening, and claims', async () => {
    const page = await rentPage();
    await page.getByRole('button', { name: 'Compensation', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Compensation and refunds' });
    await dialog.locator('text=First miss: 50% collateral').waitFor();
    const rows = await dialog.locator('tbody tr').allTextContents();
    assert.match(rows[0], /backup-2025\.tar\s*slot 1\s*First miss: 50% collateral\s*Proof not submitted\s*\+3\.19 ZODI/);
    assert.match(rows[2], /Cancelled slots refunded\s*You cancelled\s*\+0\.62 ZODI/);
    await shot(page, 'rent-comp-history');
    await dialog.getByRole('radio', { name: 'Retrieval challenges' }).click();
    const challenges = await dialog.locator('tbody tr').allTextContents();
    assert.match(challenges[0], /backup-2025\.tar\s*0x7777…7777\s*4096 B.*Waiting for answer/);
    assert.match(challenges[2], /1024 B.*Answered on-chain/);
    assert.equal(await dialog.getByRole('button', { name: 'Claim compensation' }).count(), 0);
    await shot(page, 'rent-comp-challenges');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'View challenges' }).click();
    await dialog.locator('text=Waiting for answer').first().waitFor();
    assert.equal(await dialog.getByRole('radio', { name: 'Retrieval challenges' }).getAttribute('aria-checked'), 'true');
    assert.equal((await calls(page, 'list_compensations')).length, 2);
    await page.close();
  });

  it('draws the order book ladder, the chart and the full book with its filter', async () => {
    const page = await rentPage();
    await page.getByRole('button', { name: 'Order book' }).click();
    const side = page.locator('[data-testid=book-side]');
    await side.locator('[data-testid=ladder]').waitFor();
    assert.deepEqual((await calls(page, 'get_order_book'))[0].args, { req: {} });
    assert.deepEqual((await calls(page, 'get_price_history'))[0].args, {});
    assert.match(await side.locator('[data-testid=book-market]').textContent(), /24 h average price\s*2\.51\s*ZODI \/ TB·30d\s*1\.86 TB matched in the last 24 h/);
    assert.equal(await side.locator('[data-testid=ladder-offer]').count(), 6);
    assert.match(await side.locator('[data-testid=ladder-spread]').textContent(), /Best offer 2\.40 · best order 2\.50/);
    await side.getByRole('radio', { name: 'Chart' }).click();
    await side.locator('[data-testid=price-chart] svg').focus();
    await page.keyboard.press('ArrowLeft');
    await side.locator('[data-testid=chart-tip]').waitFor();
    assert.match(await side.locator('[data-testid=chart-live]').textContent(), /ZODI \/ TB·30d, \d\d \w{3}, \d\d:\d\d UTC/);
    await shot(page, 'rent-book-chart');
    await side.getByRole('button', { name: 'Open the full order book' }).click();
    const fullBook = page.getByRole('dialog', { name: 'Full order book' });
    await fullBook.locator('[data-testid=full-book]').waitFor();
    const offerRows = () => fullBook.locator('section').filter({ hasText: 'Cheapest first' }).locator('tbody tr').count();
    assert.equal(await offerRows(), 8);
    await fullBook.getByLabel('Offers accepting').selectOption({ label: '90 days' });
    assert.equal(await offerRows(), 5);
    assert.equal(await fullBook.locator('section').filter({ hasText: 'Highest price first' }).locator('tbody tr').count(), 3);
    await shot(page, 'rent-book-full');
    await page.keyboard.press('Escape');
    const toggle = page.getByRole('button', { name: 'Order book', exact: true });
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
    const wide = await page.locator('[data-testid=file-list]').evaluate((el) => el.getBoundingClientRect().width);
    await side.getByRole('button', { name: 'Close the order book' }).click();
    await side.waitFor({ state: 'detached' });
    assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
    const full = await page.locator('[data-testid=file-list]').evaluate((el) => el.getBoundingClientRect().width);
    assert.ok(full > wide + 250, `${wide} then ${full}`);
    await toggle.click();
    await side.locator('[data-testid=ladder]').waitFor();
    assert.equal((await calls(page, 'get_order_book')).length, 2);
    await page.close();
  });

  it('draws a long list near the visible rows only, and reaches its end by scrolling', async () => {
    const page = await rentPage({ extraFiles: 494 });
    const drawn = () => page.locator('[data-testid=file-list] tbody tr').count();
    assert.ok((await drawn()) < 100, `${await drawn()} rows drawn`);
    await page.locator('[data-testid=file-list]').evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await page.waitForSelector('[data-testid=file-list] tbody tr:last-child:has-text("bulk-493-")');
    assert.ok((await drawn()) < 100);
    await page.evaluate(() => document.scrollingElement.scrollTo(0, 0));
    await page.waitForSelector('[data-testid=file-list] tbody tr:first-child:has-text("tax-return-2026.pdf")');
    await page.close();
  });

  it('fetched nothing off 127.0.0.1 and threw nothing', () => {
    assert.deepEqual(offsite, []);
    assert.deepEqual(pageErrors, []);
  });
});
