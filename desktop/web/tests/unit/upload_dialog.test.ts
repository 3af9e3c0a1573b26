import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { makeRentApi, RentStore, type QuoteRequest } from '$client/rent.svelte';
import { nodeStatus } from '$client/status.svelte';
import { toasts } from '$client/toasts.svelte';
import { deferred, fakeNode, refuse, settle, type FakeNode } from './fake_node';
import UploadHost from './hosts/UploadHost.svelte';

const filePick = { path: '/m/report.pdf', name: 'report.pdf', kind: 'file', size_bytes: 10_000_000, file_count: 1 };
const filePlan = { ...filePick, encrypted_bytes: 10_000_000, k: 1, n: 3, shard_bytes: 10_000_256, estimated: false };
const folderPlan = {
  path: '/m/album',
  name: 'album',
  kind: 'folder',
  size_bytes: 8_000_000,
  file_count: 12,
  encrypted_bytes: 8_000_200,
  k: 1,
  n: 3,
  shard_bytes: 8_000_256,
  estimated: true,
};

function answer(req: QuoteRequest, over: Record<string, unknown> = {}) {
  const price = req.pricing.mode === 'market' ? String(2_500_000 + req.pricing.slippage_bps) : req.pricing.price;
  return {
    k: req.k,
    n: req.k * 3,
    shard_bytes: req.shard_bytes,
    duration: req.duration,
    step: 864,
    checks: 30,
    price,
    per_check: '1',
    slot_price: '30',
    total_cost: price === '0' ? '0' : '1500000',
    fitting_offers: req.k * 3,
    market_available: true,
    est_gas: '1000000000000',
    ...over,
  };
}

function setup(handlers: Record<string, (req: any) => unknown> = {}) {
  const node = fakeNode({
    pick_upload_source: (req) => (req.kind === 'folder' ? { ...folderPlan } : filePick),
    inspect_upload: (req) => (req.path === folderPlan.path ? folderPlan : filePlan),
    quote_order: (req) => answer(req),
    start_upload: () => ({}),
    list_files: () => [],
    ...handlers,
  });
  const store = new RentStore({ api: makeRentApi(() => node.client) });
  render(UploadHost, { store });
  return { node, store };
}

async function open(kind: 'file' | 'folder' = 'file') {
  await fireEvent.click(screen.getByRole('button', { name: `open ${kind}` }));
  await settle(10);
}

const dialog = () => screen.getByRole('dialog', { name: 'New storage order' });
const place = () => within(dialog()).getByRole('button', { name: 'Place order' });
const quotes = (node: FakeNode) => node.calls.filter((c) => c.cmd === 'quote_order').map((c) => c.req as QuoteRequest);
const select = (label: string, value: string) =>
  fireEvent.change(within(dialog()).getByRole('combobox', { name: label }), { target: { value } });

afterEach(() => {
  toasts.clear();
  nodeStatus.params = null;
});

