// MetaMask connected from the real desktop application on the development
// chain: the onboarding page's "Connect MetaMask" asks the node through the
// command bridge, the node opens its bridge page with the system's opener (a
// stand-in that records what it is handed: the page address, the one the window
// shows), the page runs in headless Chromium from that address with the bridge
// tests' stand-in wallet while a second browser is refused, the node's
// node://metamask-connected brings up the protect-files panel, and the files
// phrase is made. Screenshots go to --out.
//   node desktop/main/metamask_app_test.mjs --bin build/desktop/main/velnar-desktop \
//     --relay-bin build/tools/relay/velnar-relay --out build/desktop/main/metamask_app [--driver PATH]
// Needs a binary built with VELNAR_TEST_AUTOMATION. Exits 0 when every check holds.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { check, closeApp, control, kDriverPath, later, option, root, runTest, startApp } from './app_harness.mjs';

const kPassword = 'velnar-files-1';
const kChromium = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'];

/** A bin folder whose xdg-open records what it is asked to open. */
function recordingOpener(work) {
  const bin = join(work, 'bin');
  mkdirSync(bin, { recursive: true });
  const opener = join(bin, 'xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(work, 'opened.txt')}"\n`);
  chmodSync(opener, 0o755);
  return bin;
}

/** tools/browser/bridge_driver.mjs over Debian's Chromium: one JSON line each way. */
async function startBridgeBrowser() {
  const chromium = kChromium.find((p) => existsSync(p));
  check(chromium, 'chromium is installed (scripts/setup)');
  const child = spawn(process.execPath, [join(root, 'tools/browser/bridge_driver.mjs'), '--chromium', chromium], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  later(async () => {
    if (child.exitCode !== null) return;
    child.stdin.end(JSON.stringify({ op: 'quit' }) + '\n');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    check(!done, 'the bridge browser answers');
    return JSON.parse(value);
  };
  check((await next()).ready, 'the bridge browser is ready');
  return {
    request: async (command) => {
      child.stdin.write(JSON.stringify(command) + '\n');
      return next();
    },
  };
}

async function main(log) {
  const app = await startApp({
    name: 'metamask-app',
    bin: resolve(option('--bin')),
    relayBin: resolve(option('--relay-bin')),
    out: resolve(option('--out')),
    driverPath: option('--driver', kDriverPath),
    env: (work) => ({ PATH: `${recordingOpener(work)}:${process.env.PATH}` }),
    log,
  });
  const { chain, work, dataDir, session, click, type, screenshot } = app;
  const account = chain.accounts[6].address.toLowerCase();
  const wallet = { rpc: chain.rpc_url, account, chains: [`0x${Number(chain.chain_id).toString(16)}`] };

  await session.waitForElement('[data-testid="choose-metamask"]', { timeoutMs: 60_000 });
  await click('[data-testid="choose-metamask"]');
  await click('[data-testid="connect-metamask"]');
  const waiting = await session.waitForElement('[data-testid="metamask-waiting"]');
  const bridgeUrl = (await (await waiting.findAll('code'))[0].text()).trim();
  check(/^http:\/\/127\.0\.0\.1:\d+\/bridge\/[0-9a-f]{64}$/.test(bridgeUrl), `the waiting box shows the bridge page (${bridgeUrl})`);
  await screenshot('metamask-waiting');
  const opened = await session.waitFor('the node opening its bridge page', () => {
    const file = join(work, 'opened.txt');
    return existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n') : null;
  });
  check(opened.length === 1 && opened[0] === bridgeUrl, `the node opened the page address itself (${opened.join(', ')})`);
  const copy = await waiting.findAll('[data-testid="copy-metamask-url"]');
  check(copy.length === 1, 'the waiting box has a copy button for the address');

  // The bridge page in Chromium from the launched address, approved by the
  // stand-in wallet; a second browser that reads the address is refused.
  const browser = await startBridgeBrowser();
  const page = await browser.request({ op: 'open', url: opened[0], wallet });
  check(!page.error && page.httpStatus === 200, `the bridge page settles (${JSON.stringify(page)})`);
  check(page.button === 'Done', `the bridge page reports its success (${page.status})`);
  const other = await browser.request({ op: 'visit', url: opened[0] });
  check(other.httpStatus === 410 || other.httpStatus === 403, `the used link shows no page in a second browser (${JSON.stringify(other)})`);

  // node://metamask-connected through the window's event delivery.
  await session.waitForText('Protect your files');
  await session.waitForText(`MetaMask connected: ${account.slice(0, 6)}…${account.slice(-4)}`);
  check((await session.findAll('[data-testid="metamask-waiting"]')).length === 0, 'the waiting box has gone');
  const status = await control(dataDir, 'get_status');
  check(status?.wallet?.kind === 'metamask' && status.wallet.address === account, `the node holds the MetaMask wallet (${JSON.stringify(status?.wallet)})`);
  await screenshot('protect-files');

  await type('[data-testid="password"]', kPassword);
  await type('[data-testid="password2"]', kPassword);
  await click('[data-testid="create-files-key"]');
  await session.waitForElement('[data-testid="recovery-phrase"]');
  const words = await session.execute('return document.querySelectorAll(\'[data-testid="recovery-phrase"] li\').length;');
  check(words === 12, `twelve words for the files (${words})`);
  await session.waitForText('These 12 words restore all your files on a new computer. They hold no funds.');
  await screenshot('files-phrase');

  await closeApp(app);
  log('passed');
}

await runTest('metamask-app', main);
