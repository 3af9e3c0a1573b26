// Every page of the built interface on the in-page simulated node, in each of
// its fourteen scenarios, in headless Chromium on `vite preview` at 127.0.0.1:
// no console error, nothing fetched off 127.0.0.1, the narrow widths, reduced
// motion and transparency, and the "Mock node" badge. Screenshots go to
// test-results/mock/ (or $VELNAR_SCREENSHOTS/mock).
//   node tests/browser/mock_pages.mjs
import assert from 'node:assert/strict';
import { mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openBrowser, preview, run, webDir } from './harness.mjs';

const shotsDir = path.join(process.env.VELNAR_SCREENSHOTS || path.join(webDir, 'test-results'), 'mock');

/** The routes; `ready` is what the page shows once it has loaded, if anything. */
const ROUTES = [
  { path: '/', name: 'root' },
  { path: '/onboarding', name: 'onboarding' },
  { path: '/rent', name: 'rent', ready: '[data-testid=file-list]' },
  { path: '/host', name: 'host', ready: '[data-testid=host-page]' },
];

const kWidths = [760, 720, 480];

/** What each scenario shows: the view, the network, the alert badge on
 *  "Host storage", the rows of the rent page's list and its market price. */
const SCENARIOS = {
  default: { view: 'frame', alerts: 1, rows: 6 },
  fresh: { view: 'onboarding' },
  metamask: { view: 'frame', wallet: 'MetaMask', rows: 6 },
  no_wsl: { view: 'frame', rows: 6 },
  linux: { view: 'frame', alerts: 1, rows: 6 },
  calm: { view: 'frame', rows: 6 },
  locked: { view: 'lock' },
  locked_metamask: { view: 'lock' },
  resume: { view: 'lock', onboarded: false },
  mainnet: { view: 'frame', alerts: 1, rows: 6, network: 'Arbitrum One' },
  host_idle: { view: 'frame', rows: 6 },
  quiet: { view: 'frame', alerts: 1, rows: 6, price: /Lowest offer\s*3\.20 ZODI/ },
  uploads: { view: 'frame', alerts: 1, rows: 10 },
  slow_upload: { view: 'frame', alerts: 1, rows: 6 },
};

const kViewSelector = {
  frame: '[data-testid=mock-badge]',
  onboarding: '[data-testid^=onboarding-]',
  lock: '[data-testid=lock-screen]',
};

let app;
let browser;
let context;
const offsite = [];

before(async () => {
  run(['build']);
  app = await preview([]);
  ({ browser, context } = await openBrowser(offsite));
});

after(async () => {
  await browser?.close();
  app?.child.kill();
});

/** A page that remembers its console errors, uncaught errors and off-site fetches. */
async function newPage() {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('request', (r) => new URL(r.url()).hostname !== '127.0.0.1' && !r.url().startsWith('data:') && problems.push(`off-site: ${r.url()}`));
  return { page, problems };
}

async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(statSync(file).size > 1000, `${name}.png is empty`);
}

const pathOf = (page) => new URL(page.url()).pathname;

/** Where the root layout sends a route. */
function landing(route, onboarded) {
  if (!onboarded) return '/onboarding';
  return route === '/' || route === '/onboarding' ? '/rent' : route;
}

/** Lets the answers in flight (60 ms each on the simulated node) arrive. */
async function settle(page) {
  await page.waitForFunction(() => (window.__velnarMockCalls?.length ?? 0) > 0);
  let count = -1;
  for (let i = 0; i < 40; i += 1) {
    const now = await page.evaluate(() => window.__velnarMockCalls.length);
    if (now === count) break;
    count = now;
    await page.waitForTimeout(250);
  }
  await page.evaluate(() => document.fonts.ready);
}

async function noSidewaysScroll(page, width) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= width, `the page is ${wide} px wide in a ${width} px window`);
}