describe('the upload dialog', () => {
  it('closes silently when the picker is closed, and picks again on the next opening', async () => {
    const { node } = setup({ pick_upload_source: () => null });
    await open();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByTestId('open-state')).toHaveTextContent('false');
    expect(toasts.items).toEqual([]);
    await open('folder');
    expect(node.calls.filter((c) => c.cmd === 'pick_upload_source').map((c) => c.req)).toEqual([
      { kind: 'file' },
      { kind: 'folder' },
    ]);
  });

  it('reads the size while picking, then shows the plan', async () => {
    const pick = deferred<unknown>();
    setup({ pick_upload_source: () => pick.promise });
    await open();
    expect(within(dialog()).getByText('Reading the size…')).toBeInTheDocument();
    expect(place()).toBeDisabled();
    pick.resolve(filePick);
    await settle(10);
    expect(within(dialog()).queryByText('Reading the size…')).toBeNull();
    expect(within(dialog()).getByText('report.pdf')).toBeInTheDocument();
  });

  it('shows a failed pick or inspection in an error toast and closes', async () => {
    for (const failing of ['pick_upload_source', 'inspect_upload']) {
      toasts.clear();
      const { node } = setup({ [failing]: () => refuse(`Cannot read /m/report.pdf: denied`) });
      await open();
      expect(toasts.items.map((t) => [t.kind, t.message]), failing).toEqual([['error', 'Cannot read /m/report.pdf: denied']]);
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(node.count('start_upload')).toBe(0);
      document.body.innerHTML = '';
    }
  });

  it('marks a folder plan as estimated', async () => {
    setup();
    await open('folder');
    const d = within(dialog());
    expect(d.getByText('8.00 MB, 12 files')).toBeInTheDocument();
    expect(d.getByTestId('shard-size')).toHaveTextContent(/^≈ 8\.00 MB each$/);
    expect(d.getByTestId('shard-total')).toHaveTextContent(/^≈ 24\.0 MB \(3× your file\)$/);
    expect(d.getByTestId('quote-total')).toHaveTextContent(/^≈ 1\.50 ZODI$/);
    expect(d.getByText('Estimated: the exact size is known once the folder is packed.')).toBeInTheDocument();
  });

  it('keeps the plan’s shard size for its own k and recomputes it for another', async () => {
    const { node } = setup();
    await open();
    expect(quotes(node).at(-1)).toMatchObject({ shard_bytes: 10_000_256, k: 1, duration: 25_920 });
    expect(within(dialog()).getByTestId('shard-size')).toHaveTextContent('10.0 MB each');
    expect(within(dialog()).getByText('Any 1 of 3 rebuilds your file')).toBeInTheDocument();
    await select('Providers', '9');
    await settle();
    expect(within(dialog()).getByTestId('shard-size')).toHaveTextContent(/^3\.33 MB each$/);
    expect(within(dialog()).getByTestId('shard-total')).toHaveTextContent(/^30\.0 MB \(3× your file\)$/);
    expect(within(dialog()).getByText('Any 3 of 9 rebuild your file')).toBeInTheDocument();
    expect(quotes(node).at(-1)).toMatchObject({ shard_bytes: 3_333_376, k: 3 });
  });

  it('refuses an own price of zero, a non-number or seven decimals, and asks for price "0"', async () => {
    const { node } = setup();
    await open();
    await fireEvent.click(within(dialog()).getByRole('radio', { name: 'Set my price' }));
    const input = within(dialog()).getByTestId('own-price');
    for (const text of ['0', 'abc', '1.1234567']) {
      await fireEvent.input(input, { target: { value: text } });
      await settle();
      expect(within(dialog()).getByText('Enter a price above zero.'), text).toBeInTheDocument();
      expect(quotes(node).at(-1)?.pricing, text).toEqual({ mode: 'manual', price: '0' });
      expect(place(), text).toBeDisabled();
    }
    await fireEvent.input(input, { target: { value: '' } });
    await settle();
    expect(within(dialog()).queryByText('Enter a price above zero.')).toBeNull();
    expect(quotes(node).at(-1)?.pricing).toEqual({ mode: 'manual', price: '0' });
    await fireEvent.input(input, { target: { value: '1,000.5' } });
    await settle();
    expect(quotes(node).at(-1)?.pricing).toEqual({ mode: 'manual', price: '1000500000' });
    expect(place()).toBeEnabled();
  });

  it('warns and disables placing when the market has too few offers', async () => {
    setup({ quote_order: (req) => answer(req, { market_available: false, fitting_offers: 1 }) });
    await open();
    expect(within(dialog()).getByText('Fewer than 3 offers fit this order. Set your own price, it will wait on the book.')).toBeInTheDocument();
    expect(place()).toBeDisabled();
  });

  it('tells how many shards wait when fewer offers fit', async () => {
    setup({ quote_order: (req) => answer(req, { fitting_offers: 1 }) });
    await open();
    expect(
      within(dialog()).getByText('Only 1 provider offers fit. The other 2 shards wait for new offers; you can cancel them anytime.'),
    ).toBeInTheDocument();
    expect(place()).toBeEnabled();
  });

  it('offers the one-hour choice on a test network, checked every 5 min', async () => {
    nodeStatus.params = { period_len: 300, testnet: true } as never;
    setup();
    await open();
    await select('Duration', '12');
    await settle();
    expect(within(dialog()).getByTestId('check-line')).toHaveTextContent(/^12, every 5 min$/);
    expect(within(dialog()).getByRole('option', { name: '1 hour · For fast demo' })).toBeInTheDocument();
  });

  it('shows the first failed quote in the cost estimate and keeps placing disabled', async () => {
    setup({ quote_order: () => refuse('There are no fitting offers yet to get a market price.', 'RULE') });
    await open();
    expect(within(dialog()).getByText('There are no fitting offers yet to get a market price.')).toBeInTheDocument();
    expect(place()).toBeDisabled();
  });

  it('places at the quote for the terms as they stand', async () => {
    const held = deferred<unknown>();
    let n = 0;
    const { node } = setup({ quote_order: (req) => (++n === 2 ? held.promise : answer(req)) });
    await open();
    expect(place()).toBeEnabled();
    // The slippage changes: the quote of the old terms is no longer shown, and
    // nothing can be placed until the new terms have theirs.
    await fireEvent.click(within(dialog()).getByRole('radio', { name: '5%' }));
    await settle();
    expect(within(dialog()).queryByTestId('quote-total')).toBeNull();
    expect(place()).toBeDisabled();
    held.resolve(answer(quotes(node)[1]));
    await settle(10);
    expect(within(dialog()).getByTestId('quote-price')).toHaveTextContent('2.50 ZODI / TB·30d');
    expect(place()).toBeEnabled();
    await fireEvent.click(place());
    await settle(10);
    expect(node.last('start_upload')).toEqual({ path: '/m/report.pdf', k: 1, price: '2500500', duration: 25_920 });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows no quote and places nothing when the quote for the new terms fails', async () => {
    let n = 0;
    const { node } = setup({ quote_order: (req) => (++n === 1 ? answer(req) : refuse('The duration is too long.')) });
    await open();
    await select('Duration', '105120');
    await settle();
    const d = within(dialog());
    expect(d.queryByTestId('quote-price')).toBeNull();
    expect(d.queryByTestId('quote-total')).toBeNull();
    expect(d.getByText('The duration is too long.')).toBeInTheDocument();
    expect(place()).toBeDisabled();
    expect(node.count('start_upload')).toBe(0);
    // Back to terms that quote: their own quote shows again.
    node.on('quote_order', (req) => answer(req));
    await select('Duration', '25920');
    await settle();
    expect(d.getByTestId('quote-price')).toHaveTextContent('2.50 ZODI / TB·30d');
    expect(place()).toBeEnabled();
  });

  it('never shows one file’s quote for another', async () => {
    const big = { ...filePick, path: '/m/big.iso', name: 'big.iso', size_bytes: 140_000_000 };
    const bigPlan = { ...big, encrypted_bytes: 140_000_000, k: 1, n: 3, shard_bytes: 140_000_064, estimated: false };
    const late = deferred<unknown>();
    let picks = 0;
    const { node } = setup({
      pick_upload_source: () => (++picks === 1 ? filePick : big),
      inspect_upload: (req) => (req.path === big.path ? bigPlan : filePlan),
      quote_order: (req) =>
        req.shard_bytes === bigPlan.shard_bytes
          ? refuse('There are no fitting offers yet to get a market price.', 'RULE')
          : late.promise,
    });
    // The first file's quote is still on its way when the dialog closes.
    await open();
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
    await settle();
    await open();
    late.resolve(answer(quotes(node)[0]));
    await settle(10);
    const d = within(dialog());
    expect(d.getByText('big.iso')).toBeInTheDocument();
    expect(d.queryByTestId('quote-total')).toBeNull();
    expect(d.getByText('There are no fitting offers yet to get a market price.')).toBeInTheDocument();
    expect(place()).toBeDisabled();
  });

  it('shows no cost for an own price that is no amount above zero', async () => {
    setup({ quote_order: (req) => answer(req, { fitting_offers: 0, total_cost: '4500000' }) });
    await open();
    await fireEvent.click(within(dialog()).getByRole('radio', { name: 'Set my price' }));
    const input = within(dialog()).getByTestId('own-price');
    const cases: [string, string | null][] = [
      ['abc', 'Enter a price above zero.'],
      ['0', 'Enter a price above zero.'],
      ['-5', 'Enter a price above zero.'],
      ['1e3', 'Enter a price above zero.'],
      ['1,5', 'Use a point as the decimal separator, as in 1.5.'],
      // An empty field is no error, and no price either.
      ['', null],
    ];
    for (const [text, error] of cases) {
      await fireEvent.input(input, { target: { value: text } });
      await settle();
      const d = within(dialog());
      if (error) expect(d.getByText(error), text).toBeInTheDocument();
      else expect(d.queryByText(/Enter a price|decimal separator/), text).toBeNull();
      expect(d.queryByTestId('quote-total'), text).toBeNull();
      expect(d.queryByText(/provider offers fit/), text).toBeNull();
      expect(place(), text).toBeDisabled();
    }
    await fireEvent.input(input, { target: { value: '1.5' } });
    await settle();
    expect(within(dialog()).getByTestId('quote-total')).toHaveTextContent('4.50 ZODI');
  });

  it('explains that rounding each check’s payment up can double the total of a small file', async () => {
    setup();
    await open();
    await settle();
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'About the price' }));
    expect(
      within(dialog()).getByText(/each check’s payment is rounded up to a whole unit \(0\.000001 ZODI\), at least 1\. For small files “Total locked” can be twice that or more\./),
    ).toBeInTheDocument();
  });

  it('says when the file is larger than every offer’s free capacity', async () => {
    setup({ quote_order: (req) => answer(req, { fitting_offers: 0, largest_free_bytes: 4_000_000 }) });
    await open();
    await fireEvent.click(within(dialog()).getByRole('radio', { name: 'Set my price' }));
    await fireEvent.input(within(dialog()).getByTestId('own-price'), { target: { value: '2' } });
    await settle();
    const d = within(dialog());
    expect(
      d.getByText(
        'This file is larger than every offer\'s free capacity: each shard needs 10.0 MB, the most any offer can take is 4.00 MB. More providers make smaller shards; otherwise the order waits until a provider has room.',
      ),
    ).toBeInTheDocument();
    expect(d.queryByText(/provider offers fit/)).toBeNull();
    // The order may still wait on the book for a provider with room.
    expect(place()).toBeEnabled();
  });

  it('drops the late answer of an older request', async () => {
    const first = deferred<unknown>();
    let n = 0;
    const { node } = setup({ quote_order: (req) => (++n === 1 ? first.promise : answer(req)) });
    await open();
    await fireEvent.click(within(dialog()).getByRole('radio', { name: '10%' }));
    await settle();
    expect(within(dialog()).getByTestId('quote-price')).toHaveTextContent('2.50 ZODI / TB·30d');
    first.resolve(answer(quotes(node)[0], { price: '9000000' }));
    await settle();
    expect(within(dialog()).getByTestId('quote-price')).toHaveTextContent('2.50 ZODI / TB·30d');
    await fireEvent.click(place());
    await settle(10);
    expect((node.last('start_upload') as { price: string }).price).toBe('2501000');
    expect(node.count('quote_order')).toBe(2);
  });

  it('keeps the dialog open with the refusal and refreshes after a placement', async () => {
    const { node } = setup({ start_upload: () => refuse('The price must be greater than 0.') });
    await open();
    await fireEvent.click(place());
    await settle(10);
    expect(within(dialog()).getByRole('alert')).toHaveTextContent('The price must be greater than 0.');
    expect(within(dialog()).getByTestId('quote-panel')).toBeInTheDocument();
    expect(node.count('list_files')).toBe(0);
    node.on('start_upload', () => ({}));
    await fireEvent.click(place());
    await settle(10);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(node.count('list_files')).toBe(1);
    expect(toasts.items).toEqual([]);
  });
});
