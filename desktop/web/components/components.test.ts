import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeNodeApi, type Kpis, type NodeApi } from '$client/api';
import { NodeStatusStore } from '$client/status.svelte';
import { ToastStore } from '$client/toasts.svelte';
import { formatDate, formatTime } from '$text/format';
import Icon from './Icon.svelte';
import KpiStrip from './KpiStrip.svelte';
import ProgressBar from './ProgressBar.svelte';
import Segmented from './Segmented.svelte';
import TextField from './TextField.svelte';
import ToastStack from './ToastStack.svelte';
import HelpTip from './HelpTip.svelte';
import { placeBubble } from './place';
import BrandPair from './testing/BrandPair.svelte';
import ButtonHost from './testing/ButtonHost.svelte';
import ConfirmHost from './testing/ConfirmHost.svelte';
import DialogHost from './testing/DialogHost.svelte';
import FailingDialogHost from './testing/FailingDialogHost.svelte';
import TableHost from './testing/TableHost.svelte';

describe('Button', () => {
  it('cannot be clicked while busy, shows a spinner for its icon and is announced busy', async () => {
    const onclick = vi.fn();
    const { rerender } = render(ButtonHost, { busy: true, onclick });
    const button = screen.getByRole('button', { name: 'Upload' });
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute('aria-busy', 'true');
    expect(button.querySelector('.spinner')).not.toBeNull();
    expect(button.querySelector('svg')).toBeNull();
    await fireEvent.click(button);
    expect(onclick).not.toHaveBeenCalled();
    await rerender({ busy: false, onclick });
    expect(button).toBeEnabled();
    expect(button).not.toHaveAttribute('aria-busy');
    expect(button.querySelector('svg')).not.toBeNull();
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledTimes(1);
  });
});

