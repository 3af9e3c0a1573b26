// Browser checks of the frame (routing, views, badge), the lock screen, the
// wallet panel and the onboarding page, against the scripted bridge.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  addressA,
  addressB,
  alertOf,
  hostStateOf,
  phraseOne,
  phraseTwo,
  scenarioOf,
  scriptedBridge,
  statusOf,
  walletOf,
} from './bridge.mjs';

const hex64 = 'ab'.repeat(16) + 'CD'.repeat(16);
const notOnboarded = (overrides = {}) =>
  statusOf({ onboarded: false, wallet: null, backup: { confirmed: false, confirm_indices: null }, ...overrides });
const lockedStatus = (overrides = {}) => statusOf({ locks: { wallet: true, root_key: true }, ...overrides });

/** Registers the suites; `env` gives the served address, fresh pages and screenshots. */
export function frameSuites(env) {
  const errors = [];
  const consoleLines = [];

  async function open(scenario, path = '/rent') {
    const page = await env.newPage(false);
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => consoleLines.push(m.text()));
    await page.addInitScript(scriptedBridge, scenario);
    await page.goto(`${env.url()}${path}`);
    return page;
  }
  const calls = (page, cmd) => page.evaluate((c) => window.__bridge.calls.filter((x) => x.cmd === c), cmd);
  const answer = (page, cmd, reply) => page.evaluate(([c, r]) => (window.__bridge.answers[c] = r), [cmd, reply]);
  const enqueue = (page, cmd, reply) =>
    page.evaluate(([c, r]) => (window.__bridge.queue[c] ??= []).push(r), [cmd, reply]);
  const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__velnar_emit(n, p), [name, payload]);
  // Dialogs pop in over 160 ms: pictures wait until they have settled.
  const shot = async (page, name) => {
    await page.waitForTimeout(300);
    await env.shot(page, name);
  };
  const pathOf = (page) => new URL(page.url()).pathname;
  const frameShown = (page) => page.locator('nav[aria-label=Main]').waitFor();
  // Client-side navigation, as a link in the page would do it.
  const follow = (page, href) =>
    page.evaluate((h) => {
      const a = document.createElement('a');
      a.href = h;
      document.body.append(a);
      a.click();
      a.remove();
    }, href);

  describe('the frame in Chromium', () => {
    it('sends "/" of an onboarded node to "/rent" in place of its history entry', async () => {
      const page = await open(scenarioOf(), '/');
      await page.waitForURL('**/rent');
      await frameShown(page);
      assert.equal(await page.getAttribute('nav a[href="/rent"]', 'aria-current'), 'page');
      assert.equal(await page.getAttribute('nav a[href="/host"]', 'aria-current'), null);
      await page.goBack();
      assert.equal(page.url(), 'about:blank');
      await page.close();
    });

    it('keeps "/host" and sends "/rent" of a node not onboarded to "/onboarding"', async () => {
      const host = await open(scenarioOf(), '/host');
      await frameShown(host);
      assert.equal(pathOf(host), '/host');
      assert.equal(await host.getAttribute('nav a[href="/host"]', 'aria-current'), 'page');
      await host.close();

      const page = await open(scenarioOf({ status: notOnboarded() }), '/rent');
      await page.waitForURL('**/onboarding');
      await page.getByTestId('onboarding-wallet').waitFor();
      assert.equal(await page.locator('nav[aria-label=Main]').count(), 0);
      assert.equal(await page.title(), 'Set up Velnar Node | Velnar Node');
      await page.close();
    });

    it('shows the frame, its wallet button, network line and alert badge', async () => {
      const page = await open(scenarioOf({ alerts: [alertOf(1), alertOf(2)] }));
      await frameShown(page);
      await page.waitForSelector('nav a[href="/host"] .badge');
      assert.equal(await page.textContent('nav a[href="/host"] .badge'), '2');
      const wallet = page.getByTestId('sidebar-wallet');
      assert.match(await wallet.textContent(), /0x1234…5678\s*In-node wallet/);
      assert.equal(await wallet.getAttribute('title'), 'Open the wallet');
      assert.equal(await wallet.getAttribute('aria-haspopup'), 'dialog');
      assert.ok(await page.locator('text=Arbitrum devnode (local)').isVisible());
      assert.equal(await page.getByTestId('mock-badge').count(), 0, 'inside the shell there is no mock badge');
      assert.equal(await page.locator('aside [data-testid=toasts]').count(), 1, 'toasts dock in the sidebar');
      await shot(page, 'frame');
      // A new alert reloads the host state; the badge follows it.
      await answer(page, 'get_host_state', { ok: hostStateOf([alertOf(1), alertOf(2), alertOf(3)]) });
      await emit(page, 'node://proof-alert', alertOf(3));
      await page.waitForSelector('nav a[href="/host"] .badge:text-is("3")');
      assert.equal((await calls(page, 'list_host_contracts')).length, 1);
      await page.close();

      const quiet = await open(scenarioOf());
      await frameShown(quiet);
      await quiet.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'list_host_contracts'));
      await quiet.waitForTimeout(100);
      assert.equal(await quiet.locator('nav .badge').count(), 0);
      await quiet.close();
    });

    it('shows no lock for a locked files key without a wallet, and the lock screen on "/onboarding"', async () => {
      const page = await open(scenarioOf({ status: statusOf({ wallet: null, locks: { wallet: false, root_key: true } }) }));
      await frameShown(page);
      assert.equal(await page.getByTestId('lock-screen').count(), 0);
      assert.equal(await page.getByTestId('sidebar-wallet').count(), 0);
      await page.close();

      const pending = { confirmed: false, confirm_indices: [3, 7, 11] };
      const onboarding = await open(
        scenarioOf({ status: lockedStatus({ onboarded: false, backup: pending }) }),
        '/onboarding',
      );
      await onboarding.getByTestId('lock-screen').waitFor();
      assert.equal(pathOf(onboarding), '/onboarding');
      assert.equal(await onboarding.locator('[data-testid^=onboarding-]').count(), 0);
      await onboarding.close();
    });

    it('retries the first load while the node is still starting, and shows a failed start', async () => {
      const starting = { err: { code: 'NOT_ONBOARDED', message: 'Velnar Node is still starting, try again in a moment' } };
      const page = await open(scenarioOf({ queue: { get_status: [starting, starting] } }));
      await page.locator('text=Connecting to your node…').waitFor();
      await frameShown(page);
      assert.equal((await calls(page, 'get_status')).length, 3);
      await page.close();

      const hanging = await open(scenarioOf({ answers: { get_status: { hang: true } } }));
      await hanging.locator('[aria-busy=true]:has-text("Connecting to your node…")').waitFor();
      await shot(hanging, 'connecting');
      await hanging.close();

      const message = 'Velnar Node could not start: the data folder is not writable.';
      const failed = await open(scenarioOf({ answers: { get_status: { err: { code: 'INTERNAL', message } } } }));
      await failed.getByTestId('start-error').waitFor();
      assert.equal(await failed.getByTestId('start-error').textContent(), message);
      await failed.waitForTimeout(1500);
      assert.equal((await calls(failed, 'get_status')).length, 1, 'a failed start is not retried');
      await shot(failed, 'connecting-failed');
      await failed.close();
    });
  });

  describe('the lock screen in Chromium', () => {
    it('unlocks with the password as typed and tells a wrong one from other failures', async () => {
      const page = await open(scenarioOf({ status: lockedStatus() }));
      await page.getByTestId('lock-screen').waitFor();
      assert.ok(await page.locator('text=Enter your password to unlock your wallet and your files.').isVisible());
      assert.ok(await page.getByTestId('unlock').isDisabled());
      await shot(page, 'lock-password');

      const field = page.getByTestId('unlock-password');
      await answer(page, 'unlock_wallet', { err: { code: 'WALLET_LOCKED', message: 'Wrong password.' } });
      await field.fill('hunter22');
      await page.getByTestId('unlock').click();
      await page.locator('text=Wrong password. Try again.').waitFor();
      assert.equal(await field.inputValue(), 'hunter22');

      const starting = 'Velnar Node is still starting, try again in a moment';
      await answer(page, 'unlock_wallet', { err: { code: 'NOT_ONBOARDED', message: starting } });
      await field.press('Enter');
      await page.locator(`text=${starting}`).waitFor();
      assert.equal(await page.locator('text=Wrong password. Try again.').count(), 0);
      assert.equal(await field.inputValue(), 'hunter22');

      await answer(page, 'unlock_wallet', { ok: null });
      await answer(page, 'get_status', { ok: statusOf() });
      await field.fill('   ');
      await page.getByTestId('unlock').click();
      await frameShown(page);
      assert.deepEqual((await calls(page, 'unlock_wallet')).map((c) => c.args), [
        { req: { password: 'hunter22' } },
        { req: { password: 'hunter22' } },
        { req: { password: '   ' } },
      ]);
      // A lock reported by an event covers the framed page at once, and goes with it.
      await emit(page, 'node://status', lockedStatus());
      await page.getByTestId('lock-screen').waitFor();
      assert.equal(await page.locator('nav[aria-label=Main]').count(), 0);
      await emit(page, 'node://status', statusOf());
      await frameShown(page);
      await page.close();
    });

    it('restores a password by words or key, with its password rules', async () => {
      const pending = { confirmed: false, confirm_indices: [3, 7, 11] };
      const page = await open(scenarioOf({ status: lockedStatus({ onboarded: false, backup: pending }) }), '/onboarding');
      await page.getByTestId('forgot-password').click();
      const submit = page.getByTestId('restore');
      await page.getByTestId('restore-secret').fill(`  ${hex64}  `);
      await page.getByTestId('restore-password').fill('abcdefg');
      await page.locator('text=Use at least 8 characters.').waitFor();
      assert.ok(await submit.isDisabled());
      await page.getByTestId('restore-password').fill('abcdefgh');
      await page.getByTestId('restore-password2').fill('abcdefgX');
      await page.locator('text=Passwords do not match.').waitFor();
      assert.ok(await submit.isDisabled());
      await page.getByTestId('restore-password2').fill('abcdefgh');
      assert.ok(await submit.isEnabled());
      assert.ok(await page.getByTestId('lost-words-too').isVisible());
      assert.equal(await page.getByTestId('lost-words-too').textContent(), 'Lost the words too? Start over with a new wallet');
      await shot(page, 'lock-restore');

      const other = 'This computer already uses another wallet. Type that wallet’s own 12 words to reset its password.';
      await enqueue(page, 'import_wallet', { err: { code: 'INVALID_INPUT', message: other } });
      await submit.click();
      await page.locator(`text=${other}`).waitFor();
      assert.equal(await page.getByTestId('restore-secret').inputValue(), `  ${hex64}  `);
      assert.equal(await page.getByTestId('restore-password').inputValue(), 'abcdefgh');

      await answer(page, 'import_wallet', { ok: walletOf() });
      await submit.click();
      await page.locator('[data-testid=toasts] >> text=New password set.').waitFor();
      assert.equal(await page.getByTestId('restore-secret').inputValue(), '');
      await page.getByTestId('restore-secret').fill(`0x${hex64}`);
      await page.getByTestId('restore-password').fill('abcdefgh');
      await page.getByTestId('restore-password2').fill('abcdefgh');
      await submit.click();
      await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'import_wallet').length === 3);
      assert.deepEqual((await calls(page, 'import_wallet')).slice(1).map((c) => c.args.req), [
        { private_key: hex64, password: 'abcdefgh' },
        { private_key: `0x${hex64}`, password: 'abcdefgh' },
      ]);
      await page.getByTestId('back-to-password').click();
      await page.getByTestId('unlock-password').waitFor();
      await page.close();
    });

    it('restores a MetaMask user’s files phrase and offers start-over only while the backup is pending', async () => {
      const page = await open(scenarioOf({ status: lockedStatus({ wallet: { kind: 'metamask', address: addressA } }) }));
      await page.locator('text=Enter your password to unlock your files.').waitFor();
      await page.getByTestId('forgot-password').click();
      assert.ok(await page.locator('label:text-is("Your 12 words")').isVisible());
      assert.equal(await page.getByTestId('lost-words-too').count(), 0, 'onboarded: no start-over');
      await answer(page, 'import_files_key', { ok: { ok: true } });
      await page.getByTestId('restore-secret').fill(`0x${hex64}`);
      await page.getByTestId('restore-password').fill('abcdefgh');
      await page.getByTestId('restore-password2').fill('abcdefgh');
      await page.getByTestId('restore').click();
      await page.locator('text=New password set.').waitFor();
      assert.deepEqual((await calls(page, 'import_files_key')).map((c) => c.args.req), [
        { recovery_phrase: [`0x${hex64}`], password: 'abcdefgh' },
      ]);
      await shot(page, 'lock-restore-metamask');
      await page.close();
    });
  });

  describe('the key figures in Chromium', () => {
    it('shows a figure too long for its card whole, wrapped, with the figure as tooltip', async () => {
      const huge = '340282366920938463463374607431768211455';
      const base = scenarioOf();
      const page = await open(
        scenarioOf({ answers: { get_kpis: { ok: { ...base.answers.get_kpis.ok, total_spent: huge, total_compensated: huge } } } }),
      );
      await frameShown(page);
      await page.setViewportSize({ width: 1024, height: 800 });
      const value = page.locator('section[aria-label="Total spent"] .value');
      await value.filter({ hasText: 'ZODI' }).waitFor();
      const shown = await value.evaluate((el) => ({
        text: el.textContent,
        title: el.getAttribute('title'),
        cut: el.scrollWidth > el.clientWidth + 1,
        card: el.closest('section').scrollWidth > el.closest('section').clientWidth + 1,
      }));
      assert.equal(shown.text, '340,282,366,920,938,463,463,374,607,431,768.21 ZODI');
      assert.equal(shown.title, shown.text);
      assert.equal(shown.cut, false);
      assert.equal(shown.card, false);
      await shot(page, 'kpi-long-figure');
      await page.close();
    });
  });

  describe('the wallet panel in Chromium', () => {
    const H1 = `0x${'a1'.repeat(32)}`;
    const H2 = `0x${'b2'.repeat(32)}`;
    const at = 1_790_931_600;
    const activity = [
      { tx_hash: H1, kind: 'received', token: 'ZODI', amount: '12500000', counterparty: addressB, at },
      { tx_hash: H1, kind: 'order_locked', token: 'ZODI', amount: '619000', counterparty: null, at },
      { tx_hash: H2, kind: 'mystery', token: 'ZODI', amount: '1000000', counterparty: null, at },
    ];
    let page;

    it('shows the address, balances and every activity row with its sign', async () => {
      page = await open(scenarioOf({ answers: { list_wallet_activity: { ok: activity } } }));
      await frameShown(page);
      await page.getByTestId('sidebar-wallet').click();
      await page.getByTestId('wallet-dialog').waitFor();
      await page.getByTestId('balance-zodi').waitFor();
      assert.equal(await page.getByTestId('wallet-address').textContent(), addressA);
      assert.equal(await page.getByTestId('balance-zodi').textContent(), '1,234.57 ZODI');
      assert.equal(await page.getByTestId('balance-eth').textContent(), '0.05 ETH');
      assert.ok(await page.locator('[data-testid=wallet-dialog] >> text=In-node wallet').isVisible());
      const cells = await page.$$eval('[data-testid=wallet-dialog] tbody tr', (rows) =>
        rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent.trim())),
      );
      assert.deepEqual(cells, [
        ['02 Oct, 09:00 UTC', 'Received', '+12.50 ZODI', '0x9f8e…5432', '0xa1a1a1a1…a1a1a1'],
        ['02 Oct, 09:00 UTC', 'Order locked', '−0.62 ZODI', '—', '0xa1a1a1a1…a1a1a1'],
        ['02 Oct, 09:00 UTC', '', '+1.00 ZODI', '—', '0xb2b2b2b2…b2b2b2'],
      ]);
      await shot(page, 'wallet-dialog');
    });

    it('replaces the balances on node://wallet-updated without asking for the activity', async () => {
      await emit(page, 'node://wallet-updated', walletOf({ zodi: '5000000', eth: '400000000000' }));
      await page.locator('[data-testid=balance-zodi]:text-is("5.00 ZODI")').waitFor();
      assert.equal(await page.getByTestId('balance-eth').textContent(), '<0.000001 ETH');
      assert.equal((await calls(page, 'list_wallet_activity')).length, 1);
      assert.equal((await calls(page, 'get_wallet')).length, 1);
    });

    const review = async () => {
      const before = (await calls(page, 'estimate_send')).length;
      await page.getByTestId('send-review').click();
      return before;
    };
    const confirm = () => page.getByRole('dialog', { name: 'Send now?' });
    const cancelConfirm = async () => {
      await confirm().getByRole('button', { name: 'Cancel' }).click();
      await confirm().waitFor({ state: 'detached' });
    };
    const token = (name) => page.getByTestId('send-dialog').getByRole('radio', { name }).click();

    it('checks the recipient only after Review, and sends it trimmed', async () => {
      // Balances above every amount sent below: Review refuses more than the balance.
      await emit(page, 'node://wallet-updated', walletOf({ zodi: '5000000000', eth: '5000000000000000000' }));
      await page.locator('[data-testid=balance-zodi]:text-is("5,000.00 ZODI")').waitFor();
      await answer(page, 'estimate_send', { ok: { gas: '1400000000000' } });
      await page.getByTestId('open-send').click();
      await page.getByTestId('send-dialog').waitFor();
      await page.getByTestId('send-to').fill('nope');
      await page.getByTestId('send-amount').fill('1');
      assert.equal(await page.locator('text=Enter a 0x address with 40 hex characters.').count(), 0);
      await shot(page, 'send-dialog');
      const digits = addressB.slice(2);
      const cases = [
        [`  ${addressB}  `, addressB],
        [`0x${digits.toUpperCase()}`, `0x${digits.toUpperCase()}`],
        [`0X${digits}`, null],
        [`0x${digits.slice(1)}`, null],
        [`0x${digits}0`, null],
      ];
      for (const [typed, sent] of cases) {
        await page.getByTestId('send-to').fill(typed);
        const before = await review();
        if (sent) {
          await confirm().waitFor();
          const last = (await calls(page, 'estimate_send')).at(-1);
          assert.deepEqual(last.args.req, { token: 'ZODI', to: sent, amount: '1000000' }, typed);
          await cancelConfirm();
        } else {
          await page.locator('text=Enter a 0x address with 40 hex characters.').waitFor();
          assert.equal((await calls(page, 'estimate_send')).length, before, typed);
        }
      }
      await shot(page, 'send-dialog-invalid');
    });

    it('reads amounts by the token’s decimals and refuses the rest', async () => {
      await page.getByTestId('send-to').fill(addressB);
      const cases = [
        ['ZODI', '1,000.5', '1000500000'],
        ['ZODI', '1.1234567', null],
        ['ETH', '1.1234567', '1123456700000000000'],
        ['ZODI', '.5', '500000'],
        ['ZODI', '5.', '5000000'],
        ['ZODI', '0', null],
        ['ZODI', '0.000', null],
        ['ZODI', '', null],
        ['ZODI', '-', null],
        ['ZODI', '1e3', null],
        ['ZODI', '1,5', null, 'Use a point as the decimal separator, as in 1.5.'],
      ];
      for (const [name, typed, units, refusal = 'Enter an amount above zero.'] of cases) {
        await token(name);
        await page.getByTestId('send-amount').fill(typed);
        const before = await review();
        if (units) {
          await confirm().waitFor();
          const last = (await calls(page, 'estimate_send')).at(-1);
          assert.deepEqual(last.args.req, { token: name, to: addressB, amount: units }, `${name} ${typed}`);
          await cancelConfirm();
          assert.equal(await page.locator('text=Enter an amount above zero.').count(), 0, typed);
        } else {
          await page.locator(`text=${refusal}`).waitFor();
          assert.equal((await calls(page, 'estimate_send')).length, before, `${name} ${typed}`);
        }
      }
      await token('ZODI');
    });

    it('states amount, recipient and fee before sending', async () => {
      for (const [typed, label] of [
        ['0.005', '0.005 ZODI'],
        ['250', '250.00 ZODI'],
      ]) {
        await page.getByTestId('send-amount').fill(typed);
        await review();
        await confirm().waitFor();
        assert.equal(
          (await confirm().locator('p').textContent()).trim(),
          `${label} goes to 0x9f8e…5432. Transfers on Arbitrum cannot be reversed. Network fee about 0.0000014 ETH.`,
        );
        if (typed === '250') await shot(page, 'send-confirm');
        await cancelConfirm();
      }
    });

    it('reports a failed estimate and a failed send, keeping every value', async () => {
      await answer(page, 'estimate_send', { err: { code: 'INVALID_INPUT', message: 'Invalid request: bad recipient.' } });
      await review();
      await page.locator('[role=alert]:has-text("Invalid request: bad recipient.")').waitFor();
      assert.equal(await confirm().count(), 0);

      await answer(page, 'estimate_send', { ok: { gas: '1400000000000' } });
      await answer(page, 'send_token', { err: { code: 'INSUFFICIENT_FUNDS', message: 'Not enough ZODI in the wallet.' } });
      await page.getByTestId('send-amount').fill('12.5');
      await review();
      await confirm().getByRole('button', { name: 'Send' }).click();
      await page.locator('[role=alert]:has-text("Not enough ZODI in the wallet.")').waitFor();
      assert.ok(await confirm().getByRole('button', { name: 'Send' }).isEnabled());
      await cancelConfirm();
      assert.equal(await page.getByTestId('send-to').inputValue(), addressB);
      assert.equal(await page.getByTestId('send-amount').inputValue(), '12.5');
    });

    it('sends, clears the form, keeps the token and loads the wallet again', async () => {
      await answer(page, 'send_token', { ok: { tx_hash: '0x01', gas_paid: '1' } });
      const loads = (await calls(page, 'list_wallet_activity')).length;
      await review();
      await confirm().getByRole('button', { name: 'Send' }).click();
      await page.locator('text=12.50 ZODI sent.').waitFor();
      await page.getByTestId('send-dialog').waitFor({ state: 'detached' });
      assert.deepEqual((await calls(page, 'send_token')).at(-1).args.req, { token: 'ZODI', to: addressB, amount: '12500000' });
      await page.waitForFunction((n) => window.__bridge.calls.filter((c) => c.cmd === 'list_wallet_activity').length > n, loads);
      await page.getByTestId('open-send').click();
      assert.equal(await page.getByTestId('send-to').inputValue(), '');
      assert.equal(await page.getByTestId('send-amount').inputValue(), '');
      assert.equal(await page.locator('text=Enter a 0x address with 40 hex characters.').count(), 0);
      await page.close();
    });
    it('refuses at Review an amount above the balance, naming the balance', async () => {
      const poor = await open(
        scenarioOf({
          answers: {
            get_wallet: { ok: walletOf({ zodi: '4999460', eth: '400000000000' }) },
            estimate_send: { ok: { gas: '1400000000000' } },
          },
        }),
      );
      await frameShown(poor);
      await poor.getByTestId('sidebar-wallet').click();
      // Shown rounded up; a refusal names it exactly.
      await poor.locator('[data-testid=balance-zodi]:text-is("5.00 ZODI")').waitFor();
      await poor.getByTestId('open-send').click();
      await poor.getByTestId('send-dialog').waitFor();
      await poor.getByTestId('send-to').fill(addressB);
      const estimates = async () => (await calls(poor, 'estimate_send')).length;
      for (const [name, typed, shown] of [
        ['ZODI', '5', 'This is more than your balance of 4.99946 ZODI.'],
        ['ETH', '0.000001', 'This is more than your balance of 0.0000004 ETH.'],
      ]) {
        await poor.getByTestId('send-dialog').getByRole('radio', { name }).click();
        await poor.getByTestId('send-amount').fill(typed);
        await poor.getByTestId('send-review').click();
        await poor.getByText(shown).waitFor();
        assert.equal(await estimates(), 0, typed);
        assert.equal(await poor.getByRole('dialog', { name: 'Send now?' }).count(), 0, typed);
      }
      // The whole balance may go.
      await poor.getByTestId('send-dialog').getByRole('radio', { name: 'ZODI' }).click();
      await poor.getByTestId('send-amount').fill('4.99946');
      await poor.getByTestId('send-review').click();
      await poor.getByRole('dialog', { name: 'Send now?' }).waitFor();
      assert.equal(await estimates(), 1);
      assert.equal(await poor.getByText(/more than your balance/).count(), 0);
      await shot(poor, 'send-over-balance');
      await poor.close();
    });
    it('draws a long list a hundred rows at a time as it is scrolled', async () => {
      const rows = Array.from({ length: 250 }, (_, i) => ({
        tx_hash: `0x${String(i).padStart(64, '0')}`,
        kind: 'payment',
        token: 'ZODI',
        amount: '1000000',
        counterparty: null,
        at: 1_790_931_600 - i,
      }));
      const long = await open(scenarioOf({ answers: { list_wallet_activity: { ok: rows } } }));
      await long.getByTestId('sidebar-wallet').click();
      const drawn = () => long.locator('[data-testid=wallet-activity] tbody tr').count();
      await long.locator('[data-testid=wallet-activity] tbody tr >> nth=99').waitFor();
      assert.equal(await drawn(), 100);
      for (const expected of [200, 250]) {
        await long.getByTestId('wallet-activity').evaluate((list) => (list.scrollTop = list.scrollHeight));
        await long.waitForFunction((n) => document.querySelectorAll('[data-testid=wallet-activity] tbody tr').length === n, expected);
      }
      await long.keyboard.press('Escape');
      await long.getByTestId('sidebar-wallet').click();
      await long.locator('[data-testid=wallet-activity] tbody tr >> nth=99').waitFor();
      assert.equal(await drawn(), 100);
      await long.close();
    });
  });

  describe('the onboarding page in Chromium', () => {
    const secrets = ['correct horse', ...phraseOne, ...phraseTwo.slice(0, 3), hex64];

    it('creates a wallet, shows and checks its words, and finishes', async () => {
      const page = await open(
        scenarioOf({
          status: notOnboarded(),
          answers: {
            create_wallet: { ok: { address: addressA, recovery_phrase: phraseOne, confirm_indices: [3, 7, 11] } },
          },
          queue: { confirm_backup: [{ ok: { ok: false } }, { ok: { ok: true } }] },
        }),
        '/onboarding',
      );
      await page.getByTestId('onboarding-wallet').waitFor();
      assert.ok(await page.getByTestId('step-backup').isDisabled());
      await shot(page, 'onboarding-choices');
      await page.getByTestId('choose-create').click();
      assert.equal(await page.getByTestId('choose-create').getAttribute('aria-checked'), 'true');
      await page.getByTestId('password').fill('abcdefg');
      await page.locator('text=Use at least 8 characters.').waitFor();
      assert.ok(await page.getByTestId('create-wallet').isDisabled());
      await page.getByTestId('password').fill('correct horse');
      assert.equal(await page.locator('text=Passwords do not match.').count(), 0, 'an empty repeat shows no mismatch');
      await page.getByTestId('password2').fill('correct horsE');
      await page.locator('text=Passwords do not match.').waitFor();
      await page.getByTestId('password2').fill('correct horse');
      // Switching the choice keeps the typed password.
      await page.getByTestId('choose-import').click();
      assert.equal(await page.getByTestId('password').inputValue(), 'correct horse');
      await page.getByTestId('choose-create').click();
      await shot(page, 'onboarding-create');
      await page.getByTestId('create-wallet').click();

      await page.getByTestId('recovery-phrase').waitFor();
      assert.deepEqual(
        await page.$$eval('[data-testid=recovery-phrase] li', (li) => li.map((x) => [...x.querySelectorAll('span')].map((s) => s.textContent).join(' '))),
        phraseOne.map((w, i) => `${i + 1} ${w}`),
      );
      assert.deepEqual((await calls(page, 'create_wallet')).map((c) => c.args.req), [{ password: 'correct horse' }]);
      assert.ok(await page.getByTestId('next').isDisabled());
      await shot(page, 'onboarding-phrase');
      await page.getByTestId('phrase-saved').check();
      await page.getByTestId('next').click();

      await page.getByTestId('backup-quiz').waitFor();
      assert.ok(await page.locator('text=Type these words from your list.').isVisible());
      const labels = () => page.$$eval('[data-testid=backup-quiz] label', (l) => l.map((x) => x.textContent.trim()));
      assert.deepEqual(await labels(), ['Word #3', 'Word #7', 'Word #11']);
      await page.getByTestId('confirm-word-0').fill('wrong');
      await page.getByTestId('confirm-word-1').fill('words');
      await page.getByTestId('confirm-word-2').fill('  ');
      assert.ok(await page.getByTestId('confirm-backup').isDisabled());
      await page.getByTestId('confirm-word-2').fill('typed');
      await page.getByTestId('confirm-word-2').press('Enter');
      await page.getByTestId('quiz-error').waitFor();
      assert.equal(
        (await page.getByTestId('quiz-error').textContent()).trim(),
        'These words do not match your list. Check the numbers and try again.',
      );
      assert.deepEqual(await labels(), ['Word #3', 'Word #7', 'Word #11']);
      assert.equal(await page.getByTestId('confirm-word-0').inputValue(), 'wrong');
      await shot(page, 'onboarding-check');
      // The phrase is still held: it can be shown again.
      await page.getByTestId('show-again').click();
      await page.getByTestId('recovery-phrase').waitFor();
      assert.ok(await page.getByTestId('phrase-saved').isChecked());
      await page.getByTestId('next').click();
      await page.getByTestId('confirm-word-0').fill(` ${phraseOne[2]} `);
      await page.getByTestId('confirm-word-1').fill(phraseOne[6].toUpperCase());
      await page.getByTestId('confirm-word-2').fill(phraseOne[10]);
      await page.getByTestId('confirm-backup').click();

      await page.getByTestId('onboarding-done').waitFor();
      assert.deepEqual((await calls(page, 'confirm_backup')).at(-1).args.req, {
        words: [phraseOne[2], phraseOne[6].toUpperCase(), phraseOne[10]],
      });
      assert.match(await page.getByTestId('onboarding-done').textContent(), /12 words written down and checked/);
      assert.match(await page.getByTestId('onboarding-done').textContent(), /Wallet: 0x1234…5678 \(In-node wallet\)/);
      await shot(page, 'onboarding-done');

      const refusal = 'Confirm your 12 words (type the 3 words you are asked for).';
      await enqueue(page, 'finish_onboarding', { err: { code: 'NOT_ONBOARDED', message: refusal } });
      await answer(page, 'finish_onboarding', { ok: statusOf() });
      await page.getByTestId('finish-onboarding').click();
      await page.locator(`[role=alert]:has-text("${refusal}")`).waitFor();
      assert.equal(pathOf(page), '/onboarding');
      assert.ok(await page.getByTestId('onboarding-done').isVisible());

      await page.getByTestId('finish-onboarding').click();
      await page.waitForURL('**/rent');
      await frameShown(page);
      await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'get_host_state'));
      // The store was reset: a later visit starts from the node's status.
      await follow(page, '/onboarding');
      await page.getByTestId('onboarding-done').waitFor();
      assert.match(await page.getByTestId('onboarding-done').textContent(), /Backup confirmed/);
      const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
      for (const s of secrets) assert.ok(!stored.includes(s) && !page.url().includes(s), `${s} left the page's memory`);
      await page.close();
    });

    it('resumes a reload at the check and starts over with a new phrase', async () => {
      const pending = { confirmed: false, confirm_indices: [2, 5, 9] };
      const page = await open(
        scenarioOf({
          status: notOnboarded({ wallet: { kind: 'in_node', address: addressA }, backup: pending }),
          queue: { create_wallet: [{ err: { code: 'INVALID_INPUT', message: 'The password needs at least 8 characters.' } }] },
          answers: {
            create_wallet: { ok: { address: addressB, recovery_phrase: phraseTwo, confirm_indices: [4, 8, 12] } },
          },
        }),
        '/onboarding',
      );
      await page.getByTestId('backup-quiz').waitFor();
      await page.reload();
      await page.getByTestId('backup-quiz').waitFor();
      assert.ok(
        await page.locator('text=Welcome back. Type these words from the list you wrote down to finish setup.').isVisible(),
      );
      assert.equal(await page.getByTestId('show-again').count(), 0);
      await page.getByTestId('confirm-word-0').fill('half');
      await shot(page, 'onboarding-resume');

      await page.getByTestId('lost-words').click();
      await page.getByTestId('start-over-dialog').waitFor();
      assert.match(await page.getByTestId('start-over-warning').textContent(), /The wallet 0x1234…5678 will be abandoned\./);
      await page.getByTestId('start-over-password').fill('new secret');
      await page.getByTestId('start-over-password2').fill('new secret');
      await shot(page, 'onboarding-start-over');
      await page.getByTestId('start-over-confirm').click();
      await page.locator('[role=alert]:has-text("The password needs at least 8 characters.")').waitFor();
      assert.ok(await page.getByTestId('start-over-dialog').isVisible());
      assert.equal(await page.getByTestId('start-over-password2').inputValue(), 'new secret');
      await page.getByTestId('start-over-confirm').click();

      await page.getByTestId('recovery-phrase').waitFor();
      assert.equal(await page.getByTestId('start-over-dialog').count(), 0);
      assert.deepEqual((await calls(page, 'create_wallet')).at(-1).args.req, { password: 'new secret', replace: true });
      assert.match(await page.getByTestId('recovery-phrase').textContent(), new RegExp(phraseTwo[0]));
      assert.equal(await page.getByTestId('phrase-saved').isChecked(), false);
      await page.getByTestId('phrase-saved').check();
      await page.getByTestId('next').click();
      const labels = await page.$$eval('[data-testid=backup-quiz] label', (l) => l.map((x) => x.textContent.trim()));
      assert.deepEqual(labels, ['Word #4', 'Word #8', 'Word #12']);
      assert.equal(await page.getByTestId('confirm-word-0').inputValue(), '');
      await page.close();
    });

    it('protects a MetaMask user’s files with restored words', async () => {
      const page = await open(
        scenarioOf({
          status: notOnboarded({ wallet: { kind: 'metamask', address: addressA } }),
          answers: { import_files_key: { ok: { ok: true } } },
        }),
        '/onboarding',
      );
      await page.locator('h2:text-is("Protect your files")').waitFor();
      assert.ok(await page.locator('text=MetaMask connected: 0x1234…5678').isVisible());
      assert.ok(await page.getByTestId('create-files-key').isDisabled());
      await shot(page, 'onboarding-files');
      await page.getByTestId('toggle-restore-files').click();
      assert.equal(await page.getByTestId('toggle-restore-files').textContent(), 'Create new 12 words instead');
      await page.getByTestId('files-phrase').fill(`  ${phraseOne.slice(0, 6).join('   ')}\t${phraseOne.slice(6).join('\n')} `);
      await page.getByTestId('password').fill('abcdefgh');
      await page.getByTestId('restore-files').click();
      await page.getByTestId('onboarding-done').waitFor();
      assert.deepEqual((await calls(page, 'import_files_key')).map((c) => c.args.req), [
        { recovery_phrase: phraseOne, password: 'abcdefgh' },
      ]);
      const done = await page.getByTestId('onboarding-done').textContent();
      assert.match(done, /Your node is set up\. Rent storage right away\./);
      assert.match(done, /Your 12 words or key are your backup/);
      assert.match(done, /\(MetaMask\)/);
      await page.close();
    });

    it('connects MetaMask in the browser, lets a wait without an answer be given up and tried again', async () => {
      const bridgeUrl = `http://localhost:41234/bridge/${'c'.repeat(64)}`;
      const refusal = 'The local MetaMask bridge is not running yet.';
      const page = await open(
        scenarioOf({
          status: notOnboarded(),
          queue: { connect_metamask: [{ err: { code: 'NOT_ONBOARDED', message: refusal } }] },
          answers: {
            connect_metamask: { ok: { bridge_url: bridgeUrl } },
            create_files_key: { ok: { recovery_phrase: phraseTwo, confirm_indices: [2, 6, 10] } },
          },
        }),
        '/onboarding',
      );
      const waiting = page.getByTestId('metamask-waiting');
      const connect = page.getByTestId('connect-metamask');
      const connected = (address) => emit(page, 'node://metamask-connected', { address });
      await page.getByTestId('onboarding-wallet').waitFor();
      const cards = page.locator('[role=radiogroup] [role=radio]');
      assert.deepEqual(await cards.locator('strong').allTextContents(), ['Create a new wallet', 'Import a wallet', 'Connect MetaMask']);
      await page.getByTestId('choose-metamask').click();
      assert.equal(await page.getByTestId('choose-metamask').getAttribute('aria-checked'), 'true');
      assert.match(await page.getByTestId('choose-metamask').textContent(), /Sign in your browser\. Renting only: hosting needs an in-node wallet\./);
      assert.ok(await page.locator('text=Velnar never asks for your MetaMask recovery phrase.').isVisible());
      await shot(page, 'onboarding-metamask');

      // The node refuses: its sentence in a toast, and no event counts any more.
      await connect.click();
      await page.locator(`[role=alert]:has-text("${refusal}")`).waitFor();
      await connected(addressB);
      await page.waitForTimeout(100);
      assert.ok(await connect.isEnabled());
      assert.equal(await page.locator('h2:text-is("Protect your files")').count(), 0);

      // A wait the node never answers (refused in the browser, or its time limit) is given up.
      await connect.click();
      await waiting.waitFor();
      const box = await waiting.textContent();
      assert.match(box, /Waiting for MetaMask in your browser…/);
      assert.match(box, /Your browser should have opened this page\. If it did not, copy the address into the browser where MetaMask is installed\./);
      assert.equal(await waiting.getByTestId('copy-metamask-url').count(), 1);
      assert.equal(await waiting.locator('code').textContent(), bridgeUrl);
      assert.equal(await connect.count(), 0);
      await shot(page, 'onboarding-metamask-waiting');
      await page.getByTestId('cancel-metamask').click();
      await connect.waitFor();
      assert.equal(await waiting.count(), 0);
      await connected(addressB);
      await page.waitForTimeout(100);
      assert.equal(await page.locator('h2:text-is("Protect your files")').count(), 0);

      // Choosing again, and a second try that the browser approves.
      await page.getByTestId('choose-create').click();
      await page.getByTestId('password').waitFor();
      await page.getByTestId('choose-metamask').click();
      await connect.click();
      await waiting.waitFor();
      assert.deepEqual((await calls(page, 'connect_metamask')).map((c) => c.args), [{}, {}, {}]);
      await connected(addressA);
      await page.locator('h2:text-is("Protect your files")').waitFor();
      assert.ok(await page.locator('text=MetaMask connected: 0x1234…5678').isVisible());
      assert.equal(await waiting.count(), 0);
      await page.getByTestId('password').fill('abcdefgh');
      await page.getByTestId('password2').fill('abcdefgh');
      await page.getByTestId('create-files-key').click();
      await page.getByTestId('recovery-phrase').waitFor();
      assert.match(await page.getByTestId('onboarding-backup').textContent(), /These 12 words restore all your files on a new computer\. They hold no funds\./);
      assert.deepEqual((await calls(page, 'create_files_key')).map((c) => c.args.req), [{ password: 'abcdefgh' }]);
      await page.close();
    });

    it('takes an approval given in the browser after the wait was given up, as the node status reports it', async () => {
      const bridgeUrl = `http://127.0.0.1:41234/bridge/${'e'.repeat(64)}`;
      const page = await open(
        scenarioOf({ status: notOnboarded(), answers: { connect_metamask: { ok: { bridge_url: bridgeUrl } } } }),
        '/onboarding',
      );
      await page.getByTestId('choose-metamask').click();
      await page.getByTestId('connect-metamask').click();
      await page.getByTestId('metamask-waiting').waitFor();
      await page.getByTestId('cancel-metamask').click();
      await page.getByTestId('connect-metamask').waitFor();
      // The page in the browser is approved: the node stores the wallet.
      await emit(page, 'node://status', notOnboarded({ wallet: { kind: 'metamask', address: addressA } }));
      await page.locator('h2:text-is("Protect your files")').waitFor();
      assert.ok(await page.locator('text=MetaMask connected: 0x1234…5678').isVisible());
      await page.close();
    });

    it('keeps an in-node wallet without check positions on the wallet step, and imports by key', async () => {
      const page = await open(
        scenarioOf({ status: notOnboarded({ wallet: { kind: 'in_node', address: addressA } }) }),
        '/onboarding',
      );
      await page.getByTestId('wallet-ready').waitFor();
      assert.match(await page.getByTestId('wallet-ready').textContent(), /Wallet ready: 0x1234…5678/);
      await shot(page, 'onboarding-wallet-ready');
      await page.getByTestId('next').click();
      await page.waitForTimeout(100);
      assert.ok(await page.getByTestId('onboarding-wallet').isVisible());
      await page.close();

      const fresh = await open(
        scenarioOf({
          status: notOnboarded(),
          queue: { import_wallet: [{ err: { code: 'INVALID_INPUT', message: 'Invalid private key.' } }] },
          answers: { import_wallet: { ok: walletOf({ address: addressB }) } },
        }),
        '/onboarding',
      );
      await fresh.getByTestId('choose-import').click();
      await fresh.getByTestId('import-secret').fill(` 0x${hex64} `);
      await fresh.getByTestId('password').fill('abcdefgh');
      await shot(fresh, 'onboarding-import');
      await fresh.getByTestId('import-wallet').click();
      await fresh.locator('[role=alert]:has-text("Invalid private key.")').waitFor();
      assert.equal(await fresh.getByTestId('import-secret').inputValue(), ` 0x${hex64} `);
      await fresh.getByTestId('import-wallet').click();
      await fresh.getByTestId('onboarding-done').waitFor();
      assert.deepEqual((await calls(fresh, 'import_wallet')).map((c) => c.args.req), [
        { private_key: `0x${hex64}`, password: 'abcdefgh' },
        { private_key: `0x${hex64}`, password: 'abcdefgh' },
      ]);
      assert.match(await fresh.getByTestId('onboarding-done').textContent(), /Wallet: 0x9f8e…5432/);
      await fresh.close();
    });

    it('threw nothing and wrote no secret to the console', () => {
      assert.deepEqual(errors, []);
      for (const line of consoleLines) for (const s of secrets) assert.ok(!line.includes(s), `console: ${line}`);
    });
  });

}
