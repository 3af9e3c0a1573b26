// Browser checks of the host page (storage, hosting switch, offer, contracts,
// notices) against the scripted bridge: host states, disks, contracts and
// refusals scripted per case.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { addressA, addressB, alertOf, hostStateOf, scenarioOf, scriptedBridge, statusOf } from './bridge.mjs';

const GB = 1_000_000_000;
const at = 1_790_931_600; // 02 Oct 2026, 09:00 UTC

export const storageOf = (over = {}) => ({
  path: '/data/VelnarStorage/velnar-storage',
  allocated_bytes: 500 * GB,
  used_bytes: 20 * GB,
  disk_free_bytes: 1_100 * GB,
  ...over,
});

export const offerOf = (over = {}) => ({
  provider: addressA,
  price: '4400000',
  capacity_bytes: 400 * GB,
  max_duration: 105120,
  tolerance_bps: 500,
  auto_match: true,
  posted_at: at,
  used_bytes: 0,
  ...over,
});

/** A host state: no storage and an in-node wallet unless told otherwise. */
export function hostOf(over = {}) {
  const storage = over.storage === undefined ? null : over.storage;
  return {
    ...hostStateOf(over.alerts ?? []),
    blockers: storage ? [] : ['no_storage'],
    storage,
    ...over,
  };
}

export function contractOf(over = {}) {
  return {
    order_id: '42',
    slot: 1,
    owner: addressB,
    shard_bytes: 1_230_000_000,
    price: '2500000',
    first_period: 100,
    duration: 25920,
    step: 864,
    checks: 30,
    started_at: at - 86_400,
    expires_at: at + 80 * 86_400,
    status: 'active',
    collateral: '30000000',
    collateral_remaining: '30000000',
    earned: '1500000',
    speed_reward: '0',
    speed_rank: null,
    speed_points: 0,
    miss_count: 0,
    withdrawable: false,
    ...over,
  };
}

const preview = { floor_price: '4180000', collateral: '12345678', revenue_min: '9000000', revenue_max: '15000000', est_gas: '1234567890000' };

/** A scenario for the host page: the frame's answers plus the host commands. */
export function hostScenario({ state = hostOf(), contracts = [], answers = {}, status = statusOf() } = {}) {
  return scenarioOf({
    status,
    answers: {
      get_host_state: { ok: state },
      list_host_contracts: { ok: contracts },
      preview_offer: { ok: preview },
      get_order_book: {
        ok: { offers: [], open_orders: [], market_price: null, market_price_source: 'none', matched_bytes_24h: 0, updated_at: at },
      },
      get_price_history: { ok: [] },
      ...answers,
    },
  });
}

