import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  DownloadWatch,
  fileActions,
  makeRentApi,
  RentStore,
  unmatchedShare,
  type StoredRow,
} from '$client/rent.svelte';
import { ToastStore } from '$client/toasts.svelte';
import { formatZodi } from '$text/format';
import { rentTexts, texts } from '$text/texts';
import { fakeNode, pendingRow, settle, storedRow } from './fake_node';

function setup(rows: unknown[] = []) {
  const node = fakeNode({ list_files: () => rows, list_retrieval_challenges: () => [] });
  const toasts = new ToastStore();
  const store = new RentStore({ api: makeRentApi(() => node.client), toasts });
  return { node, toasts, store, setRows: (r: unknown[]) => node.on('list_files', () => r) };
}

describe('the file list refresh', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends one list_files 150 ms after the last of three fast keys, and none with a cleared query', async () => {
    const { node, store } = setup();
    store.search('r');
    await vi.advanceTimersByTimeAsync(50);
    store.search('re');
    await vi.advanceTimersByTimeAsync(50);
    store.search('rep');
    await vi.advanceTimersByTimeAsync(149);
    expect(node.count('list_files')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(node.calls).toEqual([{ cmd: 'list_files', req: { query: 'rep' } }]);
    store.search(' ');
    await vi.advanceTimersByTimeAsync(150);
    expect(node.last('list_files')).toEqual({ query: ' ' });
    store.search('');
    await vi.advanceTimersByTimeAsync(150);
    expect(node.last('list_files')).toEqual({});
  });

  it('subscribes once after a successful first load, and not after a failed one', async () => {
    const { node, store } = setup();
    node.on('list_files', () => {
      throw { code: 'INTERNAL', message: 'down' };
    });
    await expect(store.load()).rejects.toEqual({ code: 'INTERNAL', message: 'down' });
    expect(node.listeners('node://upload-progress')).toBe(0);
    node.on('list_files', () => []);
    await store.load();
    await store.load();
    expect(node.listeners('node://upload-progress')).toBe(1);
    expect(node.listeners('node://order-progress')).toBe(1);
    expect(store.loaded).toBe(true);
    node.emit('node://order-progress', { order_id: '1' });
    await settle();
    expect(node.count('list_files')).toBe(4);
  });
});

