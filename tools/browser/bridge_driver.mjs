// Drives the node's MetaMask bridge page in Debian's Chromium (headless, kept
// off the network) for the node's end-to-end tests. One browser serves every
// case. It reads one JSON command per line on stdin and answers one JSON line
// on stdout:
//   {"op":"open","url":...,"wallet":W}  a new tab at url; presses Continue
//   {"op":"press","wallet":W}            presses Continue again in that tab
//   {"op":"reload"}                      reloads that tab, answers its load
//   {"op":"visit","url":...}             loads url in a second browser (a
//                                        context with cookies of its own),
//                                        answers the load and closes it
//   {"op":"quit"}
// and answers the page's state once it settles (done, or failed with the
// button enabled again); a load is answered as {httpStatus, text}. W is the stand-in MetaMask of the tab (window.ethereum,
// EIP-1193): {"rpc": loopback JSON-RPC URL of the chain, "account": address,
// "chains": ["0x..."] the chains it knows, "reject": [methods refused with code
// 4001], "rejectMessage": text}. Calls it cannot answer itself go to the chain.
//   node tools/browser/bridge_driver.mjs --chromium /usr/lib/chromium/chromium
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

import { isLoopback, offlineEnv, offlineFlags } from './offline.mjs';

const args = process.argv.slice(2);
const chromiumPath = args[args.indexOf('--chromium') + 1];
if (args.indexOf('--chromium') < 0 || !chromiumPath) {
  console.error('usage: bridge_driver.mjs --chromium PATH');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: offlineFlags(),
  env: offlineEnv(),
});
async function newContext() {
  const c = await browser.newContext({ serviceWorkers: 'block' });
  // Only loopback addresses are ever fetched.
  await c.route('**/*', (route) => (isLoopback(route.request().url()) ? route.continue() : route.abort()));
  return c;
}
const context = await newContext();

let tab = null;

async function chainCall(rpc, method, params) {
  if (!isLoopback(rpc)) throw new Error(`not a loopback chain: ${rpc}`);
  const res = await fetch(rpc, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: params ?? [] }),
  });
  return res.json();
}

// The stand-in wallet's answer to one request, as a JSON-RPC reply.
async function answer(state, method, params) {
  const w = state.wallet;
  state.calls.push({ method, params: params ?? null });
  if ((w.reject ?? []).includes(method)) {
    return { error: { code: 4001, message: w.rejectMessage ?? 'User rejected the request.' } };
  }
  switch (method) {
    case 'eth_requestAccounts':
    case 'eth_accounts':
      return { result: [w.account] };
    case 'eth_chainId':
      return { result: state.chain };
    case 'wallet_switchEthereumChain': {
      const id = String(params?.[0]?.chainId ?? '').toLowerCase();
      if (!(w.chains ?? []).includes(id)) {
        return { error: { code: 4902, message: `Unrecognized chain ID "${id}".` } };
      }
      state.chain = id;
      return { result: null };
    }
    case 'wallet_addEthereumChain': {
      const id = String(params?.[0]?.chainId ?? '').toLowerCase();
      w.chains = [...(w.chains ?? []), id];
      state.chain = id;
      return { result: null };
    }
    default:
      return chainCall(w.rpc, method, params);
  }
}

async function openTab(url, wallet) {
  if (!isLoopback(url)) throw new Error(`not a loopback page: ${url}`);
  if (tab) await tab.page.close();
  const page = await context.newPage();
  const state = { page, wallet, calls: [], errors: [], chain: '0x1' };
  tab = state;
  page.on('pageerror', (e) => state.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') state.errors.push(m.text());
  });
  await page.exposeFunction('__velnarWallet', async (text) => {
    const { method, params } = JSON.parse(text);
    return JSON.stringify(await answer(state, method, params));
  });
  await page.addInitScript(() => {
    window.ethereum = {
      isMetaMask: true,
      async request({ method, params }) {
        const reply = JSON.parse(await window.__velnarWallet(JSON.stringify({ method, params })));
        if (reply.error) {
          const e = new Error(reply.error.message);
          e.code = reply.error.code;
          throw e;
        }
        return reply.result;
      },
    };
  });
  const response = await page.goto(url);
  state.httpStatus = response ? response.status() : 0;
  return press(wallet);
}

async function press(wallet) {
  if (!tab) throw new Error('no tab open');
  if (wallet) tab.wallet = wallet;
  const page = tab.page;
  await page.click('#go');
  await page.waitForFunction(
    () => {
      const go = document.getElementById('go');
      const status = document.getElementById('status');
      return go.textContent === 'Done' || (!go.disabled && status.className === 'err');
    },
    null,
    { timeout: 60000 },
  );
  const view = await page.evaluate(() => {
    const status = document.getElementById('status');
    const go = document.getElementById('go');
    return {
      status: status.textContent,
      cls: status.className,
      statusElements: status.children.length,
      button: go.textContent,
      disabled: go.disabled,
      title: document.title,
      heading: document.getElementById('title').textContent,
    };
  });
  return { ...view, httpStatus: tab.httpStatus, calls: tab.calls, errors: tab.errors };
}

async function loaded(page, response) {
  return { httpStatus: response ? response.status() : 0, text: await page.evaluate(() => document.body.innerText) };
}

async function reload() {
  if (!tab) throw new Error('no tab open');
  const response = await tab.page.reload();
  tab.httpStatus = response ? response.status() : 0;
  return loaded(tab.page, response);
}

async function visit(url) {
  if (!isLoopback(url)) throw new Error(`not a loopback page: ${url}`);
  const other = await newContext();
  try {
    const page = await other.newPage();
    return await loaded(page, await page.goto(url));
  } finally {
    await other.close();
  }
}

function reply(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

reply({ ready: true, version: browser.version() });
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    reply({ error: `bad command: ${e}` });
    continue;
  }
  if (cmd.op === 'quit') break;
  try {
    if (cmd.op === 'open') reply(await openTab(cmd.url, cmd.wallet));
    else if (cmd.op === 'press') reply(await press(cmd.wallet));
    else if (cmd.op === 'reload') reply(await reload());
    else if (cmd.op === 'visit') reply(await visit(cmd.url));
    else reply({ error: `unknown op ${cmd.op}` });
  } catch (e) {
    reply({ error: String(e && e.stack ? e.stack : e) });
  }
}
await browser.close();