describe('Dialog', () => {
  it('closes on Escape and calls onclose exactly once', async () => {
    const onclose = vi.fn();
    render(DialogHost, { onclose });
    const dialog = screen.getByRole('dialog', { name: 'Remove file' });
    expect(dialog).toHaveAccessibleDescription('It goes for good.');
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    await fireEvent(dialog, new Event('cancel', { cancelable: true }));
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByText('Body text')).toBeNull();
    expect(screen.getByTestId('open-state')).toHaveTextContent('false');
  });

  it('says in the dialog that its content could not be shown, and still closes', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(FailingDialogHost);
    const dialog = screen.getByRole('dialog', { name: 'Choose folder' });
    expect(within(dialog).getByRole('alert')).toHaveTextContent('This window could not be shown: each_key_duplicate');
    expect(within(dialog).queryByRole('button', { name: 'Save' })).toBeNull();
    expect(logged).toHaveBeenCalled();
    logged.mockRestore();
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('open-state')).toHaveTextContent('false');
  });

  it('closes by its Close button the same way', async () => {
    const onclose = vi.fn();
    render(DialogHost, { onclose });
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('ConfirmDialog', () => {
  it('stays open and usable when the action fails, and closes when it succeeds', async () => {
    let fail = true;
    let release: () => void = () => {};
    const onconfirm = vi.fn(
      () =>
        new Promise<void>((resolve, reject) => {
          release = () => (fail ? reject(new Error('refused')) : resolve());
        }),
    );
    render(ConfirmHost, { onconfirm });
    const dialog = screen.getByRole('dialog', { name: 'Cancel order' });
    const confirm = within(dialog).getByRole('button', { name: 'Cancel order' });
    const cancel = within(dialog).getByRole('button', { name: 'Cancel' });

    await fireEvent.click(confirm);
    expect(confirm).toHaveAttribute('aria-busy', 'true');
    expect(cancel).toBeDisabled();
    release();
    await vi.waitFor(() => expect(confirm).toBeEnabled());
    expect(cancel).toBeEnabled();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(screen.getByTestId('open-state')).toHaveTextContent('true');

    fail = false;
    await fireEvent.click(confirm);
    release();
    await vi.waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(onconfirm).toHaveBeenCalledTimes(2);
    expect(screen.getByTestId('open-state')).toHaveTextContent('false');
  });

  it('cancels without running the action', async () => {
    const onconfirm = vi.fn(async () => {});
    render(ConfirmHost, { onconfirm });
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onconfirm).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('DataTable', () => {
  it('shows one muted row across all columns without rows', () => {
    render(TableHost, { rows: [] });
    const body = screen.getAllByRole('rowgroup')[1];
    const rows = within(body).getAllByRole('row');
    expect(rows).toHaveLength(1);
    const cell = within(rows[0]).getByRole('cell');
    expect(cell).toHaveAttribute('colspan', '3');
    expect(cell).toHaveTextContent('Nothing here yet.');
  });

  it('aligns cells as their columns and tones rows', () => {
    render(TableHost, {
      rows: [
        { id: '1', name: 'a.txt', size: '1 KB' },
        { id: '2', name: 'bad', size: '2 KB' },
      ],
    });
    expect(screen.getAllByRole('columnheader').map((h) => h.textContent?.trim())).toEqual(['Name', 'Size', 'State']);
    const size = screen.getByRole('cell', { name: '2 KB' });
    expect(size.style.textAlign).toBe('right');
    expect(size.closest('tr')).toHaveClass('tone-danger');
  });
});

describe('ProgressBar', () => {
  const cases: [number, number | undefined, string, string][] = [
    [3, 0, '100', '100%'],
    [-1, 1, '0', '0%'],
    [1, 3, '33', `${(1 / 3) * 100}%`],
    [Number.NaN, 1, '0', '0%'],
  ];
  it.each(cases)('value %s of max %s', (value, max, now, width) => {
    render(ProgressBar, { value, max, label: 'Upload' });
    const bar = screen.getByRole('progressbar', { name: 'Upload' });
    expect(bar).toHaveAttribute('aria-valuenow', now);
    expect(bar).toHaveAttribute('aria-valuemax', '100');
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
  });
});

describe('TextField', () => {
  it('shows the error over the hint and ties it to the input', () => {
    render(TextField, { label: 'Price', error: 'Enter a price.', hint: 'Per TB and 30 days.', suffix: 'ZODI' });
    const input = screen.getByLabelText('Price');
    expect(input).toHaveAttribute('aria-invalid', 'true');
    expect(input).toHaveAccessibleDescription('Enter a price.');
    expect(screen.queryByText('Per TB and 30 days.')).toBeNull();
    expect(screen.getByText('ZODI')).toBeInTheDocument();
  });

  it('shows the hint alone when there is no error', () => {
    render(TextField, { label: 'Price', hint: 'Per TB and 30 days.', tip: 'What hosts ask.' });
    const input = screen.getByRole('textbox', { name: 'Price' });
    expect(input).not.toHaveAttribute('aria-invalid');
    expect(input).toHaveAccessibleDescription('Per TB and 30 days.');
    expect(screen.getByRole('button', { name: 'About Price' })).toBeInTheDocument();
  });
});

describe('Segmented and Icon', () => {
  it('checks the chosen option and chooses on click', async () => {
    render(Segmented, {
      label: 'Kind',
      options: [
        { value: 'file', label: 'File' },
        { value: 'folder', label: 'Folder' },
      ],
      value: 'file',
    });
    expect(screen.getByRole('radiogroup', { name: 'Kind' })).toBeInTheDocument();
    const folder = screen.getByRole('radio', { name: 'Folder' });
    expect(screen.getByRole('radio', { name: 'File' })).toHaveAttribute('aria-checked', 'true');
    await fireEvent.click(folder);
    expect(folder).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByRole('radio', { name: 'File' })).toHaveAttribute('aria-checked', 'false');
  });

  it('draws an empty icon of the size for an unknown name, and labels a labelled one', () => {
    const { container } = render(Icon, { name: 'no-such-icon', size: 20 });
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('width')).toBe('20');
    expect(svg.querySelector('path')).toBeNull();
    expect(svg).toHaveAttribute('aria-hidden', 'true');
    render(Icon, { name: 'lock', label: 'Locked' });
    expect(screen.getByRole('img', { name: 'Locked' }).querySelector('path')).not.toBeNull();
  });
});

describe('BrandMark', () => {
  it('gives each mark its own gradients and the documented measures', () => {
    const { container } = render(BrandPair);
    const svgs = [...container.querySelectorAll('svg')];
    expect(svgs).toHaveLength(2);
    const ids = svgs.map((s) => [...s.querySelectorAll('linearGradient')].map((g) => g.id));
    expect(new Set([...ids[0], ...ids[1]]).size).toBe(4);
    svgs.forEach((svg, i) => {
      for (const use of svg.querySelectorAll('[fill^="url(#"]')) {
        const id = use.getAttribute('fill')!.slice(5, -1);
        expect(ids[i]).toContain(id);
      }
    });
    expect(screen.getAllByRole('img', { name: 'Velnar' })).toHaveLength(2);
    expect([svgs[0].getAttribute('height'), svgs[0].getAttribute('width')]).toEqual(['24', '46']);
    expect([svgs[1].getAttribute('height'), svgs[1].getAttribute('width')]).toEqual(['34', '65']);
    expect(screen.getAllByText('velnar')).toHaveLength(1);
    expect(screen.getByText('velnar').style.fontSize).toBe('22px');
    expect(screen.getByText('Node')).toBeInTheDocument();
  });
});

describe('HelpTip', () => {
  it('places the bubble centred, clamped 8 px inside the window, above when it fits', () => {
    const bubble = { width: 200, height: 40 };
    expect(placeBubble({ left: 400, top: 300, width: 20, height: 20 }, bubble, 1000)).toEqual({
      left: 310,
      top: 252,
      below: false,
    });
    expect(placeBubble({ left: 985, top: 300, width: 10, height: 20 }, bubble, 1000).left).toBe(792);
    expect(placeBubble({ left: 0, top: 300, width: 10, height: 20 }, bubble, 1000).left).toBe(8);
    expect(placeBubble({ left: 400, top: 56, width: 20, height: 20 }, bubble, 1000)).toMatchObject({ top: 8, below: false });
    expect(placeBubble({ left: 400, top: 55, width: 20, height: 20 }, bubble, 1000)).toMatchObject({ top: 83, below: true });
  });

  it('opens on hover at the clamped place and describes its button', async () => {
    render(HelpTip, { text: 'Hosts must accept this price.', label: 'About price' });
    const button = screen.getByRole('button', { name: 'About price' });
    const bubble = screen.getByRole('tooltip', { hidden: true });
    expect(button).toHaveAccessibleDescription('Hosts must accept this price.');
    expect(bubble).not.toBeVisible();
    const rect = (left: number, top: number, width: number, height: number) =>
      ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON() {} }) as DOMRect;
    vi.spyOn(button, 'getBoundingClientRect').mockReturnValue(rect(window.innerWidth - 12, 20, 10, 10));
    vi.spyOn(bubble, 'getBoundingClientRect').mockReturnValue(rect(0, 0, 200, 40));
    await fireEvent.pointerEnter(button);
    await vi.waitFor(() => expect(bubble.style.left).toBe(`${window.innerWidth - 208}px`));
    expect(bubble.style.top).toBe('38px');
    expect(bubble).toHaveClass('shown');
    await fireEvent.pointerLeave(button);
    await vi.waitFor(() => expect(bubble).not.toHaveClass('shown'));
  });
});

describe('ToastStack', () => {
  it('shows toasts with their roles and dismisses one by its button', async () => {
    const store = new ToastStore();
    store.push('error', 'Upload failed.', 0);
    store.push('ok', 'Saved.', 0);
    render(ToastStack, { store });
    expect(screen.getByRole('alert')).toHaveTextContent('Upload failed.');
    expect(screen.getByRole('status')).toHaveTextContent('Saved.');
    const buttons = screen.getAllByRole('button', { name: 'Dismiss notification' });
    await fireEvent.click(buttons[0]);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(store.items.map((t) => t.message)).toEqual(['Saved.']);
  });
});

describe('KpiStrip', () => {
  const now = 1_790_931_600;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now * 1000);
  });
  afterEach(() => vi.useRealTimers());

  const baseKpis: Kpis = {
    online: true,
    peers: 4,
    market_price: '2500000',
    market_price_source: 'matched_24h',
    active_contracts_renter: 6,
    active_files: 1,
    active_contracts_provider: 9,
    total_spent: '1234567890',
    total_compensated: '50000',
    total_earned: '3000000',
    total_speed_reward: '125000',
  };

  function storeWith(kpis: Partial<Kpis> | null, nextCheck: number | null = null, fail = false) {
    const api = {
      ...makeNodeApi(() => {
        throw new Error('unused');
      }),
      getKpis: vi.fn(async () => {
        if (fail || !kpis) throw new Error('no figures');
        return { ...baseKpis, ...kpis } as Kpis;
      }),
    } as unknown as NodeApi;
    const store = new NodeStatusStore(api);
    store.status = { next_check: nextCheck } as never;
    return { store, getKpis: api.getKpis as ReturnType<typeof vi.fn> };
  }

  const card = (id: string) => screen.getByTestId(id);

  it('writes the next check as a time within 24 hours and as a date beyond', async () => {
    const cases: [number | null, string][] = [
      [now + 2 * 3600, `4 peers · next check ${formatTime(now + 2 * 3600)}`],
      [now - 600, `4 peers · next check ${formatTime(now - 600)}`],
      [now + 3 * 86_400, `4 peers · next check ${formatDate(now + 3 * 86_400)}`],
      [null, '4 peers'],
    ];
    for (const [nextCheck, sub] of cases) {
      const { store } = storeWith({}, nextCheck);
      const { unmount } = render(KpiStrip, { mode: 'rent', store });
      await vi.waitFor(() => expect(card('kpi-node')).toHaveTextContent('Online'));
      expect(card('kpi-node')).toHaveTextContent(sub);
      unmount();
    }
    expect(formatTime(now + 2 * 3600)).toBe('11:00 UTC');
  });

  it('labels the market by its source', async () => {
    const cases: [Partial<Kpis>, string, string, string][] = [
      [{ market_price_source: undefined }, '24 h average price', '2.50 ZODI', 'Volume-weighted · ZODI / TB·30d'],
      [{ market_price_source: 'lowest_offer' }, 'Lowest offer', '2.50 ZODI', 'No matches in 24 h · ZODI / TB·30d'],
      [{ market_price_source: 'none' }, '24 h average price', '—', 'No offers accepting orders yet'],
      [{ market_price: null, market_price_source: undefined }, '24 h average price', '—', 'No offers accepting orders yet'],
    ];
    for (const [kpis, label, value, sub] of cases) {
      const { store } = storeWith(kpis);
      const { unmount } = render(KpiStrip, { store });
      await vi.waitFor(() => expect(card('kpi-node')).toHaveTextContent('Online'));
      const market = card('kpi-market');
      expect(market).toHaveAccessibleName(label);
      expect(market).toHaveTextContent(value);
      expect(market).toHaveTextContent(sub);
      unmount();
    }
  });

  it('shows placeholders until figures arrive and keeps them when the refresh fails', async () => {
    const { store, getKpis } = storeWith(null, null, true);
    render(KpiStrip, { mode: 'host', store });
    await vi.waitFor(() => expect(getKpis).toHaveBeenCalledTimes(1));
    expect(card('kpi-node').querySelector('.value')).toHaveTextContent(/^…$/);
    expect(card('kpi-node').querySelector('.sub')).toBeNull();
    expect(card('kpi-node').querySelector('[data-tone]')).toHaveAttribute('data-tone', 'danger');
    expect(card('kpi-market')).toHaveTextContent('—');
    expect(card('kpi-market')).toHaveTextContent('Volume-weighted · ZODI / TB·30d');
    expect(card('kpi-active').querySelector('.value')).toHaveTextContent(/^…$/);
    expect(card('kpi-active')).toHaveTextContent('Shards you are holding');
    expect(card('kpi-money')).toHaveAccessibleName('Total earned');
    expect(card('kpi-money')).toHaveTextContent('…');
  });

  it('switches between the renter and host figures and refreshes on each switch', async () => {
    const { store, getKpis } = storeWith({});
    const { rerender } = render(KpiStrip, { mode: 'rent', store });
    await vi.waitFor(() => expect(card('kpi-money')).toHaveTextContent('1,234.57 ZODI'));
    expect(card('kpi-money')).toHaveTextContent('0.05 ZODI compensation received');
    expect(card('kpi-active').querySelector('.value')).toHaveTextContent(/^6$/);
    expect(card('kpi-active').querySelector('.sub')).toHaveTextContent(/^Provider slots across 1 file$/);
    await rerender({ mode: 'host', store });
    await vi.waitFor(() => expect(getKpis).toHaveBeenCalledTimes(2));
    expect(card('kpi-money')).toHaveAccessibleName('Total earned');
    expect(card('kpi-money')).toHaveTextContent('3.00 ZODI');
    expect(card('kpi-money')).toHaveTextContent('incl. 0.13 ZODI speed rewards');
    expect(card('kpi-active').querySelector('.value')).toHaveTextContent(/^9$/);
    await rerender({ mode: 'anything', store });
    await vi.waitFor(() => expect(getKpis).toHaveBeenCalledTimes(3));
    expect(card('kpi-money')).toHaveAccessibleName('Total spent');
  });
});