/** Registers the suites; `env` gives the served address, fresh pages and screenshots. */
export function hostSuites(env) {
  const errors = [];

  async function open(scenario) {
    const page = await env.newPage(false);
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(scriptedBridge, scenario);
    await page.goto(`${env.url()}/host`);
    await page.getByTestId('host-page').waitFor();
    return page;
  }
  /** Opens the page and waits until the host state has arrived. */
  async function loaded(scenario) {
    const page = await open(scenario);
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'get_host_state').length > 0);
    await page.waitForTimeout(150);
    return page;
  }
  const calls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c), cmd);
  const count = async (page, cmd) => (await calls(page, cmd)).length;
  const answer = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__bridge.answers[c] = r), [cmd, reply]);
  const enqueue = (page, cmd, reply) =>
    page.evaluate(([c, r]) => (window.__bridge.queue[c] ??= []).push(r), [cmd, reply]);
  const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__velnar_emit(n, p), [name, payload]);
  const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 5_000 });
  const toast = (page, text) => page.locator(`[data-testid=toasts] >> text=${JSON.stringify(text)}`).waitFor();
  // Dialogs pop in over 160 ms: pictures wait until they have settled.
  const shot = async (page, name) => {
    await page.waitForTimeout(300);
    await env.shot(page, name);
  };
  const hostingSwitch = (page) => page.getByRole('switch', { name: 'Hosting' });
  const autoSwitch = (page) => page.getByRole('switch', { name: 'Auto-match' });
  const postButton = (page, name = 'Post offer') => page.getByTestId('offer-panel').getByRole('button', { name, exact: true });
  const price = (page) => page.getByTestId('offer-price');
  const capacity = (page) => page.getByTestId('offer-capacity');
  const offerPanel = (page) => page.getByTestId('offer-panel');

  describe('the host page in Chromium: states', () => {
    it('shows a fresh node with an in-node wallet and no storage, and previews the starting offer once', async () => {
      const page = await loaded(hostScenario());
      assert.equal(await page.title(), 'Host storage | Velnar Node');
      assert.equal(await page.locator('h1.sr-only').textContent(), 'Host storage');
      assert.ok(await page.getByRole('button', { name: 'Choose folder' }).isEnabled());
      assert.ok(await hostingSwitch(page).isDisabled());
      assert.equal(await hostingSwitch(page).isChecked(), false);
      assert.equal(await page.getByTestId('offer-status').textContent(), 'Choose a storage folder first.');
      assert.ok(await postButton(page).isDisabled());
      assert.ok(await price(page).isEnabled());
      assert.equal(await price(page).inputValue(), '4.40');
      assert.equal(await capacity(page).inputValue(), '400');
      assert.equal(await page.locator('[data-testid=proof-alerts], [data-testid=metamask-notice], [data-testid=wsl-notice]').count(), 0);
      const previews = await calls(page, 'preview_offer');
      assert.deepEqual(previews.map((c) => c.args.req), [
        { price: '4400000', capacity_bytes: 400 * GB, max_duration: 105120, tolerance_bps: 500 },
      ]);
      assert.equal(await page.getByTestId('preview-collateral').textContent(), '12.35 ZODI');
      assert.equal(await page.getByTestId('preview-revenue').textContent(), '9.00 to 15.00 ZODI');
      assert.equal(
        await page.getByTestId('preview-revenue').getAttribute('title'),
        'Low end: 90% share at your lowest accepted price. High end: with the speed reward for the fastest third.',
      );
      assert.equal(await page.getByTestId('preview-fee').textContent(), '0.00000123 ETH');
      assert.match(await offerPanel(page).textContent(), /Per contract using all capacity for the max duration/);
      assert.equal(await page.getByLabel('Max duration').inputValue(), '105120');
      assert.equal(await page.getByLabel('Price tolerance').inputValue(), '500');
      const durations = await page.getByLabel('Max duration').locator('option').allTextContents();
      assert.deepEqual(durations.map((s) => s.trim()), ['1 hour · For fast demo', '30 days', '90 days', '180 days', '365 days']);
      const tolerances = await page.getByLabel('Price tolerance').locator('option').allTextContents();
      assert.deepEqual(tolerances.map((s) => s.trim()), ['0%', '1%', '3%', '5%', '10%', '15%']);
      // Contracts: the headers and one row across all of them.
      const headers = await page.locator('[data-testid=contracts] thead th').allTextContents();
      assert.deepEqual(headers.map((s) => s.trim()), ['Order / slot', 'Shard', 'Status', 'Collateral left', 'Earned', 'Speed reward', 'Speed rank', 'Misses', 'Ends', '']);
      const empty = page.locator('[data-testid=contracts] tbody td');
      assert.equal(await empty.count(), 1);
      assert.equal(await empty.getAttribute('colspan'), '10');
      assert.equal(await empty.textContent(), 'No contracts yet. Post an offer with auto-match on to receive shards.');
      await shot(page, 'host-fresh');
      await page.close();
    });

    it('shows the loading state while the host state is on its way', async () => {
      const page = await open(hostScenario({ answers: { get_host_state: { hang: true } } }));
      await page.getByTestId('offer-status').waitFor();
      assert.equal(await page.getByTestId('offer-status').textContent(), 'Not on the order book yet.');
      assert.ok(await page.getByRole('button', { name: 'Choose folder' }).isEnabled());
      assert.ok(await hostingSwitch(page).isDisabled());
      assert.ok(await price(page).isDisabled());
      assert.ok(await capacity(page).isDisabled());
      assert.ok(await autoSwitch(page).isDisabled());
      assert.ok(await postButton(page).isDisabled());
      assert.equal(await page.locator('[data-testid=proof-alerts], [data-testid=metamask-notice], [data-testid=wsl-notice]').count(), 0);
      // The preview does not wait for the state.
      await until(page, () => window.__bridge.calls.some((c) => c.cmd === 'preview_offer'));
      await shot(page, 'host-loading');
      await page.close();
    });

    it('disables storage, hosting and the offer for a MetaMask wallet and for missing WSL, with their notices', async () => {
      const cases = [
        {
          name: 'metamask',
          state: hostOf({ blockers: ['no_storage', 'metamask_wallet'] }),
          notice: 'metamask-notice',
          text: /Hosting needs a wallet created or imported in the node\s*Hosting signs a proof at every check without asking you, and MetaMask needs a click for each signature\. Renting keeps working with MetaMask\. To host, set up an in-node wallet\./,
        },
        {
          name: 'wsl',
          state: hostOf({ storage: storageOf(), offer: offerOf(), blockers: ['wsl_missing'] }),
          notice: 'wsl-notice',
          text: /Install WSL to host on Windows\s*Storage proofs are generated by a Linux prover\. Velnar runs it inside WSL for you; you never need to open WSL yourself\. Open PowerShell as administrator, run “wsl --install”, restart, then reopen Velnar\./,
        },
      ];
      for (const c of cases) {
        const page = await loaded(hostScenario({ state: c.state, answers: { open_url: { ok: null } } }));
        const notice = page.getByTestId(c.notice);
        assert.match(await notice.textContent(), c.text, c.name);
        assert.ok(await hostingSwitch(page).isDisabled(), c.name);
        assert.ok(await price(page).isDisabled(), c.name);
        assert.ok(await capacity(page).isDisabled(), c.name);
        assert.ok(await autoSwitch(page).isDisabled(), c.name);
        if (c.name === 'metamask') {
          assert.ok(await page.getByRole('button', { name: 'Choose folder' }).isDisabled());
          assert.ok(await postButton(page).isDisabled());
          assert.equal(await page.getByTestId('offer-status').textContent(), 'Not on the order book yet.');
        } else {
          assert.ok(await page.getByRole('button', { name: 'Withdraw offer' }).isDisabled());
          assert.ok(await postButton(page, 'Update offer').isDisabled());
          await notice.getByRole('button', { name: 'Open setup guide' }).click();
          await until(page, () => window.__bridge.calls.some((x) => x.cmd === 'open_url'));
          const [call] = await calls(page, 'open_url');
          assert.match(call.args.req.url, /^https:\/\//);
        }
        await shot(page, `host-${c.name}`);
        await page.close();
      }
    });

    it('shows hosting on with the last proof accepted, failed or the check missed', async () => {
      const texts = {
        accepted: 'Last proof accepted 02 Oct, 09:00 UTC.',
        failed: 'Last proof failed 02 Oct, 09:00 UTC.',
        missed: 'Check of 02 Oct, 09:00 UTC missed: the market sent collateral to the data owner.',
      };
      for (const [kind, text] of Object.entries(texts)) {
        const ok = kind === 'accepted';
        const last_proof = { period: 9, step: 1, at, ok, missed: kind === 'missed' };
        const state = hostOf({ storage: storageOf(), offer: offerOf(), enabled: true, last_proof });
        const page = await loaded(hostScenario({ state, contracts: [contractOf()] }));
        assert.ok(await hostingSwitch(page).isChecked());
        assert.ok(await hostingSwitch(page).isEnabled());
        const line = page.getByTestId('last-proof');
        assert.equal(await line.textContent(), text);
        const color = await line.evaluate((el) => getComputedStyle(el).color);
        if (ok) assert.notEqual(color, 'rgb(192, 38, 58)');
        else assert.equal(color, 'rgb(192, 38, 58)');
        assert.equal(await page.getByTestId('storage-path').textContent(), '/data/VelnarStorage/velnar-storage');
        assert.match(await page.getByTestId('storage-panel').textContent(), /20\.0 GB used\s*500 GB allocated\s*1\.10 TB free on disk/);
        assert.equal(await page.getByRole('progressbar', { name: 'Used' }).getAttribute('aria-valuenow'), '4');
        await shot(page, ok ? 'host-on-proof-ok' : `host-on-proof-${kind}`);
        await page.close();
      }
      // Hosting off: no proof line even when the node has one.
      const off = await loaded(hostScenario({ state: hostOf({ storage: storageOf(), last_proof: { period: 9, step: 1, at, ok: true } }) }));
      assert.equal(await off.getByTestId('last-proof').count(), 0);
      assert.ok(await hostingSwitch(off).isEnabled());
      assert.equal(await hostingSwitch(off).isChecked(), false);
      await shot(off, 'host-storage-off');
      await off.close();
    });

    it('shows a switch stored on but held by a locked wallet as blocked, with the unlock notice', async () => {
      const state = hostOf({ storage: storageOf(), offer: null, enabled: true, blockers: ['wallet_locked'] });
      const page = await loaded(hostScenario({ state }));
      const notice = page.getByTestId('locked-notice');
      assert.match(
        await notice.textContent(),
        /Unlock your wallet to host\s*Hosting signs a proof at every check with the wallet kept in the node, so it cannot run while the wallet is locked\. Once you unlock it, hosting that is switched on starts again by itself\./,
      );
      assert.ok(await hostingSwitch(page).isChecked());
      assert.ok(await hostingSwitch(page).isDisabled());
      assert.equal(await page.locator('[data-testid=metamask-notice], [data-testid=wsl-notice]').count(), 0);
      await shot(page, 'host-wallet-locked');
      await page.close();
    });

    it('titles the proof-alert notice for one and for three alerts, and hides it for none', async () => {
      const page = await loaded(hostScenario({ state: hostOf({ alerts: [alertOf(1)] }) }));
      const notice = page.getByTestId('proof-alerts');
      assert.equal(await notice.getByRole('alert').count(), 1);
      assert.match(await notice.textContent(), /^\s*A proof has a problem\s*A proof was missed\.02 Oct, 09:00 UTC\s*$/);
      await answer(page, 'get_host_state', { ok: hostOf({ alerts: [alertOf(1), alertOf(2), alertOf(3)] }) });
      await emit(page, 'node://proof-alert', alertOf(3));
      await page.locator('text=3 proofs have problems').waitFor();
      assert.equal(await notice.locator('li').count(), 3);
      await shot(page, 'host-alerts');
      await answer(page, 'get_host_state', { ok: hostOf() });
      await emit(page, 'node://proof-alert', alertOf(3));
      await notice.waitFor({ state: 'detached' });
      await page.close();
    });
  });

  describe('the host page in Chromium: storage', () => {
    const disksOf = (dataFree) => [
      { path: '/', label: '', total_bytes: 1_000 * GB, free_bytes: 300 * GB },
      { path: '/data', label: 'Data', total_bytes: 4_000 * GB, free_bytes: dataFree },
    ];

    it('proposes the disk with most free space, its folder and at most 500 GB', async () => {
      for (const [free, disk, folder, allocation] of [
        [1_200 * GB, '/data', '/data/VelnarStorage', '500'],
        [120 * GB, '/', '/VelnarStorage', '300'],
      ]) {
        const page = await loaded(hostScenario({ answers: { list_disks: { ok: disksOf(free) } } }));
        await page.getByRole('button', { name: 'Choose folder' }).click();
        const dialog = page.getByRole('dialog', { name: 'Choose folder' });
        await dialog.waitFor();
        assert.equal(await dialog.getByRole('radio', { checked: true }).getAttribute('value'), disk);
        assert.equal(await dialog.getByLabel('Folder').inputValue(), folder);
        assert.equal(await dialog.getByLabel('Allocate').inputValue(), allocation);
        assert.match(await dialog.locator('fieldset').textContent(), /Disk\s*\/\s*300 GB free of 1\.00 TB\s*Data/);
        if (disk === '/data') {
          await shot(page, 'host-storage-dialog');
          // Another disk proposes its folder and keeps the allocation.
          await dialog.getByRole('radio', { name: /^\// }).check();
          assert.equal(await dialog.getByLabel('Folder').inputValue(), '/VelnarStorage');
          assert.equal(await dialog.getByLabel('Allocate').inputValue(), '500');
        }
        await page.close();
      }
    });

    it('saves 1.5 GB as 1,500,000,000 bytes, and an empty allocation as 0 which the node refuses', async () => {
      const page = await loaded(
        hostScenario({
          answers: { list_disks: { ok: disksOf(1_200 * GB) }, set_storage_location: { ok: storageOf({ used_bytes: 0 }) } },
        }),
      );
      const dialog = page.getByRole('dialog', { name: 'Choose folder' });
      await page.getByRole('button', { name: 'Choose folder' }).click();
      await dialog.getByLabel('Allocate').fill('');
      await enqueue(page, 'set_storage_location', { err: { code: 'INVALID_INPUT', message: 'The allocated space must be greater than 0.' } });
      await dialog.getByRole('button', { name: 'Save location' }).click();
      await toast(page, 'The allocated space must be greater than 0.');
      assert.deepEqual((await calls(page, 'set_storage_location'))[0].args.req, { path: '/data/VelnarStorage', allocated_bytes: 0 });
      assert.ok(await dialog.isVisible());
      assert.equal(await dialog.getByLabel('Folder').inputValue(), '/data/VelnarStorage');
      const states = await count(page, 'get_host_state');
      await dialog.getByLabel('Allocate').fill('1.5');
      await answer(page, 'get_host_state', { ok: hostOf({ storage: storageOf({ allocated_bytes: 1.5 * GB, used_bytes: 0 }) }) });
      await dialog.getByRole('button', { name: 'Save location' }).click();
      await dialog.waitFor({ state: 'detached' });
      await toast(page, 'Storage location saved.');
      assert.deepEqual((await calls(page, 'set_storage_location'))[1].args.req, { path: '/data/VelnarStorage', allocated_bytes: 1_500_000_000 });
      await until(page, (n) => window.__bridge.calls.filter((c) => c.cmd === 'get_host_state').length > n, states);
      await page.getByTestId('storage-path').waitFor();
      // The storage sync proposes the allocation, rounded down so that it holds.
      assert.equal(await capacity(page).inputValue(), '1');
      await page.close();
    });

    it('opens "Change" on the disk holding the folder, where the node refuses a second location', async () => {
      const storage = storageOf({ path: 'd:\\VelnarStorage\\velnar-storage', allocated_bytes: 250 * GB });
      const page = await loaded(
        hostScenario({
          state: hostOf({ storage }),
          answers: {
            list_disks: {
              ok: [
                { path: 'C:\\', label: 'System', total_bytes: 500 * GB, free_bytes: 400 * GB },
                { path: 'D:\\', label: '', total_bytes: 2_000 * GB, free_bytes: 100 * GB },
              ],
            },
            set_storage_location: { err: { code: 'CONFLICT', message: 'A storage folder is already set; remove it first.' } },
          },
        }),
      );
      await page.getByTestId('storage-panel').getByRole('button', { name: 'Change' }).click();
      const dialog = page.getByRole('dialog', { name: 'Choose folder' });
      await dialog.waitFor();
      assert.equal(await dialog.getByRole('radio', { checked: true }).getAttribute('value'), 'D:\\');
      assert.equal(await dialog.getByLabel('Folder').inputValue(), 'd:\\VelnarStorage\\velnar-storage');
      assert.equal(await dialog.getByLabel('Allocate').inputValue(), '250');
      await dialog.getByRole('radio', { name: /System/ }).check();
      assert.equal(await dialog.getByLabel('Folder').inputValue(), 'C:\\VelnarStorage');
      await dialog.getByRole('button', { name: 'Save location' }).click();
      await toast(page, 'A storage folder is already set; remove it first.');
      assert.ok(await dialog.isVisible());
      assert.ok(await dialog.getByRole('button', { name: 'Save location' }).isEnabled());
      await page.close();
    });

    it('leaves the dialog closed and says why when the disks cannot be listed', async () => {
      const page = await loaded(hostScenario({ answers: { list_disks: { err: { code: 'INTERNAL', message: 'No disks.' } } } }));
      await page.getByRole('button', { name: 'Choose folder' }).click();
      await toast(page, 'No disks.');
      assert.equal(await page.getByRole('dialog').count(), 0);
      await page.close();
    });

    it('opens the dialog over a mount table that repeats mount points, each disk once', async () => {
      const shm = (label, free) => ({ path: '/dev/shm', label, total_bytes: 8 * GB, free_bytes: free });
      const pts = { path: '/dev/pts', label: 'devpts', total_bytes: 0, free_bytes: 0 };
      const list = [
        { path: '/', label: 'overlay', total_bytes: 100 * GB, free_bytes: 66_900_000_000 },
        pts,
        shm('shm', 8 * GB),
        pts,
        shm('tmpfs', 8 * GB),
        { label: 'no path' },
      ];
      const page = await loaded(hostScenario({ answers: { list_disks: { ok: list } } }));
      await page.getByRole('button', { name: 'Choose folder' }).click();
      const dialog = page.getByRole('dialog', { name: 'Choose folder' });
      await dialog.waitFor();
      const radios = dialog.getByRole('radio');
      assert.deepEqual(await radios.evaluateAll((els) => els.map((e) => e.value)), ['/', '/dev/pts', '/dev/shm']);
      assert.equal(await dialog.getByRole('radio', { checked: true }).getAttribute('value'), '/');
      // 66.9 GB free proposes the whole 66 GB that fit, which the node takes.
      assert.equal(await dialog.getByLabel('Allocate').inputValue(), '66');
      await dialog.getByRole('radio', { name: /shm/ }).check();
      assert.equal(await dialog.getByLabel('Folder').inputValue(), '/dev/shm/VelnarStorage');
      await shot(page, 'host-storage-dialog-repeated-mounts');
      await page.close();
    });

    it('tells what removal costs for no and for one active contract, and removes', async () => {
      const none = await loaded(hostScenario({ state: hostOf({ storage: storageOf() }), contracts: [contractOf({ status: 'ended' })] }));
      await none.getByRole('button', { name: 'Remove', exact: true }).click();
      const dialog = none.getByRole('dialog', { name: 'Remove storage location?' });
      assert.match(await dialog.textContent(), /No active contract keeps shards here\. Hosting is switched off until you choose a new folder\./);
      await none.close();

      const page = await loaded(
        hostScenario({
          state: hostOf({ storage: storageOf(), enabled: true }),
          contracts: [
            contractOf({ collateral_remaining: '12500000' }),
            contractOf({ slot: 2, status: 'terminated', collateral_remaining: '0' }),
            contractOf({ slot: 3, status: 'withdrawn', collateral_remaining: '99000000' }),
          ],
          answers: { remove_storage_location: { ok: { affected_contracts: 1, collateral_at_risk: '12500000' } } },
        }),
      );
      await page.getByRole('button', { name: 'Remove', exact: true }).click();
      const confirm = page.getByRole('dialog', { name: 'Remove storage location?' });
      assert.match(
        await confirm.textContent(),
        /1 active contract keep shards in this folder\. Without them your node misses the next proofs: the first miss sends 50% of collateral to the data owner, the second sends all of it \(12\.50 ZODI at risk\)\. Hosting is switched off\./,
      );
      await shot(page, 'host-removal');
      const states = await count(page, 'get_host_state');
      await answer(page, 'get_host_state', { ok: hostOf() });
      await confirm.getByRole('button', { name: 'Remove location' }).click();
      await confirm.waitFor({ state: 'detached' });
      await toast(page, 'Storage location removed. Hosting is off.');
      assert.ok((await count(page, 'get_host_state')) > states);
      await page.getByRole('button', { name: 'Choose folder' }).waitFor();
      await page.close();
    });
  });

  describe('the host page in Chromium: hosting switch and offer', () => {
    it('flips the hosting switch back when the node refuses, taking no change meanwhile, then refetches', async () => {
      const page = await loaded(
        hostScenario({
          state: hostOf({ storage: storageOf() }),
          answers: {
            set_hosting_enabled: {
              delay: 400,
              err: { code: 'RULE', message: 'Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.' },
            },
          },
        }),
      );
      const states = await count(page, 'get_host_state');
      const statuses = await count(page, 'get_status');
      await hostingSwitch(page).click();
      assert.ok(await hostingSwitch(page).isChecked());
      assert.ok(await hostingSwitch(page).isDisabled(), 'no new change while the call runs');
      await hostingSwitch(page).click({ force: true });
      await toast(page, 'Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.');
      await until(page, () => !document.querySelector('[data-testid=hosting-switch] input')?.disabled);
      assert.equal(await hostingSwitch(page).isChecked(), false);
      assert.deepEqual((await calls(page, 'set_hosting_enabled')).map((c) => c.args.req), [{ enabled: true }]);
      assert.equal(await count(page, 'get_host_state'), states + 1);
      assert.equal(await count(page, 'get_status'), statuses + 1);

      await answer(page, 'set_hosting_enabled', { ok: hostOf({ storage: storageOf(), enabled: true }) });
      await answer(page, 'get_host_state', { ok: hostOf({ storage: storageOf(), enabled: true }) });
      await hostingSwitch(page).click();
      await toast(page, 'Hosting is on.');
      await until(page, () => document.querySelector('[data-testid=hosting-switch] input')?.checked === true);
      await page.close();
    });

    it('checks price and capacity texts as typed', async () => {
      const page = await loaded(hostScenario({ state: hostOf({ storage: storageOf({ allocated_bytes: 500 * GB, used_bytes: 20 * GB }) }) }));
      assert.equal(await capacity(page).inputValue(), '500');
      for (const [text, error] of [
        ['0', 'Enter a price above zero.'],
        ['0.00', 'Enter a price above zero.'],
        ['4.4000001', 'Enter a price above zero.'],
        ['1,5', 'Use a point as the decimal separator, as in 1.5.'],
      ]) {
        await price(page).fill(text);
        await page.getByTestId('offer-panel').locator(`.help.error:text-is("${error}")`).waitFor();
        assert.ok(await postButton(page).isDisabled(), text);
        assert.equal(await page.getByTestId('preview-collateral').textContent(), '—', text);
      }
      await price(page).fill('1,250.5');
      await until(page, () => window.__bridge.calls.at(-1)?.args?.req?.price === '1250500000');
      assert.equal(await page.locator('text=Enter a price above zero.').count(), 0);
      assert.ok(await postButton(page).isEnabled());
      for (const text of ['abc', '0']) {
        await capacity(page).fill(text);
        await page.getByTestId('offer-panel').locator('.help.error:text-is("Enter a capacity above zero.")').waitFor();
        assert.ok(await postButton(page).isDisabled(), text);
      }
      await capacity(page).fill('600');
      await page.locator('text=At most 500 GB, the space allocated to your storage folder.').waitFor();
      assert.ok(await postButton(page).isDisabled());
      await shot(page, 'host-offer-errors');
      // The shards already held count inside the offer: the whole allocation may be offered.
      await capacity(page).fill('500');
      assert.ok(await postButton(page).isEnabled());
      await page.close();
    });

    it('proposes the allocation rounded down and sends what it shows, refused above the allocation', async () => {
      const page = await loaded(hostScenario({ state: hostOf({ storage: storageOf({ allocated_bytes: 488_500_000_000, used_bytes: 0 }) }) }));
      assert.equal(await capacity(page).inputValue(), '488');
      await until(page, () => window.__bridge.calls.at(-1)?.args?.req?.capacity_bytes !== undefined);
      assert.equal((await calls(page, 'preview_offer')).at(-1).args.req.capacity_bytes, 488 * GB);
      assert.ok(await postButton(page).isEnabled());
      await capacity(page).fill('489');
      await page.locator('text=At most 489 GB, the space allocated to your storage folder.').waitFor();
      assert.ok(await postButton(page).isDisabled());
      await page.close();
    });

    it('updates an offer of the whole allocation once shards arrived', async () => {
      const state = hostOf({ storage: storageOf({ allocated_bytes: 2 * GB, used_bytes: 65_700 }), offer: offerOf({ capacity_bytes: 2 * GB }) });
      const page = await loaded(hostScenario({ state }));
      assert.equal(await capacity(page).inputValue(), '2');
      await until(page, () => window.__bridge.calls.at(-1)?.args?.req?.capacity_bytes === 2_000_000_000);
      assert.equal(await page.getByTestId('offer-panel').locator('.help.error').count(), 0);
      assert.ok(await postButton(page, 'Update offer').isEnabled());
      await page.close();
    });

    it('shows only the answer to the newest price', async () => {
      const page = await loaded(hostScenario({ state: hostOf({ storage: storageOf() }) }));
      await enqueue(page, 'preview_offer', { delay: 600, ok: { ...preview, collateral: '4000000' } });
      await enqueue(page, 'preview_offer', { delay: 50, ok: { ...preview, collateral: '4500000' } });
      const before = await count(page, 'preview_offer');
      await price(page).fill('4');
      await price(page).fill('4.5');
      await page.locator('[data-testid=preview-collateral]:text-is("4.50 ZODI")').waitFor();
      await page.waitForTimeout(800);
      assert.equal(await page.getByTestId('preview-collateral').textContent(), '4.50 ZODI');
      const sent = (await calls(page, 'preview_offer')).slice(before).map((c) => c.args.req.price);
      assert.deepEqual(sent, ['4000000', '4500000']);
      // A failed preview empties the box, without a toast.
      await enqueue(page, 'preview_offer', { err: { code: 'INVALID_INPUT', message: 'No.' } });
      await price(page).fill('5');
      await page.locator('[data-testid=preview-collateral]:text-is("—")').waitFor();
      assert.equal(await page.locator('[data-testid=toasts] [role=alert]').count(), 0);
      await page.close();
    });

    it('loads the form from the offer and re-posts its exact price and its shown capacity after a duration edit', async () => {
      const offer = offerOf({ price: '4123456', capacity_bytes: 488_500_000_000, max_duration: 26000, tolerance_bps: 300, auto_match: false });
      const state = hostOf({ storage: storageOf({ allocated_bytes: 1_000 * GB, used_bytes: 0 }), offer });
      const posted = { tx_hash: '0x01', gas_paid: '1', offer: { ...offer, posted_at: at + 60 } };
      const page = await loaded(hostScenario({ state, answers: { post_offer: { ok: posted } } }));
      assert.equal(await price(page).inputValue(), '4.123456');
      assert.equal(await capacity(page).inputValue(), '489');
      assert.equal(await page.getByLabel('Max duration').inputValue(), '25920');
      assert.equal(await page.getByLabel('Price tolerance').inputValue(), '300');
      assert.equal(await autoSwitch(page).isChecked(), false);
      assert.ok(await page.getByRole('button', { name: 'Withdraw offer' }).isEnabled());
      await page.getByLabel('Max duration').selectOption({ label: '180 days' });
      await until(page, () => window.__bridge.calls.at(-1)?.args?.req?.max_duration === 51840);
      assert.deepEqual((await calls(page, 'preview_offer')).at(-1).args.req, {
        price: '4123456',
        capacity_bytes: 489 * GB,
        max_duration: 51840,
        tolerance_bps: 300,
      });
      await shot(page, 'host-offer');
      const states = await count(page, 'get_host_state');
      await answer(page, 'get_host_state', { ok: { ...state, offer: posted.offer } });
      await postButton(page, 'Update offer').click();
      await toast(page, 'Offer posted on the order book.');
      assert.deepEqual((await calls(page, 'post_offer'))[0].args.req, {
        price: '4123456',
        capacity_bytes: 489 * GB,
        max_duration: 51840,
        tolerance_bps: 300,
        auto_match: false,
      });
      await until(page, (n) => window.__bridge.calls.filter((c) => c.cmd === 'get_host_state').length > n, states);
      // The re-posted offer reloads the form: 26000 periods again give 90 days.
      await until(page, () => document.querySelector('[data-testid=offer-panel] select')?.value === '25920');
      // A typed capacity is the user's own and is sent as typed.
      await capacity(page).fill('300');
      await postButton(page, 'Update offer').click();
      await until(page, () => window.__bridge.calls.filter((c) => c.cmd === 'post_offer').length === 2);
      assert.equal((await calls(page, 'post_offer'))[1].args.req.capacity_bytes, 300 * GB);
      await page.close();
    });

    it('changes auto-match only with an offer, one change at a time', async () => {
      const bare = await loaded(hostScenario({ state: hostOf({ storage: storageOf() }), answers: { post_offer: { ok: { tx_hash: '0x1', gas_paid: '1' } } } }));
      await autoSwitch(bare).click();
      assert.equal(await autoSwitch(bare).isChecked(), false);
      await bare.waitForTimeout(200);
      assert.equal(await count(bare, 'set_auto_match'), 0);
      await postButton(bare).click();
      await toast(bare, 'Offer posted on the order book.');
      assert.equal((await calls(bare, 'post_offer'))[0].args.req.auto_match, false);
      await bare.close();

      const state = hostOf({ storage: storageOf(), offer: offerOf() });
      const page = await loaded(hostScenario({ state, answers: { set_auto_match: { delay: 400, ok: { tx_hash: '0x2', gas_paid: '1' } } } }));
      await autoSwitch(page).click();
      assert.ok(await autoSwitch(page).isDisabled(), 'no new change while the transaction runs');
      await autoSwitch(page).click({ force: true });
      await toast(page, 'Auto-match is off. You will not receive new contracts.');
      await until(page, () => !document.querySelector('[data-testid=auto-match] input').disabled);
      assert.deepEqual((await calls(page, 'set_auto_match')).map((c) => c.args.req), [{ enabled: false }]);
      assert.equal(await autoSwitch(page).isChecked(), false);
      await answer(page, 'set_auto_match', { err: { code: 'CHAIN_ERROR', message: 'The chain refused.' } });
      await autoSwitch(page).click();
      await toast(page, 'The chain refused.');
      await until(page, () => !document.querySelector('[data-testid=auto-match] input').disabled);
      assert.equal(await autoSwitch(page).isChecked(), false, 'flipped back after the refusal');
      await page.close();
    });

    it('withdraws the offer after its confirmation', async () => {
      const state = hostOf({ storage: storageOf(), offer: offerOf() });
      const page = await loaded(hostScenario({ state, answers: { withdraw_offer: { ok: { tx_hash: '0x3', gas_paid: '1' } } } }));
      await page.getByRole('button', { name: 'Withdraw offer' }).click();
      const dialog = page.getByRole('dialog', { name: 'Withdraw your offer?' });
      assert.match(
        await dialog.textContent(),
        /Your offer leaves the order book and no new orders will match you\. Contracts you already hold keep running and keep their collateral locked\./,
      );
      await shot(page, 'host-offer-withdrawal');
      await answer(page, 'get_host_state', { ok: hostOf({ storage: storageOf() }) });
      await dialog.getByRole('button', { name: 'Withdraw offer' }).click();
      await dialog.waitFor({ state: 'detached' });
      await toast(page, 'Offer withdrawn. Existing contracts keep running.');
      await postButton(page).waitFor();
      assert.equal(await page.getByTestId('offer-status').textContent(), 'Not on the order book yet.');
      await page.close();
    });

    it('opens the order book beside the panels, which then stack, and closes it', async () => {
      const page = await loaded(hostScenario({ state: hostOf({ storage: storageOf(), offer: offerOf() }) }));
      const toggle = page.getByRole('button', { name: 'Order book', exact: true });
      assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
      assert.equal(await toggle.getAttribute('aria-controls'), null);
      const top = (id) => page.getByTestId(id).evaluate((el) => Math.round(el.getBoundingClientRect().top));
      assert.equal(await top('storage-panel'), await top('offer-panel'));
      await toggle.click();
      await page.locator('#book-panel').waitFor();
      assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
      assert.equal(await toggle.getAttribute('aria-controls'), 'book-panel');
      assert.ok((await top('offer-panel')) > (await top('storage-panel')));
      await shot(page, 'host-book');
      await page.getByRole('button', { name: 'Close the order book' }).click();
      await page.locator('#book-panel').waitFor({ state: 'detached' });
      assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
      await page.close();
    });
  });

  describe('the host page in Chromium: contracts', () => {
    const rows = () => [
      contractOf({ order_id: '45', slot: 0, status: 'active', speed_rank: 2, speed_reward: '250000' }),
      contractOf({ order_id: '44', slot: 2, status: 'missed_once', miss_count: 1 }),
      contractOf({ order_id: '43', slot: 1, status: 'terminated', miss_count: 2, collateral_remaining: '0' }),
      contractOf({ order_id: '42', slot: 1, status: 'ended', collateral_remaining: '25000000', withdrawable: true }),
      contractOf({ order_id: '41', slot: 0, status: 'ended', withdrawable: false }),
      contractOf({ order_id: '40', slot: 0, status: 'withdrawn', collateral_remaining: '0' }),
    ];

    it('draws each contract with its tone, pill, rank, misses and the "Withdraw" of withdrawable ones', async () => {
      const page = await loaded(hostScenario({ state: hostOf({ storage: storageOf() }), contracts: rows() }));
      const body = page.locator('[data-testid=contracts] tbody tr');
      await body.nth(5).waitFor();
      const texts = await body.allTextContents();
      assert.match(texts[0], /#45\s*\/ 0\s*1\.23 GB\s*Active\s*30\.00\s*\/ 30\.00\s*1\.50\s*0\.25\s*2\s*0\s*21 Dec 2026\s*09:00 UTC/);
      assert.match(texts[1], /#44\s*\/ 2.*Missed once.*—\s*1/);
      assert.match(texts[5], /#40.*Withdrawn\s*0\.00\s*\/ 30\.00/);
      const tones = await body.evaluateAll((trs) => trs.map((tr) => tr.className.match(/tone-\w+/)?.[0] ?? ''));
      assert.deepEqual(tones, ['', 'tone-warn', 'tone-danger', '', '', '']);
      assert.equal(await body.nth(0).locator('strong').getAttribute('title'), `Data owner ${addressB}`);
      const misses = await page.getByTestId('misses').evaluateAll((els) =>
        els.map((el) => [el.textContent, getComputedStyle(el).fontWeight, getComputedStyle(el).color]),
      );
      assert.equal(misses[0][1], '400');
      assert.notEqual(misses[0][2], 'rgb(192, 38, 58)');
      assert.deepEqual(misses[1], ['1', '700', 'rgb(192, 38, 58)']);
      const withdraws = page.getByRole('button', { name: 'Withdraw collateral' });
      assert.equal(await withdraws.count(), 1);
      assert.equal((await withdraws.textContent()).trim(), 'Withdraw');
      assert.match(await body.nth(3).textContent(), /#42/);
      assert.equal(await body.nth(3).getByRole('button').count(), 1);
      await shot(page, 'host-contracts');
      // Narrower, the columns drop in their order.
      const shown = () =>
        page.locator('[data-testid=contracts] thead th').evaluateAll((ths) =>
          ths.filter((th) => getComputedStyle(th).display !== 'none').map((th) => th.textContent.trim()),
        );
      await page.setViewportSize({ width: 1020, height: 720 });
      assert.deepEqual(await shown(), ['Order / slot', 'Shard', 'Status', 'Collateral left', 'Earned', 'Misses', 'Ends', '']);
      await page.setViewportSize({ width: 700, height: 720 });
      assert.deepEqual(await shown(), ['Order / slot', 'Status', 'Collateral left', 'Earned', 'Misses', 'Ends', '']);
      await page.setViewportSize({ width: 640, height: 720 });
      assert.deepEqual(await shown(), ['Order / slot', 'Status', 'Collateral left', 'Earned', 'Misses', '']);
      await page.close();
    });

    it('withdraws 25.00 ZODI of collateral and closes the confirmation even when a refresh fails', async () => {
      const page = await loaded(
        hostScenario({
          state: hostOf({ storage: storageOf() }),
          contracts: rows(),
          answers: { withdraw_collateral: { err: { code: 'CHAIN_ERROR', message: 'The market refused the withdrawal.' } } },
        }),
      );
      await page.getByRole('button', { name: 'Withdraw collateral' }).click();
      const dialog = page.getByRole('dialog', { name: 'Withdraw collateral?' });
      assert.match(
        await dialog.textContent(),
        /25\.00 ZODI of collateral for order #42, slot 1 returns to your wallet\. The contract is closed for good and its shard can be deleted\./,
      );
      const confirm = dialog.getByRole('button', { name: 'Withdraw collateral' });
      assert.match(await confirm.getAttribute('class'), /\bprimary\b/);
      await shot(page, 'host-withdrawal');
      // A refused withdrawal keeps the confirmation and the row.
      await confirm.click();
      await toast(page, 'The market refused the withdrawal.');
      assert.ok(await dialog.isVisible());
      // A refetch meanwhile does not change what is asked or sent.
      await answer(page, 'list_host_contracts', { ok: rows().map((r) => ({ ...r, collateral_remaining: '1' })) });
      await emit(page, 'node://host-contract-updated', {});
      await page.waitForTimeout(150);
      assert.match(await dialog.textContent(), /25\.00 ZODI of collateral/);
      await answer(page, 'withdraw_collateral', { ok: { tx_hash: '0x4', gas_paid: '1', amount: '25000000' } });
      await answer(page, 'list_host_contracts', { err: { code: 'INTERNAL', message: 'The database is busy.' } });
      const kpis = await count(page, 'get_kpis');
      await confirm.click();
      await toast(page, '25.00 ZODI returned to your wallet.');
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual((await calls(page, 'withdraw_collateral')).map((c) => c.args.req), [
        { order_id: '42', slot: 1 },
        { order_id: '42', slot: 1 },
      ]);
      assert.ok((await count(page, 'get_kpis')) > kpis);
      assert.equal(await page.locator('[data-testid=toasts] >> text=The database is busy.').count(), 0);
      await page.close();
    });

    it('follows a contract event with the contracts, the storage used and the last proof', async () => {
      const state = hostOf({ storage: storageOf({ used_bytes: 0 }), enabled: true });
      const page = await loaded(hostScenario({ state, contracts: [] }));
      await page.getByTestId('contracts-empty').waitFor();
      assert.equal(await page.getByTestId('last-proof').count(), 0);
      await answer(page, 'list_host_contracts', { ok: [contractOf({ status: 'ended', withdrawable: true })] });
      await answer(page, 'get_host_state', {
        ok: { ...state, storage: storageOf({ used_bytes: 1_230_000_000 }), last_proof: { period: 9, step: 1, at, ok: true } },
      });
      await emit(page, 'node://host-contract-updated', contractOf());
      await page.getByRole('button', { name: 'Withdraw collateral' }).waitFor();
      await page.getByTestId('last-proof').waitFor();
      assert.match(await page.getByTestId('storage-panel').textContent(), /1\.23 GB used/);
      await page.close();
    });

    it('threw nothing', () => {
      assert.deepEqual(errors, []);
    });
  });
}