for (const [scenario, want] of Object.entries(SCENARIOS)) {
  const onboarded = want.onboarded ?? want.view !== 'onboarding';
  describe(`scenario ${scenario}`, () => {
    for (const route of ROUTES) {
      it(`renders ${route.path} at every width`, async () => {
        const { page, problems } = await newPage();
        await page.setViewportSize({ width: 1200, height: 800 });
        await page.goto(`${app.url}${route.path}?mock=${scenario}`);
        await page.locator(kViewSelector[want.view]).first().waitFor();
        const at = landing(route.path, onboarded);
        await page.waitForURL((u) => u.pathname === at);
        if (want.view === 'frame') {
          const badge = page.getByTestId('mock-badge');
          assert.equal(await badge.textContent(), 'Mock node');
          assert.equal(await badge.getAttribute('title'), 'Running outside the desktop shell with simulated data.');
          const footer = await page.locator('aside.sidebar .footer').textContent();
          assert.match(footer, new RegExp(want.network ?? 'Arbitrum Sepolia'));
          if (want.wallet) assert.match(footer, new RegExp(want.wallet));
          // The alert badge comes with the host state, after the first paint.
          const badgeText = want.alerts ? String(want.alerts) : '';
          const hostLink = page.getByRole('link', { name: /Host storage/ });
          await page
            .waitForFunction(
              (text) => [...document.querySelectorAll('a')].some((a) => a.textContent.includes('Host storage') && a.textContent.replace('Host storage', '').trim() === text),
              badgeText,
              { timeout: 5_000 },
            )
            .catch(() => {});
          assert.equal((await hostLink.textContent()).replace('Host storage', '').trim(), badgeText);
          const ready = ROUTES.find((r) => r.path === at).ready;
          if (ready) await page.locator(ready).waitFor();
        } else {
          assert.equal(await page.getByTestId('mock-badge').count(), 0, 'no frame, no badge');
        }
        await settle(page);
        if (at === '/rent' && want.rows) {
          await page.waitForFunction((n) => document.querySelectorAll('[data-testid=file-list] tbody tr').length === n, want.rows);
          const price = (want.price ?? /24 h average price\s*4\.02 ZODI/).source;
          await page.waitForFunction((src) => new RegExp(src).test(document.querySelector('main').textContent), price, { timeout: 5_000 });
        }
        const log = await page.evaluate(() => window.__velnarMockCalls.map((c) => c.cmd));
        assert.ok(log.includes('get_status') && log.includes('get_network_params'), log.join());
        await shot(page, `${scenario}-${route.name}`);
        for (const width of kWidths) {
          await page.setViewportSize({ width, height: 800 });
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          await noSidewaysScroll(page, width);
          if (route.path === at) await shot(page, `${scenario}-${route.name}-${width}`);
        }
        assert.deepEqual(problems, []);
        await page.close();
      });
    }

    it('drops motion and glass when the system asks', async () => {
      const { page, problems } = await newPage();
      await page.emulateMedia({ reducedMotion: 'reduce' });
      const cdp = await context.newCDPSession(page);
      await cdp.send('Emulation.setEmulatedMedia', {
        features: [
          { name: 'prefers-reduced-motion', value: 'reduce' },
          { name: 'prefers-reduced-transparency', value: 'reduce' },
        ],
      });
      await page.goto(`${app.url}/rent?mock=${scenario}`);
      await page.locator(kViewSelector[want.view]).first().waitFor();
      await settle(page);
      const look = await page.evaluate(() => {
        const all = [...document.querySelectorAll('*')];
        const seconds = (t) => Math.max(...t.split(',').map((x) => parseFloat(x)));
        return {
          blurred: all.filter((el) => getComputedStyle(el).backdropFilter !== 'none').length,
          slowTransitions: all.filter((el) => seconds(getComputedStyle(el).transitionDuration) > 0.0001).length,
          slowAnimations: document.getAnimations().filter((a) => Number(a.effect?.getTiming().duration) > 0.1).length,
        };
      });
      assert.deepEqual(look, { blurred: 0, slowTransitions: 0, slowAnimations: 0 });
      await shot(page, `${scenario}-reduced`);
      await cdp.detach();
      assert.deepEqual(problems, []);
      await page.close();
    });
  });
}

