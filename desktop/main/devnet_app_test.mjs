// The real desktop application on the development chain, driven through its
// window by WebKitWebDriver: anvil, the local relay and six local hosts with the
// local renter (scripts/devnet --hosts 6 --renter, 60-second periods), a fresh
// data folder with its config.json, the executable on its own Xvfb. Onboarding
// creates a wallet, the test funds it, the upload dialog gets a market price
// from the hosts' offers, a file picked through VELNAR_TEST_PICK is placed as
// an order with an own price for one hour, its row shows it stored with every
// slot matched on distinct local hosts, and its download through the window
// gives the same bytes. Closing the window ends the process with 0; started
// again on the same data folder and unlocked, the application downloads the
// file once more. Writes a screenshot of each step and the first-paint record
// (read by bench/web/size_bench.mjs) into --out.
//   node desktop/main/devnet_app_test.mjs --bin build/desktop/main/velnar-desktop \
//     --relay-bin build/tools/relay/velnar-relay --headless-bin build/tools/headless/velnar-headless \
//     --out build/desktop/main/devnet_app [--driver PATH]
// Needs a binary built with VELNAR_TEST_AUTOMATION. Exits 0 when every check holds.
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver, kDriverPath } from '../../tools/browser/webdriver.mjs';
import { startXvfb } from '../../tools/browser/processes.mjs';
import { decode, encodeCall } from '../../contracts/lib/abi.mjs';
import { Rpc } from '../../contracts/lib/rpc.mjs';
import { check, cleanUp, control, later, option, root, writeLauncher } from './app_harness.mjs';

const kPassword = 'velnar-devnet-1';
const kOwnPrice = '5';
const kHourSeconds = 3600;
const kDevnode = 'Arbitrum devnode (local)';
const kPeriodLen = 60;
const kWindowLen = 30;
const kHosts = 6;

const log = (text) => process.stdout.write(`devnet-app: ${text}\n`);

// The window as it was when a check failed.
let failureShot = async () => {};

/** anvil, relay and local nodes through scripts/devnet; its JSON line. Everything goes when our end of its stdin closes. */
async function startDevnet(relayBin, headlessBin, nodesDir) {
  const args = ['--port', '0', '--print-json', '--period-len', String(kPeriodLen), '--window-len', String(kWindowLen),
    '--hosts', String(kHosts), '--renter', '--renter-every', '30', '--nodes-dir', nodesDir, '--headless-bin', headlessBin];
  const child = spawn(join(root, 'scripts/devnet'), args, {
    env: { ...process.env, VELNAR_RELAY_BIN: relayBin },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  later(async () => {
    child.stdin.end();
    const done = new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    const quit = await Promise.race([done.then(() => true), sleep(30_000, undefined, { ref: false }).then(() => false)]);
    if (!quit) child.kill('SIGKILL');
  });
  const lines = createInterface({ input: child.stdout });
  const line = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`scripts/devnet exited with ${code}`)));
  });
  const chain = JSON.parse(line);
  check(chain.relays_url, 'the devnet runs a relay');
  check(chain.hosts?.length === kHosts && chain.local_renter, `the devnet runs ${kHosts} local hosts and the renter`);
  return chain;
}

