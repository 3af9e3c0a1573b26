import { render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { describe, expect, it, vi } from 'vitest';

const status = {
  onboarded: true,
  network_name: 'Arbitrum Sepolia',
  wallet: { kind: 'metamask', address: '0x1234567890abcdef1234567890abcdef12345678' },
  locks: { wallet: false, root_key: false },
  backup: { confirmed: true, confirm_indices: null },
};
// The bridge pages the node reports as waiting for MetaMask.
let metamaskPages: { kind: string; url: string }[] = [];

// Outside the shell the page talks to the simulated node; here a scripted one.
vi.mock('$mock', () => ({
  simulatedClient: () => ({
    async call(cmd: string) {
      const answers: Record<string, unknown> = {
        get_status: { ...status, metamask_pages: metamaskPages },
        get_network_params: { period_len: 300 },
        get_host_state: { alerts: [] },
        list_host_contracts: [],
      };
      if (!(cmd in answers)) throw { code: 'INTERNAL', message: `no ${cmd}` };
      return answers[cmd];
    },
    async on() {
      return () => {};
    },
  }),
}));
vi.mock('$app/state', () => ({ page: { url: new URL('http://127.0.0.1/rent') } }));
vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));

describe('root layout outside the desktop shell', () => {
  it('shows the mock badge with its hint beside the wallet and network', async () => {
    const { default: Layout } = await import('../../pages/+layout.svelte');
    const children = createRawSnippet(() => ({ render: () => '<p>page</p>' }));
    render(Layout, { props: { children } });
    const badge = await screen.findByTestId('mock-badge', {}, { timeout: 10_000 });
    expect(badge).toHaveTextContent('Mock node');
    expect(badge).toHaveAttribute('title', 'Running outside the desktop shell with simulated data.');
    expect(screen.getByTestId('sidebar-wallet')).toHaveTextContent(/0x1234…5678\s*MetaMask/);
    expect(screen.getByText('Arbitrum Sepolia')).toBeInTheDocument();
    expect(screen.getByText('page')).toBeInTheDocument();
  }, 20_000);
});

describe('navigation entries', () => {
  it('are active on their path and below it, unless exact or the root', async () => {
    const { isActive } = await import('../../pages/frame/AppFrame.svelte');
    const cases: [string, boolean | undefined, string, boolean][] = [
      ['/rent', undefined, '/rent', true],
      ['/rent', undefined, '/rent/files', true],
      ['/rent', true, '/rent/files', false],
      ['/rent', undefined, '/rental', false],
      ['/rent', undefined, '/host', false],
      ['/', undefined, '/rent', false],
      ['/', undefined, '/', true],
    ];
    for (const [href, exact, current, active] of cases) {
      expect(isActive({ href, exact }, current), `${href} ${exact} ${current}`).toBe(active);
    }
  }, 20_000);
});

describe('a MetaMask request that waits in the browser', () => {
  it('shows its page address with a copy button and the line that the browser should have opened it', async () => {
    const url = `http://127.0.0.1:41234/bridge/${'d'.repeat(64)}`;
    metamaskPages = [{ kind: 'metamask_tx', url }];
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    try {
      const { default: Layout } = await import('../../pages/+layout.svelte');
      const children = createRawSnippet(() => ({ render: () => '<p>page</p>' }));
      render(Layout, { props: { children } });
      const box = await screen.findByTestId('metamask-request', {}, { timeout: 10_000 });
      expect(box).toHaveTextContent('Confirm the transaction in MetaMask');
      expect(box).toHaveTextContent(
        'Your browser should have opened this page. If it did not, copy the address into the browser where MetaMask is installed.',
      );
      expect(screen.getByTestId('metamask-url')).toHaveTextContent(url);
      screen.getByTestId('copy-metamask-url').click();
      await screen.findByText('Address copied.');
      expect(writeText).toHaveBeenCalledWith(url);
    } finally {
      metamaskPages = [];
      Reflect.deleteProperty(navigator, 'clipboard');
    }
  }, 20_000);
});
