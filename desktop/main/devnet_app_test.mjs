// The real desktop application on the development chain, driven through its
// window by WebKitWebDriver: anvil and the local relay (scripts/devnet), a fresh
// data folder with its config.json, the executable on its own Xvfb. Onboarding
// creates a wallet, the test funds it, a file picked through VELNAR_TEST_PICK
// is placed as an order with an own price for one hour, and closing the window
// ends the process with 0. Writes a screenshot of each step and the first-paint
// record (read by bench/web/size_bench.mjs) into --out.
//   node desktop/main/devnet_app_test.mjs --bin build/desktop/main/velnar-desktop \
//     --relay-bin build/tools/relay/velnar-relay --out build/desktop/main/devnet_app [--driver PATH]
// Needs a binary built with VELNAR_TEST_AUTOMATION. Exits 0 when every check holds.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { decode, encodeCall } from '../../contracts/lib/abi.mjs';
import { Rpc } from '../../contracts/lib/rpc.mjs';
import { check, closeApp, control, kDriverPath, option, root, runTest, startApp } from './app_harness.mjs';

const kPassword = 'velnar-devnet-1';
const kOwnPrice = '5';
const kHourSeconds = 3600;
const kDevnode = 'Arbitrum devnode (local)';
const kPicked = 'holiday-photos.bin';