async function main() {
  const bin = resolve(option('--bin'));
  const relayBin = resolve(option('--relay-bin'));
  const headlessBin = resolve(option('--headless-bin'));
  const out = resolve(option('--out'));
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'velnar-devnet-app-'));
  later(() => rmSync(work, { recursive: true, force: true }));
  const dataDir = join(work, 'data');
  const home = join(work, 'home');
  const nodesDir = join(work, 'nodes');
  mkdirSync(dataDir, { mode: 0o700 });
  mkdirSync(home);

  const xvfb = await startXvfb();
  later(xvfb.stop);
  const display = xvfb.display;
  const chain = await startDevnet(relayBin, headlessBin, nodesDir);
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
  const picked = join(work, 'holiday-photos.bin');
  writeFileSync(picked, randomBytes(4 * 1024 * 1024));

  // A driver of its own for each start of the application: one that has ended
  // a session may still hold what the next browser it launches needs.
  const startDriver = () => Driver.start({
    path: option('--driver', kDriverPath),
    env: {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_DATA_HOME: join(home, '.local/share'),
      VELNAR_DATA_DIR: dataDir,
      VELNAR_TEST_AUTOMATION: '1',
      VELNAR_TEST_PICK: picked,
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
      http_proxy: '',
      https_proxy: '',
      no_proxy: '*',
    },
    log: (text) => writeFileSync(join(out, 'driver.log'), text, { flag: 'a' }),
  });
  // Each start of the application gets its own folder for its launcher's files.
  const runs = [];
  later(() => {
    for (const dir of runs) {
      // A process the session left behind never outlives the test.
      const pidFile = join(dir, 'app.pid');
      if (existsSync(pidFile) && !existsSync(join(dir, 'app.status'))) {
        try {
          process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL');
        } catch {
          // gone already
        }
      }
    }
  });
  later(() => {
    for (const [i, dir] of runs.entries()) {
      const appLog = join(dir, 'app.log');
      if (existsSync(appLog)) writeFileSync(join(out, i === 0 ? 'app.log' : `app-${i + 1}.log`), readFileSync(appLog));
    }
    for (const name of readdirSync(nodesDir, { recursive: true })) {
      if (String(name).endsWith('node.log')) {
        writeFileSync(join(out, `${String(name).replace(/\//g, '-')}`), readFileSync(join(nodesDir, name)));
      }
    }
  });
  const openApp = async () => {
    const dir = join(work, `run-${runs.length + 1}`);
    mkdirSync(dir);
    runs.push(dir);
    const driver = await startDriver();
    later(() => driver.stop());
    const session = await driver.newSession({
      'webkitgtk:browserOptions': { binary: writeLauncher(dir, bin), args: [] },
    });
    return { session, dir };
  };
  let { session, dir: runDir } = await openApp();
  let shot = 0;
  const screenshot = async (name) => {
    const file = join(out, `${String(++shot).padStart(2, '0')}-${name}.png`);
    writeFileSync(file, await session.screenshot());
    log(`screenshot ${file}`);
  };
  failureShot = () => screenshot('failed');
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

  // Right after onboarding, the order dialog and its providers menu, many
  // times over: the native menu opens and closes while the panel's quotes come
  // back for each choice. The process must live through all of it.
  const rounds = Number(option('--menu-rounds', '12'));
  const windowId = execFileSync('xdotool', ['search', '--name', '^Velnar Node$'], { env: { ...process.env, DISPLAY: display } })
    .toString()
    .trim()
    .split('\n')[0];
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } });
  // The menu is a window of its own while it is open.
  const topWindows = () =>
    Number(/(\d+) children:/.exec(execFileSync('xwininfo', ['-root', '-children'], { env: { ...process.env, DISPLAY: display } }))?.[1] ?? 0);
  let opened = 0;
  const markUpload = () =>
    session.execute(
      'document.querySelectorAll("button").forEach((b) => { if (b.textContent.trim() === arguments[0]) b.setAttribute("data-testid", "upload-file"); });',
      'Upload file',
    );
  for (let round = 0; round < rounds; ++round) {
    await markUpload();
    await click('[data-testid="upload-file"]');
    await session.waitForElement('[data-testid="quote-panel"]');
    const [x, y] = await session.execute(
      'const s = [...document.querySelectorAll(\'[data-testid="quote-panel"] select\')].find((e) => [...e.options].map((o) => o.value).join() === "3,6,9,12,15,18,21,24"); const r = s.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];',
    );
    const before = topWindows();
    xdotool('mousemove', '--window', windowId, String(x), String(y), 'click', '1');
    // A loaded machine can take a while to map the menu.
    for (const until = Date.now() + 10_000; Date.now() < until; await sleep(50)) {
      if (topWindows() > before) {
        opened += 1;
        break;
      }
    }
    // Down and Enter choose the next count, or Escape leaves it as it was.
    if (round % 2 === 0) xdotool('key', 'Down', 'Return');
    else xdotool('key', 'Escape');
    await sleep(100);
    check(existsSync(join(work, 'app.status')) === false, `the application lives through providers menu ${round + 1}`);
    await session.execute(
      'document.querySelectorAll("dialog button").forEach((b) => { if (b.textContent.trim() === "Cancel") b.setAttribute("data-testid", "close-upload"); });',
    );
    await click('[data-testid="close-upload"]');
    await session.waitFor('the order dialog closed', async () =>
      session.execute('return document.querySelector(\'[data-testid="quote-panel"]\') === null;'),
    );
  }
  check(opened === rounds, `the providers menu opened each time (${opened} of ${rounds})`);
  log(`providers menu opened ${opened} times`);

  // The picked file, an own price and one hour.
  await session.execute(
    'document.querySelectorAll("button").forEach((b) => { if (b.textContent.trim() === arguments[0]) b.setAttribute("data-testid", "upload-file"); });',
    'Upload file',
  );
  await click('[data-testid="upload-file"]');
  await session.waitForElement('[data-testid="quote-panel"]');
  const hour = String(kHourSeconds / chain.period_len);
  const options = await session.findAll('[data-testid="quote-panel"] select option');
  for (const o of options) {
    if ((await o.property('value')) === hour) await o.click();
  }
  await session.waitFor('the one-hour choice', () =>
    session.execute('return document.querySelector(\'[data-testid="quote-panel"] select\').value === arguments[0];', hour),
  );
  // The local hosts' offers make a market price: the quote at it can be placed.
  await session.waitFor('a market quote', async () => (await session.find('[data-testid="place-order"]')).enabled(), {
    timeoutMs: 60_000,
  });
  check(
    !(await session.execute('return document.body.innerText;')).includes('There are no fitting offers yet'),
    'the dialog finds fitting offers',
  );
  await screenshot('upload-dialog-market');
  await session.execute(
    'document.querySelectorAll(\'[data-testid="quote-panel"] [role="radio"]\').forEach((b) => { if (b.textContent.trim() === arguments[0]) b.setAttribute("data-testid", "price-manual"); });',
    'Set my price',
  );
  await click('[data-testid="price-manual"]');
  await type('[data-testid="own-price"]', kOwnPrice);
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

  // Stored: every slot matched on a distinct local host, the row says so.
  const kStored = 'Stored';
  await session.waitFor(
    'the row stored',
    () =>
      session.execute(
        'return (document.querySelector(\'[data-testid="file-list"]\')?.innerText ?? "").includes(arguments[0]);',
        kStored,
      ),
    { timeoutMs: 120_000, everyMs: 250 },
  );
  const [, , , , , slots] = decode(
    ['address', 'uint256', 'uint64', 'uint64', 'uint32', 'uint32', 'uint256', 'uint64', 'uint64'],
    answer,
  );
  const providers = [];
  for (let slot = 0; slot < Number(slots); ++slot) {
    const word = await rpc.call('eth_call', [
      { to: chain.market, data: encodeCall('getSlot(uint64,uint32)', [orderId, slot]) },
      'latest',
    ]);
    const [, , provider] = decode(['bytes32', 'uint64', 'address', 'uint8', 'uint256', 'uint64', 'uint64', 'uint64'], word);
    providers.push(String(provider).toLowerCase());
  }
  const hosts = new Set(chain.hosts.map((h) => h.address.toLowerCase()));
  check(Number(slots) >= 3 && new Set(providers).size === providers.length, `every slot on its own host (${providers})`);
  check(providers.every((p) => hosts.has(p)), 'every slot on a local host');
  log(`order #${orderId} stored on ${providers.length} local hosts`);
  await screenshot('row-stored');

  const original = readFileSync(picked);
  await download('first');

  // Closing the window ends the process with 0; the control file goes with it.
  await closeApp();

  // The same data folder again: the lock screen, the password, the file still there.
  ({ session, dir: runDir } = await openApp());
  await session.waitForElement('[data-testid="unlock-password"]', { timeoutMs: 60_000 });
  await screenshot('lock-screen');
  await type('[data-testid="unlock-password"]', kPassword);
  await click('[data-testid="unlock"]');
  await session.waitForElement('[data-testid="rent-page"]', { timeoutMs: 60_000 });
  await session.waitForText(kStored, { timeoutMs: 60_000 });
  await screenshot('restarted-stored');
  await download('after-restart');

  // Hosting through the window: a storage folder, the switch, the offer at the
  // starting price; the local renter's next order gives this node a slot.
  await clickText('a', 'Host storage');
  await session.waitForElement('[data-testid="host-page"]');
  // The storage folder through the folder dialog, over this machine's mount
  // table (which may list a mount point more than once): each disk once.
  await clickText('button', 'Choose folder');
  await session.waitForElement('[data-testid="storage-dialog"]', { timeoutMs: 30_000 });
  const disks = await session.execute(
    'return [...document.querySelectorAll(\'[data-testid="storage-dialog"] input[type="radio"]\')].map((r) => r.value);',
  );
  check(disks.length > 0 && new Set(disks).size === disks.length, `the dialog lists each disk once (${disks})`);
  check(disks.includes('/'), 'the dialog lists the root file system');
  await type('[data-testid="storage-folder"] input, input[data-testid="storage-folder"]', join(work, 'hosting'));
  await type('[data-testid="storage-allocation"] input, input[data-testid="storage-allocation"]', '2');
  await screenshot('storage-dialog');
  await clickText('button', 'Save location');
  await session.waitForText('2.00 GB allocated', { timeoutMs: 30_000 });
  const storage = (await control(dataDir, 'get_host_state'))?.storage;
  check(storage?.path === join(work, 'hosting', 'velnar-storage'), `the storage folder is the one typed (${JSON.stringify(storage)})`);
  await click('[data-testid="hosting-switch"]');
  await session.waitFor('hosting switched on', () =>
    session.execute('return document.querySelector(\'[data-testid="hosting-switch"] input\')?.checked === true;'),
  );
  await type('[data-testid="offer-capacity"] input, input[data-testid="offer-capacity"]', '1');
  await clickText('button', 'Post offer');
  await session.waitForText('Update offer', { timeoutMs: 60_000 });
  await screenshot('hosting-on');
  const hosted = await session.waitFor(
    'a slot of the local renter\'s order',
    async () => {
      const state = await control(dataDir, 'get_host_state');
      const rows = await session.findAll('[data-testid="contracts"] tbody tr');
      return rows.length > 0 && (await session.findAll('[data-testid="contracts-empty"]')).length === 0 ? state : null;
    },
    { timeoutMs: 180_000, everyMs: 1000 },
  );
  log(`hosting: a contract of the local renter (${JSON.stringify(hosted.storage ?? {}).slice(0, 120)})`);
  await screenshot('hosting-contract');
  await closeApp();

  // Started again and unlocked, the node proves what it holds: the next proof is accepted.
  const restartedAt = Math.floor(Date.now() / 1000);
  ({ session, dir: runDir } = await openApp());
  await session.waitForElement('[data-testid="unlock-password"]', { timeoutMs: 60_000 });
  await type('[data-testid="unlock-password"]', kPassword);
  await click('[data-testid="unlock"]');
  await session.waitForElement('[data-testid="rent-page"], [data-testid="host-page"]', { timeoutMs: 60_000 });
  await clickText('a', 'Host storage');
  await session.waitForElement('[data-testid="host-page"]');
  const proof = await session.waitFor(
    'a proof accepted after the restart',
    async () => {
      const last = (await control(dataDir, 'get_host_state'))?.last_proof;
      return last?.ok && last.at >= restartedAt ? last : null;
    },
    { timeoutMs: 240_000, everyMs: 1000 },
  );
  // The page shows it when it reads the host's state again.
  await clickText('a', 'Rent storage');
  await session.waitForElement('[data-testid="rent-page"]');
  await clickText('a', 'Host storage');
  await session.waitForText('Last proof accepted', { timeoutMs: 30_000 });
  log(`proof of period ${proof.period} accepted after the restart`);
  await screenshot('hosting-proof-after-restart');
  await closeApp();

  // Clicks the enabled element of `tag` whose text is `text` (a disabled button takes clicks silently).
  async function clickText(tag, text) {
    const id = `velnar-${text.toLowerCase().replace(/[^a-z]+/g, '-')}`;
    await session.waitFor(`a ${tag} "${text}"`, () =>
      session.execute(
        'let found = false; document.querySelectorAll(arguments[0]).forEach((e) => { if (e.textContent.trim() === arguments[1] && !e.disabled) { e.setAttribute("data-testid", arguments[2]); found = true; } }); return found;',
        tag,
        text,
        id,
      ),
    );
    await click(`[data-testid="${id}"]`);
  }

  async function download(name) {
    const label = `Download: ${basename(picked)}`;
    await click(`[aria-label="${label}"]`);
    await session.waitForElement('[data-testid="download-dialog"]');
    const saved = await session.waitFor(
      'the download saved',
      async () => {
        const found = await session.findAll('[data-testid="download-saved"]');
        return found.length ? (await found[0].text()).trim() : null;
      },
      { timeoutMs: 120_000, everyMs: 250 },
    );
    await screenshot(`downloaded-${name}`);
    const path = /^Saved to (.+)$/.exec(saved)?.[1];
    check(path, `the dialog names where the file went (${saved})`);
    const file = statSync(path).isDirectory() ? join(path, basename(picked)) : path;
    check(readFileSync(file).equals(original), `the download (${name}) has the uploaded bytes`);
    log(`download ${name}: ${file}, same bytes`);
    // Gone before the next download, which must write the bytes anew.
    rmSync(file);
    await click('dialog[open] button[aria-label="Close"]');
    await session.waitFor('the download dialog closed', async () => (await session.findAll('[data-testid="download-dialog"]')).length === 0);
  }

  async function closeApp() {
    check(existsSync(join(dataDir, 'control.json')), 'control.json while running');
    await session.closeWindow().catch(() => {});
    const statusFile = join(runDir, 'app.status');
    const end = Date.now() + 30_000;
    while (!existsSync(statusFile) && Date.now() < end) await sleep(100);
    check(existsSync(statusFile), 'the process ends after the window closed');
    const exitStatus = readFileSync(statusFile, 'utf8').trim();
    check(exitStatus === '0', `the process exits with 0 (${exitStatus})`);
    check(!existsSync(join(runDir, 'app.signals')), 'the process ended on its own, not on a signal');
    check(!existsSync(join(dataDir, 'control.json')), 'control.json is removed');
    await session.delete().catch(() => {});
  }
  log('passed');
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  process.stderr.write(`devnet-app: FAILED: ${e.stack ?? e}\n`);
  await failureShot().catch(() => {});
}
await cleanUp(log);
process.exit(failed ? 1 : 0);