describe('the simulated node in the browser', () => {
  it('takes the window property over the query, and a stored settings object', async () => {
    const { page, problems } = await newPage();
    await page.addInitScript(() => {
      window.__VELNAR_MOCK__ = 'locked';
    });
    await page.goto(`${app.url}/rent?mock=calm`);
    await page.getByTestId('lock-screen').waitFor();
    await page.close();

    const stored = await newPage();
    await stored.page.addInitScript(() => localStorage.setItem('velnar.mock', '{"scenario":"mainnet","alerts":false}'));
    await stored.page.goto(`${app.url}/rent`);
    await stored.page.getByTestId('mock-badge').waitFor();
    assert.match(await stored.page.locator('.network').textContent(), /Arbitrum One/);
    assert.equal((await stored.page.getByRole('link', { name: /Host storage/ }).textContent()).trim(), 'Host storage');
    assert.deepEqual([...problems, ...stored.problems], []);
    await stored.page.close();
  });

  it('is never chosen while the shell’s bridge is there', async () => {
    const { page } = await newPage();
    await page.addInitScript(() => {
      window.__VELNAR_IPC__ = { invoke: () => new Promise(() => {}) };
    });
    await page.goto(`${app.url}/rent?mock=default`);
    await page.locator('text=Connecting to your node…').waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__velnarMockCalls), undefined);
    assert.equal(await page.getByTestId('mock-badge').count(), 0);
    await page.close();
  });

  it('onboards from nothing: create, read the words, check three, finish on "/rent"', async () => {
    const { page, problems } = await newPage();
    await page.goto(`${app.url}/?mock=fresh`);
    await page.getByTestId('onboarding-wallet').waitFor();
    await page.getByTestId('choose-create').click();
    await page.getByTestId('password').fill('long enough');
    await page.getByTestId('password2').fill('long enough');
    await page.getByTestId('create-wallet').click();
    await page.getByTestId('recovery-phrase').waitFor();
    const words = await page.$$eval('[data-testid=recovery-phrase] li', (li) => li.map((x) => x.querySelectorAll('span')[1].textContent.trim()));
    assert.equal(words.length, 12);
    await shot(page, 'flow-onboarding-phrase');
    await page.getByTestId('phrase-saved').check();
    await page.getByTestId('next').click();
    await page.getByTestId('backup-quiz').waitFor();
    const asked = await page.$$eval('[data-testid=backup-quiz] label', (l) => l.map((x) => Number(x.textContent.replace(/\D/g, ''))));
    assert.deepEqual(asked, [3, 7, 11]);
    for (const [i, n] of asked.entries()) await page.getByTestId(`confirm-word-${i}`).fill(` ${words[n - 1].toUpperCase()} `);
    await page.getByTestId('confirm-backup').click();
    await page.getByTestId('onboarding-done').waitFor();
    await page.getByTestId('finish-onboarding').click();
    await page.waitForURL('**/rent');
    await page.getByTestId('mock-badge').waitFor();
    await settle(page);
    await shot(page, 'flow-onboarded-rent');
    const log = await page.evaluate(() => JSON.stringify(window.__velnarMockCalls));
    assert.ok(!log.includes('long enough'), 'the password left the call log');
    for (const w of words) assert.ok(!log.includes(`"${w}"`), `${w} is in the call log`);
    assert.match(log, /"create_wallet","req":\{"password":"\*\*\*"\}/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('connects MetaMask through to the files phrase, and gives up a refused wait for a second try', async () => {
    const connects = (page) => page.evaluate(() => window.__velnarMockCalls.filter((c) => c.cmd === 'connect_metamask').length);
    const { page, problems } = await newPage();
    await page.goto(`${app.url}/onboarding?mock=fresh`);
    await page.getByTestId('choose-metamask').click();
    await page.getByTestId('connect-metamask').click();
    await page.getByTestId('metamask-waiting').waitFor();
    assert.match(await page.getByTestId('metamask-waiting').locator('code').textContent(), /^http:\/\/127\.0\.0\.1:47615\/bridge\/metamask\?session=/);
    await page.locator('h2:text-is("Protect your files")').waitFor();
    assert.equal(await page.getByTestId('metamask-waiting').count(), 0);
    await page.getByTestId('password').fill('long enough');
    await page.getByTestId('password2').fill('long enough');
    await page.getByTestId('create-files-key').click();
    await page.getByTestId('recovery-phrase').waitFor();
    await shot(page, 'flow-metamask-files-phrase');
    assert.equal(await connects(page), 1);
    await page.close();

    // Refused in the browser: the node never answers, the user gives up and tries again.
    const refused = await newPage();
    await refused.page.addInitScript(() => localStorage.setItem('velnar.mock', '{"scenario":"fresh","metamask_reject":true}'));
    await refused.page.goto(`${app.url}/onboarding`);
    await refused.page.getByTestId('choose-metamask').click();
    for (let attempt = 1; attempt <= 2; attempt += 1) {
      await refused.page.getByTestId('connect-metamask').click();
      await refused.page.getByTestId('metamask-waiting').waitFor();
      await refused.page.waitForTimeout(800);
      assert.ok(await refused.page.getByTestId('metamask-waiting').isVisible(), `wait ${attempt}`);
      await refused.page.getByTestId('cancel-metamask').click();
      await refused.page.getByTestId('connect-metamask').waitFor();
      assert.equal(await connects(refused.page), attempt);
    }
    await refused.page.getByTestId('choose-create').click();
    await refused.page.getByTestId('password').waitFor();
    assert.deepEqual([...problems, ...refused.problems], []);
    await refused.page.close();
  });

  it('unlocks on the demo password after refusing a wrong one', async () => {
    const { page, problems } = await newPage();
    await page.goto(`${app.url}/rent?mock=locked`);
    await page.getByTestId('unlock-password').fill('not the one');
    await page.getByTestId('unlock').click();
    await page.locator('text=Wrong password. Try again.').waitFor();
    await shot(page, 'flow-unlock-wrong');
    await page.getByTestId('unlock-password').fill('demo password');
    await page.getByTestId('unlock').click();
    await page.getByTestId('mock-badge').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('places an upload that moves through its statuses into the list', async () => {
    const { page, problems } = await newPage();
    await page.goto(`${app.url}/rent?mock=default`);
    await page.locator('[data-testid=file-list] tbody tr:nth-child(6)').waitFor();
    await page.getByRole('button', { name: 'Upload file' }).click();
    const dialog = page.getByRole('dialog', { name: 'New storage order' });
    await dialog.locator('[data-testid=quote-price]').waitFor();
    await page.waitForFunction(() => !document.querySelector('[role=dialog] button:disabled'));
    await dialog.getByRole('button', { name: 'Place order' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('[data-testid=file-list] tbody tr:first-child:has-text("board-minutes-2026.pdf")').waitFor();
    await shot(page, 'flow-upload-started');
    const statuses = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = [];
          const until = Date.now() + 20_000;
          const look = () => {
            const row = document.querySelector('[data-testid=file-list] tbody tr:first-child')?.textContent ?? '';
            const last = seen.at(-1);
            if (row !== last) seen.push(row);
            if (/Stored/.test(row) || Date.now() > until) resolve(seen);
            else setTimeout(look, 20);
          };
          look();
        }),
    );
    assert.ok(statuses.some((s) => /Preparing/.test(s)), statuses.join('\n'));
    assert.match(statuses.at(-1), /board-minutes-2026\.pdf.*(\d+)\/\1 Stored/);
    await shot(page, 'flow-upload-stored');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('withdraws the collateral of the ended contract, and the row follows', async () => {
    const { page, problems } = await newPage();
    await page.goto(`${app.url}/host?mock=default`);
    await page.getByTestId('host-page').waitFor();
    await page.getByRole('button', { name: 'Withdraw collateral' }).click();
    const dialog = page.getByRole('dialog', { name: 'Withdraw collateral?' });
    assert.match(await dialog.textContent(), /0\.24 ZODI of collateral for order #8685, slot 1 returns to your wallet/);
    await dialog.getByRole('button', { name: 'Withdraw collateral' }).click();
    await page.locator('text=0.24 ZODI returned to your wallet.').waitFor();
    await page.locator('tr:has-text("#8685"):has-text("Withdrawn")').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Withdraw collateral' }).count(), 0);
    await shot(page, 'flow-host-withdrawn');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('fetched nothing off 127.0.0.1', () => {
    assert.deepEqual(offsite, []);
  });
});