async function main(log) {
  const out = resolve(option('--out'));
  const app = await startApp({
    name: 'devnet-app',
    bin: resolve(option('--bin')),
    relayBin: resolve(option('--relay-bin')),
    out,
    driverPath: option('--driver', kDriverPath),
    env: (work) => ({ VELNAR_TEST_PICK: join(work, kPicked) }),
    log,
  });
  const { chain, dataDir, session, click, type, screenshot } = app;
  writeFileSync(join(app.work, kPicked), randomBytes(4 * 1024 * 1024));

  // Onboarding: a new wallet, its words read off the grid, three of them checked.
  await session.waitForElement('[data-testid="choose-create"]', { timeoutMs: 60_000 });
  check((await session.url()).endsWith('/onboarding'), 'a fresh data folder opens onboarding');
  await screenshot('onboarding');
  await click('[data-testid="choose-create"]');
  await type('[data-testid="password"]', kPassword);
  await type('[data-testid="password2"]', kPassword);
  await click('[data-testid="create-wallet"]');
  await session.waitForElement('[data-testid="recovery-phrase"]');
  const words = await session.execute(
    'return [...document.querySelectorAll(\'[data-testid="recovery-phrase"] li\')].map((li) => [Number(li.querySelector(".pos").textContent), li.querySelector(".word").textContent.trim()]);',
  );
  check(words.length === 12 && words.every(([pos, w], i) => pos === i + 1 && /^[a-z]+$/.test(w)), 'twelve words in order');
  await screenshot('recovery-phrase');
  await click('[data-testid="phrase-saved"]');
  await click('[data-testid="next"]');
  await session.waitForElement('[data-testid="backup-quiz"]');
  for (let i = 0; i < 3; ++i) {
    const label = await session.execute(
      'const input = document.querySelector(`[data-testid="confirm-word-${arguments[0]}"]`); return input.labels[0].textContent;',
      i,
    );
    const position = Number(/#(\d+)/.exec(label)[1]);
    await type(`[data-testid="confirm-word-${i}"]`, words[position - 1][1]);
  }
  await screenshot('backup-check');
  await click('[data-testid="confirm-backup"]');
  await session.waitForElement('[data-testid="finish-onboarding"]');
  await screenshot('onboarding-done');
  await click('[data-testid="finish-onboarding"]');
  await session.waitForElement('[data-testid="rent-page"]');
  check(new URL(await session.url()).pathname === '/rent', 'onboarding lands on /rent');
  await session.waitForText(kDevnode);

  // Funding from the first development account, through the development chain.
  const status = await control(dataDir, 'get_status');
  const address = status?.wallet?.address;
  check(/^0x[0-9a-fA-F]{40}$/.test(address ?? ''), 'the node has a wallet address');
  await new Promise((resolve, reject) => {
    const fund = spawn(process.execPath, [join(root, 'contracts/fund.mjs'), '--rpc', chain.rpc_url, '--token', chain.zodi, '--to', address], {
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    fund.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`fund.mjs exited with ${code}`))));
  });
  await screenshot('rent-funded');

  // The picked file, an own price and one hour.
  await session.execute(
    'document.querySelectorAll("button").forEach((b) => { if (b.textContent.trim() === arguments[0]) b.setAttribute("data-testid", "upload-file"); });',
    'Upload file',
  );
  await click('[data-testid="upload-file"]');
  await session.waitForElement('[data-testid="quote-panel"]');
  await session.execute(
    'document.querySelectorAll(\'[data-testid="quote-panel"] [role="radio"]\').forEach((b) => { if (b.textContent.trim() === arguments[0]) b.setAttribute("data-testid", "price-manual"); });',
    'Set my price',
  );
  await click('[data-testid="price-manual"]');
  await type('[data-testid="own-price"]', kOwnPrice);
  const hour = String(kHourSeconds / chain.period_len);
  const options = await session.findAll('[data-testid="quote-panel"] select option');
  for (const o of options) {
    if ((await o.property('value')) === hour) await o.click();
  }
  await session.waitFor('the one-hour choice', () =>
    session.execute('return document.querySelector(\'[data-testid="quote-panel"] select\').value === arguments[0];', hour),
  );
  await session.waitFor('a usable quote', async () => (await session.find('[data-testid="place-order"]')).enabled());
  await screenshot('upload-dialog');
  // The row moves through the statuses: every change of the list's status
  // labels is kept by an observer in the page, so quick steps are not missed.
  await session.execute(`
    const labels = arguments[0];
    const seen = (window.__velnarStatuses = []);
    window.__velnarToast = null;
    const note = () => {
      const text = document.querySelector('[data-testid="file-list"]')?.innerText ?? '';
      const now = labels.filter((l) => text.includes(l)).join('+');
      if (now !== '' && seen.at(-1) !== now) seen.push(now);
      const toast = /Order #\\d+ placed\\. Shards are on their way to providers\\./.exec(document.body.innerText);
      if (toast && !window.__velnarToast) window.__velnarToast = toast[0];
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`,
    ['Waiting', 'Preparing', 'Placing order', 'Matching', 'Failed'],
  );
  await click('[data-testid="place-order"]');
  const shotsTaken = new Set();
  const placed = await session.waitFor(
    'the order placed',
    async () => {
      const [seen, toastText, text] = await session.execute(
        'return [window.__velnarStatuses, window.__velnarToast, document.body.innerText];',
      );
      const last = seen.at(-1);
      // Steps shorter than a screenshot may be gone when it is taken.
      if (last && last !== 'Matching' && !shotsTaken.has(last)) {
        shotsTaken.add(last);
        await screenshot(`row-${last.toLowerCase().replace(/[^a-z]+/g, '-')}`);
      }
      if (seen.includes('Failed')) return { failed: text };
      const toast = /^Order #(\d+) placed\. Shards are on their way to providers\.$/.exec(toastText ?? '');
      return toast && last === 'Matching' ? { toast, seen } : null;
    },
    { timeoutMs: 90_000, everyMs: 50 },
  );
  check(!placed.failed, `the upload does not fail (${placed.failed})`);
  const orderId = BigInt(placed.toast[1]);
  log(`statuses seen: ${placed.seen.join(' → ')}; order #${orderId}`);
  const pendingSteps = ['Waiting', 'Preparing', 'Placing order'];
  check(placed.seen.some((s) => pendingSteps.includes(s)), `the row shows its upload steps first (${placed.seen.join(', ')})`);
  await screenshot('order-placed');

  // The order on chain: ours, for one hour.
  const rpc = new Rpc(chain.rpc_url);
  const answer = await rpc.call('eth_call', [{ to: chain.market, data: encodeCall('getOrder(uint64)', [orderId]) }, 'latest']);
  const [owner, price, duration] = decode(
    ['address', 'uint256', 'uint64', 'uint64', 'uint32', 'uint32', 'uint256', 'uint64', 'uint64'],
    answer,
  );
  check(String(owner).toLowerCase() === address.toLowerCase(), `the order's owner is the node's wallet (${owner})`);
  check(BigInt(duration) === BigInt(hour), `the order runs one hour (${duration} periods)`);
  check(BigInt(price) > 0n, 'the order has a price');
  await screenshot('order-row');

  // The first paint of /rent after the node was ready, from the page's marks.
  const paint = await session.execute(
    'const m = (n) => performance.getEntriesByName(n, "mark").map((e) => e.startTime); return { ready: m("velnar:node-ready"), painted: m("velnar:rent-painted") };',
  );
  check(paint.ready.length > 0 && paint.painted.length > 0, 'the page marks the node ready and the first paint of /rent');
  const ms = paint.painted[0] - Math.max(...paint.ready.filter((t) => t <= paint.painted[0]));
  writeFileSync(join(out, 'first_paint.json'), JSON.stringify({ route: '/rent', after_node_ready_ms: ms }) + '\n');
  log(`first paint of /rent ${ms.toFixed(1)} ms after the node was ready`);

  await closeApp(app);
  log('passed');
}

await runTest('devnet-app', main);