describe('upload progress', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('moves a known status in place, never down, without asking the node', async () => {
    const { node, store } = setup([pendingRow({ percent: 10 })]);
    await store.refresh();
    const calls = node.count('list_files');
    store.onUpload({ upload_id: '7', status: 'preparing', percent: 40, order_id: null, error: null });
    store.onUpload({ upload_id: '7', status: 'preparing', percent: 30, order_id: null, error: null });
    expect((store.files[0] as { percent: number }).percent).toBe(40);
    expect(node.count('list_files')).toBe(calls);
  });

  it('reloads for a null status, a new status or an unknown upload', async () => {
    const { node, store } = setup([pendingRow()]);
    await store.refresh();
    const cases = [
      { upload_id: '7', status: null, percent: 0, order_id: null, error: null },
      { upload_id: '7', status: 'placing', percent: 100, order_id: null, error: null },
      { upload_id: '8', status: 'preparing', percent: 5, order_id: null, error: null },
    ];
    for (const [i, p] of cases.entries()) {
      store.onUpload(p);
      await settle();
      expect(node.count('list_files'), JSON.stringify(p)).toBe(2 + i);
    }
  });

  it('announces a new order and keeps the poll going until its row is listed or 120 s pass', async () => {
    const { node, store, toasts, setRows } = setup([]);
    await store.refresh();
    const onSettled = vi.fn();
    const stop = store.pollUntilSettled(onSettled);
    store.onUpload({ upload_id: '7', status: null, percent: 100, order_id: '99', error: null });
    expect(toasts.items.map((t) => [t.kind, t.message])).toEqual([
      ['ok', 'Order #99 placed. Shards are on their way to providers.'],
    ]);
    await settle();
    const base = node.count('list_files');
    await vi.advanceTimersByTimeAsync(8000);
    expect(node.count('list_files')).toBe(base + 2);
    setRows([storedRow({ order_id: '99', status: 'stored' })]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(node.count('list_files')).toBe(base + 3);
    await vi.advanceTimersByTimeAsync(4000);
    expect(node.count('list_files')).toBe(base + 3);
    expect(onSettled).toHaveBeenCalledTimes(1);

    // No row ever comes: the follow ends after its window.
    store.follow('100', (r) => r !== undefined);
    await vi.advanceTimersByTimeAsync(120_000);
    const atEnd = node.count('list_files');
    await vi.advanceTimersByTimeAsync(12_000);
    expect(node.count('list_files')).toBe(atEnd);
    stop();
  });

  it('refreshes once more when the last active upload settles, runs the callback once, then makes no calls', async () => {
    const { node, store, setRows } = setup([pendingRow({ status: 'placing' })]);
    await store.refresh();
    const onSettled = vi.fn();
    const stop = store.pollUntilSettled(onSettled);
    await vi.advanceTimersByTimeAsync(4000);
    expect(node.count('list_files')).toBe(2);
    expect(onSettled).not.toHaveBeenCalled();
    setRows([storedRow({ status: 'stored' })]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(node.count('list_files')).toBe(3);
    expect(onSettled).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(node.count('list_files')).toBe(3);
    expect(onSettled).toHaveBeenCalledTimes(1);
    stop();
  });

  it('keeps polling through a failed refresh and stops when told', async () => {
    const { node, store } = setup([storedRow({ status: 'matching' })]);
    await store.refresh();
    node.on('list_files', () => {
      throw { code: 'INTERNAL', message: 'down' };
    });
    const onSettled = vi.fn();
    const stop = store.pollUntilSettled(onSettled);
    await vi.advanceTimersByTimeAsync(8000);
    expect(node.count('list_files')).toBe(3);
    expect(store.files).toHaveLength(1);
    stop();
    await vi.advanceTimersByTimeAsync(8000);
    expect(node.count('list_files')).toBe(3);
    expect(onSettled).not.toHaveBeenCalled();
  });
});

describe('stored-file actions', () => {
  const row = (over: Partial<StoredRow>) => storedRow(over) as StoredRow;

  it('offers the actions by status, slots and publicity', () => {
    const cases: [Partial<StoredRow>, string[]][] = [
      [{ status: 'matching', matched_slots: 6, open_slots: 6, total_slots: 12, k: 4 }, ['download', 'cancel', 'public']],
      [{ status: 'matching', matched_slots: 3, open_slots: 9, total_slots: 12, k: 4 }, ['cancel', 'public']],
      [{ status: 'cancelled', matched_slots: 3, open_slots: 3, total_slots: 6, k: 2 }, []],
      [{ status: 'expired', matched_slots: 3, open_slots: 3, total_slots: 6, k: 2 }, ['cancel']],
      [{ status: 'at_risk', matched_slots: 2, open_slots: 1, total_slots: 3, k: 1 }, ['download', 'cancel', 'public']],
      [{ status: 'stored', is_public: true, public_url: '' }, ['download']],
      [{ status: 'stored', is_public: true, public_url: 'https://x/public/42' }, ['download', 'copy_link']],
      [{ status: 'expired', is_public: true, public_url: 'https://x/public/42' }, ['copy_link']],
    ];
    for (const [over, want] of cases) expect(fileActions(row(over)), JSON.stringify(over)).toEqual(want);
  });

  it('computes the unmatched share in integers and words the cancel consequence', () => {
    expect(formatZodi(unmatchedShare({ locked: '63880000', open_slots: 3, total_slots: 12 }))).toBe('15.97 ZODI');
    expect(formatZodi(unmatchedShare({ locked: '63880000', open_slots: 3, total_slots: 0 }))).toBe('0.00 ZODI');
    const f = rentTexts.files;
    expect(f.cancelConsequence(1, formatZodi(unmatchedShare({ locked: '619000', open_slots: 1, total_slots: 1 })), 0)).toBe(
      '1 unmatched slot will be cancelled and 0.62 ZODI returns to your wallet. Providers can no longer match it. Nothing of this file stays stored.',
    );
    expect(f.cancelConsequence(3, '1.00 ZODI', 1)).toMatch(
      /Providers can no longer match them\. The 1 matched slot keeps storing your file\.$/,
    );
    expect(f.cancelConsequence(2, '1.00 ZODI', 4)).toMatch(/The 4 matched slots keep storing your file\.$/);
  });

  it('words the claim, the retrieval warning and the challenge size', () => {
    expect(texts.comp.claimed(0, '0.00 ZODI')).toBe('Nothing overdue to report.');
    expect(texts.comp.claimed(1, formatZodi('2236000'))).toBe('Reported 1 missed proof. 2.24 ZODI received.');
    expect(texts.comp.claimed(3, '1.00 ZODI')).toBe('Reported 3 missed proofs. 1.00 ZODI received.');
    expect(texts.rent.retrievalOpen(1)).toBe('1 provider is answering a retrieval challenge');
    expect(texts.rent.retrievalOpen(2)).toBe('2 providers are answering retrieval challenges');
    expect(rentTexts.challenges.bytes(128 * 32)).toBe('4096 B');
  });
});

describe('a download watch', () => {
  const event = (job: string, over: Record<string, unknown> = {}) => ({
    job_id: job,
    order_id: '42',
    shards_received: 1,
    shards_needed: 1,
    providers: [],
    done: true,
    saved_to: '/d/photos.tar',
    ...over,
  });

  it('keeps early events aside and shows only its own job once the answer is in', async () => {
    const node = fakeNode();
    const api = makeRentApi(() => node.client);
    let answer!: (v: unknown) => void;
    node.on('download_file', () => new Promise((r) => (answer = r)));
    const watch = new DownloadWatch();
    const started = watch.start(api, '42');
    await settle();
    node.emit('node://download-progress', event('old111111111'));
    node.emit('node://download-progress', event('new222222222', { done: false, saved_to: null }));
    expect(watch.record).toBeNull();
    answer({ job_id: 'new222222222', order_id: '42' });
    await started;
    expect(watch.record?.job_id).toBe('new222222222');
    expect(watch.subscribed).toBe(true);
    node.emit('node://download-progress', event('old111111111'));
    expect(watch.record?.job_id).toBe('new222222222');
    expect(node.listeners('node://download-progress')).toBe(1);
    node.emit('node://download-progress', event('new222222222'));
    expect(watch.record?.done).toBe(true);
    expect(node.listeners('node://download-progress')).toBe(0);
    expect(node.last('download_file')).toEqual({ order_id: '42', dest_dir: null });
  });

  it('ends the subscription when its early event was already the last', async () => {
    const node = fakeNode();
    const api = makeRentApi(() => node.client);
    node.on('download_file', async () => {
      node.emit('node://download-progress', event('abc123abc123'));
      return { job_id: 'abc123abc123', order_id: '42' };
    });
    const watch = new DownloadWatch();
    await watch.start(api, '42');
    expect(watch.record?.saved_to).toBe('/d/photos.tar');
    expect(node.listeners('node://download-progress')).toBe(0);
  });

  it('ends the subscription when the start fails', async () => {
    const node = fakeNode({
      download_file: () => {
        throw { code: 'INVALID_INPUT', message: 'Invalid order_id.' };
      },
    });
    const watch = new DownloadWatch();
    await expect(watch.start(makeRentApi(() => node.client), 'x')).rejects.toMatchObject({ message: 'Invalid order_id.' });
    expect(node.listeners('node://download-progress')).toBe(0);
  });
});
