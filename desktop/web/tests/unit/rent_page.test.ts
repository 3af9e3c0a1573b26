import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { makeRentApi, RentStore, type StoredRow } from '$client/rent.svelte';
import { nodeStatus } from '$client/status.svelte';
import { toasts } from '$client/toasts.svelte';
import RentPage from '../../pages/rent/RentPage.svelte';
import FileList from '../../pages/rent/FileList.svelte';
import { deferred, fakeNode, pendingRow, refuse, settle, storedRow } from './fake_node';
import DownloadHost from './hosts/DownloadHost.svelte';

const noop = () => {};
const listProps = (files: unknown[], query = '') => ({
  files: files as never,
  query,
  emptyText: 'No files yet. Upload a file or folder to place your first storage order.',
  oncancelupload: noop,
  onretry: noop,
  onremove: noop,
  ondownload: noop,
  oncancel: noop,
  onpublic: noop,
  oncopylink: noop,
});

function clipboard(works: boolean) {
  const writeText = works ? vi.fn().mockResolvedValue(undefined) : vi.fn().mockRejectedValue(new Error('denied'));
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  return writeText;
}

afterEach(() => {
  toasts.clear();
  Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
});

describe('the file list', () => {
  it('shows the page’s empty text, or the search that matched nothing', () => {
    const { rerender } = render(FileList, listProps([]));
    expect(screen.getByTestId('files-empty')).toHaveTextContent(
      'No files yet. Upload a file or folder to place your first storage order.',
    );
    rerender(listProps([], 'Tax '));
    expect(screen.getByTestId('files-empty')).toHaveTextContent('No file name contains “Tax ”.');
  });

  it('draws the cells of pending and stored rows', () => {
    render(
      FileList,
      listProps([
        pendingRow({ status: 'preparing', percent: 42 }),
        pendingRow({ upload_id: '8', name: 'a.bin', status: 'failed', error: 'Disk full.' }),
        pendingRow({ upload_id: '9', name: 'b.bin', status: 'placing' }),
        storedRow({ order_id: '3', name: 'album.tar', expires_at: null, refunded: '0', total_slots: 0, matched_slots: 0 }),
        storedRow({ order_id: '2', name: 'x.pdf', refunded: '619000', status: 'at_risk', is_public: true, public_url: 'https://x' }),
      ]),
    );
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows[0]).toHaveTextContent(/Preparing\s*42%/);
    expect(within(rows[0]).getByRole('progressbar', { name: 'Preparing report.pdf' })).toHaveAttribute('aria-valuenow', '42');
    expect(within(rows[0]).getByRole('button', { name: 'Cancel upload: report.pdf' })).toBeInTheDocument();
    expect(rows[1]).toHaveClass('tone-danger');
    expect(within(rows[1]).getByTitle('Disk full.')).toBeInTheDocument();
    expect(within(rows[1]).getAllByRole('button').map((b) => b.getAttribute('aria-label'))).toEqual([
      'Retry: a.bin',
      'Remove: a.bin',
    ]);
    expect(within(rows[2]).queryAllByRole('button')).toEqual([]);
    const cells = within(rows[3]).getAllByRole('cell');
    expect(cells[3]).toHaveTextContent(/^—$/);
    expect(cells[4]).toHaveTextContent(/^1\.23$/);
    expect(cells[5].querySelector('.slot-bar span')).toHaveStyle({ width: '0%' });
    expect(rows[4]).toHaveClass('tone-danger');
    expect(within(rows[4]).getAllByRole('cell')[4]).toHaveTextContent(/^1\.23\s*\+0\.62$/);
    expect(within(rows[4]).getByRole('img', { name: 'Public' })).toBeInTheDocument();
    expect(within(rows[4]).getByTitle('3 / 3')).toHaveTextContent('3/3');
  });

  it('shows an order no offer has room for as waiting for capacity, with its actions', () => {
    render(
      FileList,
      listProps([storedRow({ order_id: '4', name: 'big.iso', status: 'waiting_capacity', matched_slots: 0, open_slots: 3 })]),
    );
    const row = screen.getAllByRole('row')[1];
    expect(row).toHaveTextContent('Waiting for capacity');
    expect(row).not.toHaveTextContent('Matching');
    expect(within(row).getByRole('button', { name: 'Cancel unmatched part: big.iso' })).toBeInTheDocument();
  });
});

function page(files: unknown[], handlers: Record<string, (req: any) => unknown> = {}) {
  const node = fakeNode({
    list_files: () => files,
    list_retrieval_challenges: () => [],
    list_compensations: () => [],
    ...handlers,
  });
  const store = new RentStore({ api: makeRentApi(() => node.client) });
  render(RentPage, { store });
  return { node, store };
}

describe('the rent page', () => {
  it('refreshes after every pending-upload action, whether it worked or not', async () => {
    for (const works of [true, false]) {
      const fail = () => refuse('This upload is no longer in the list.');
      const { node } = page(
        [pendingRow({ status: 'waiting' }), pendingRow({ upload_id: '8', name: 'a.bin', status: 'failed' })],
        works
          ? { cancel_upload: () => null, retry_upload: () => ({}), remove_upload: () => null }
          : { cancel_upload: fail, retry_upload: fail, remove_upload: fail },
      );
      await settle(10);
      const buttons = ['Cancel upload: report.pdf', 'Retry: a.bin', 'Remove: a.bin'];
      for (const [i, name] of buttons.entries()) {
        await fireEvent.click(screen.getByRole('button', { name }));
        await settle(10);
        expect(node.count('list_files'), `${name} ${works}`).toBe(2 + i);
      }
      expect(node.calls.filter((c) => c.cmd.endsWith('_upload')).map((c) => c.req)).toEqual([
        { upload_id: '7' },
        { upload_id: '8' },
        { upload_id: '8' },
      ]);
      expect(toasts.items.map((t) => t.message).slice(-1)).toEqual(
        works ? ['a.bin removed.'] : ['This upload is no longer in the list.'],
      );
      if (works)
        expect(toasts.items[0].message).toBe('report.pdf: upload cancelled. Its temporary files are deleted and nothing was charged.');
      toasts.clear();
      document.body.innerHTML = '';
    }
  });

  it('removes a placement the chain never saw only after its warning is confirmed', async () => {
    let removed = false;
    const { node } = page([pendingRow({ upload_id: '8', name: 'a.bin', status: 'failed' })], {
      remove_upload: (req: { confirm_unseen?: boolean }) => {
        if (req.confirm_unseen !== true) return { unseen_tx: `0x${'ab'.repeat(32)}`, warning: 'never seen' };
        removed = true;
        return null;
      },
    });
    await settle(10);
    await fireEvent.click(screen.getByRole('button', { name: 'Remove: a.bin' }));
    await settle(10);
    expect(removed).toBe(false);
    expect(toasts.items).toEqual([]);
    const d = screen.getByRole('dialog', { name: 'Remove this upload anyway?' });
    expect(d).toHaveTextContent('If it still goes through, the order will be listed here and its unmatched part can be cancelled for a refund.');
    await fireEvent.click(within(d).getByRole('button', { name: 'Remove anyway' }));
    await settle(10);
    expect(removed).toBe(true);
    expect(node.calls.filter((c) => c.cmd === 'remove_upload').map((c) => c.req)).toEqual([
      { upload_id: '8' },
      { upload_id: '8', confirm_unseen: true },
    ]);
    expect(toasts.items.map((t) => t.message)).toEqual(['a.bin removed.']);
    expect(screen.queryByRole('dialog', { name: 'Remove this upload anyway?' })).toBeNull();
    toasts.clear();
  });

  it('cancels the unmatched part after its confirmation and refreshes', async () => {
    const row = storedRow({ status: 'matching', matched_slots: 1, open_slots: 2, total_slots: 3, locked: '900000' });
    const { node } = page([row], { cancel_order: () => ({ refunded: '600000', cancelled_slots: 2 }) });
    await settle(10);
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel unmatched part: photos.tar' }));
    const d = screen.getByRole('dialog', { name: 'Cancel unmatched part?' });
    expect(d).toHaveTextContent(
      '2 unmatched slots will be cancelled and 0.60 ZODI returns to your wallet. Providers can no longer match them. The 1 matched slot keeps storing your file.',
    );
    await fireEvent.click(within(d).getByRole('button', { name: 'Cancel unmatched part' }));
    await settle(10);
    expect(node.last('cancel_order')).toEqual({ order_id: '42' });
    expect(toasts.items.map((t) => t.message)).toEqual(['Unmatched part cancelled. 0.60 ZODI refunded.']);
    expect(node.count('list_files')).toBe(2);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps a failed confirmation open', async () => {
    page([storedRow({ status: 'stored' })], { mark_public: () => refuse('This file is already public.', 'CONFLICT') });
    await settle(10);
    await fireEvent.click(screen.getByRole('button', { name: 'Make public: photos.tar' }));
    const d = screen.getByRole('dialog', { name: 'Make this file public?' });
    await fireEvent.click(within(d).getByRole('button', { name: 'Publish key' }));
    await settle(10);
    expect(toasts.items.map((t) => [t.kind, t.message])).toEqual([['error', 'This file is already public.']]);
    expect(screen.getByRole('dialog', { name: 'Make this file public?' })).toBeInTheDocument();
  });

  it('copies the link of a file made public, or shows it when the clipboard refuses', async () => {
    for (const works of [true, false]) {
      const writeText = clipboard(works);
      const { node } = page([storedRow({ status: 'stored' })], { mark_public: () => ({ public_url: 'https://v.example/public/42' }) });
      await settle(10);
      await fireEvent.click(screen.getByRole('button', { name: 'Make public: photos.tar' }));
      await fireEvent.click(screen.getByRole('button', { name: 'Publish key' }));
      await settle(10);
      expect(writeText).toHaveBeenCalledWith('https://v.example/public/42');
      expect(toasts.items.map((t) => [t.kind, t.message])).toEqual([
        works
          ? ['ok', 'File is public. Link copied to clipboard.']
          : ['error', 'File is public, but the link could not be copied. Copy it from here: https://v.example/public/42'],
      ]);
      expect(node.count('list_files')).toBe(2);
      toasts.clear();
      document.body.innerHTML = '';
    }
  });

  it('copies a public link, or shows it when the clipboard refuses', async () => {
    for (const works of [true, false]) {
      clipboard(works);
      page([storedRow({ is_public: true, public_url: 'https://v.example/public/42' })]);
      await settle(10);
      await fireEvent.click(screen.getByRole('button', { name: 'Copy public link: photos.tar' }));
      await settle(10);
      expect(toasts.items.map((t) => t.message)).toEqual([
        works ? 'Public link copied.' : 'Could not copy the link. Copy it from here: https://v.example/public/42',
      ]);
      toasts.clear();
      document.body.innerHTML = '';
    }
  });

  it('warns of open challenges and opens their tab; every opening loads both lists', async () => {
    const challenge = (id: string, status: string) => ({
      challenge_id: id,
      order_id: '42',
      file_name: 'photos.tar',
      slot: 1,
      provider: '0x1234567890123456789012345678901234567890',
      leaf_start: 0,
      leaf_count: 128,
      opened_at: 1_790_931_600,
      deadline: 1_790_935_200,
      status,
      refund: '50000',
    });
    // The first miss's share is the market's, as the node reports it.
    nodeStatus.params = { first_miss_slash_bps: 5000 } as typeof nodeStatus.params;
    onTestFinished(() => {
      nodeStatus.params = null;
    });
    const { node } = page([], {
      list_retrieval_challenges: () => [challenge('3', 'open'), challenge('2', 'open'), challenge('1', 'missed')],
      list_compensations: () => [
        { id: 'a', kind: 'first_miss', order_id: '42', file_name: 'photos.tar', slot: 2, provider: null, period: 1, reason: 'missed_retrieval', amount: '3190000', tx_hash: '0x', at: 1_790_931_600 },
      ],
      claim_compensation: () => ({ reported: 1, received: '2236000' }),
    });
    await settle(10);
    const warning = screen.getByTestId('retrieval-warning');
    expect(warning).toHaveTextContent('2 providers are answering retrieval challenges');
    expect(warning).toHaveTextContent('They must put the requested bytes on-chain before the deadline or take a miss.');
    await fireEvent.click(within(warning).getByRole('button', { name: 'View challenges' }));
    await settle(10);
    let d = screen.getByRole('dialog', { name: 'Compensation and refunds' });
    expect(within(d).getByRole('radio', { name: 'Retrieval challenges' })).toHaveAttribute('aria-checked', 'true');
    const rows = within(d).getAllByRole('row').slice(1);
    expect(rows[0]).toHaveTextContent(/photos\.tar\s*0x1234…7890\s*4096 B\s*02 Oct, 10:00 UTC\s*Waiting for answer/);
    expect(rows[2]).toHaveTextContent('Missed: penalty paid');
    expect(within(d).queryByRole('button', { name: 'Claim compensation' })).toBeNull();
    expect([node.count('list_compensations'), node.count('list_retrieval_challenges')]).toEqual([1, 2]);
    await fireEvent.click(within(d).getByRole('button', { name: 'Close' }));

    await fireEvent.click(screen.getByRole('button', { name: 'Compensation' }));
    await settle(10);
    d = screen.getByRole('dialog', { name: 'Compensation and refunds' });
    expect(within(d).getByRole('radio', { name: 'History' })).toHaveAttribute('aria-checked', 'true');
    expect(within(d).getAllByRole('row')[1]).toHaveTextContent(
      /02 Oct, 09:00 UTC\s*photos\.tar\s*slot 2\s*First miss: 50% collateral\s*Retrieval unanswered\s*\+3\.19 ZODI/,
    );
    expect([node.count('list_compensations'), node.count('list_retrieval_challenges')]).toEqual([2, 3]);
    const claim = within(d).getByRole('button', { name: 'Claim compensation' });
    expect(claim).toHaveAttribute('title', 'Reports overdue proofs on your files so penalties are paid out now.');
    await fireEvent.click(claim);
    await settle(10);
    expect(toasts.items.map((t) => t.message)).toEqual(['Reported 1 missed proof. 2.24 ZODI received.']);
    expect(node.count('list_compensations')).toBe(3);
    expect(node.count('list_files')).toBe(2);
    // The answer stays readable in the dialog after its toast has gone.
    toasts.clear();
    await settle(10);
    expect(within(d).getByTestId('claim-result')).toHaveTextContent('Reported 1 missed proof. 2.24 ZODI received.');
    await fireEvent.click(within(d).getByRole('button', { name: 'Close' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Compensation' }));
    await settle(10);
    d = screen.getByRole('dialog', { name: 'Compensation and refunds' });
    expect(within(d).getByTestId('claim-result')).toHaveTextContent(/^$/);
  });

  it('shows empty compensation and challenge tables with their texts', async () => {
    page([]);
    await settle(10);
    await fireEvent.click(screen.getByRole('button', { name: 'Compensation' }));
    await settle(10);
    const d = screen.getByRole('dialog', { name: 'Compensation and refunds' });
    expect(d).toHaveTextContent('No compensation or refunds yet.');
    await fireEvent.click(within(d).getByRole('radio', { name: 'Retrieval challenges' }));
    expect(d).toHaveTextContent('No retrieval challenges opened.');
  });
});

describe('the download dialog', () => {
  const rows = [storedRow({ order_id: '42', name: 'photos.tar' }), storedRow({ order_id: '43', name: 'notes.txt' })] as StoredRow[];
  const progress = (job: string, over: Record<string, unknown> = {}) => ({
    job_id: job,
    order_id: '42',
    shards_received: 2,
    shards_needed: 2,
    providers: [
      { provider: '0x1111111111111111111111111111111111111111', slot: 0, state: 'delivered', ms: 412 },
      { provider: '0x2222222222222222222222222222222222222222', slot: 1, state: 'timeout', ms: null },
      { provider: '0x3333333333333333333333333333333333333333', slot: 2, state: 'cancelled', ms: 0 },
    ],
    done: true,
    saved_to: '/d/photos.tar',
    ...over,
  });

  function setup(download: (req: any) => unknown) {
    const node = fakeNode({ download_file: download });
    const store = new RentStore({ api: makeRentApi(() => node.client) });
    render(DownloadHost, { store, rows });
    return node;
  }

  it('shows busy, then the job’s providers and where the file went', async () => {
    const node = setup(() => ({ job_id: 'aaaaaaaaaaaa', order_id: '42' }));
    await fireEvent.click(screen.getByRole('button', { name: 'get photos.tar' }));
    await settle(10);
    const d = screen.getByRole('dialog', { name: 'Downloading photos.tar' });
    expect(within(d).getByTestId('download-busy')).toBeInTheDocument();
    node.emit('node://download-progress', progress('aaaaaaaaaaaa'));
    await settle();
    expect(d).toHaveTextContent('2 of 2 shards needed');
    const lines = within(d).getAllByRole('listitem').map((li) => li.textContent?.replace(/\s+/g, ' ').trim());
    expect(lines).toEqual(['0x1111…1111 412 ms Delivered', '0x2222…2222 No answer', '0x3333…3333 Not needed']);
    expect(d).toHaveTextContent('Saved to /d/photos.tar');
    expect(within(d).queryByRole('alert')).toBeNull();
  });

  it('offers to open the folder the file was saved in', async () => {
    const node = setup(() => ({ job_id: 'aaaaaaaaaaaa', order_id: '42' }));
    node.on('open_download_folder', () => null);
    await fireEvent.click(screen.getByRole('button', { name: 'get photos.tar' }));
    await settle(10);
    const d = screen.getByRole('dialog', { name: 'Downloading photos.tar' });
    expect(within(d).queryByRole('button', { name: 'Show in folder' })).toBeNull();
    node.emit('node://download-progress', progress('aaaaaaaaaaaa', { saved_to: '/d/photos (2).tar' }));
    await settle();
    expect(d).toHaveTextContent('Saved to /d/photos (2).tar');
    await fireEvent.click(within(d).getByRole('button', { name: 'Show in folder' }));
    await settle();
    expect(node.last('open_download_folder')).toEqual({ path: '/d/photos (2).tar' });
    expect(toasts.items).toEqual([]);
  });

  it('shows a failed job’s error', async () => {
    const node = setup(() => ({ job_id: 'bbbbbbbbbbbb', order_id: '42' }));
    await fireEvent.click(screen.getByRole('button', { name: 'get photos.tar' }));
    await settle(10);
    node.emit(
      'node://download-progress',
      progress('bbbbbbbbbbbb', { shards_received: 0, shards_needed: 0, providers: [], saved_to: null, error: 'Order not found.' }),
    );
    await settle();
    const d = screen.getByRole('dialog', { name: 'Downloading photos.tar' });
    expect(d).toHaveTextContent('0 of 0 shards needed');
    expect(within(d).getByRole('alert')).toHaveTextContent('Order not found.');
    expect(d).not.toHaveTextContent('Saved to');
  });

  it('after closing, shows only the next download', async () => {
    let n = 0;
    const node = setup(() => ({ job_id: ++n === 1 ? 'first0000000' : 'second000000', order_id: '42' }));
    await fireEvent.click(screen.getByRole('button', { name: 'get photos.tar' }));
    await settle(10);
    await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Close' }));
    await fireEvent.click(screen.getByRole('button', { name: 'get notes.txt' }));
    await settle(10);
    node.emit('node://download-progress', progress('first0000000'));
    await settle();
    const d = screen.getByRole('dialog', { name: 'Downloading notes.txt' });
    expect(within(d).getByTestId('download-busy')).toBeInTheDocument();
    node.emit('node://download-progress', progress('second000000', { saved_to: '/d/notes.txt' }));
    await settle();
    expect(d).toHaveTextContent('Saved to /d/notes.txt');
    expect(node.calls.map((c) => c.req)).toEqual([
      { order_id: '42', dest_dir: null },
      { order_id: '43', dest_dir: null },
    ]);
  });

  it('closes with an error toast when the start fails, and starts again on the next opening', async () => {
    const gate = deferred<void>();
    const node = setup(async () => {
      await gate.promise;
      refuse('Invalid order_id.');
    });
    await fireEvent.click(screen.getByRole('button', { name: 'get photos.tar' }));
    gate.resolve();
    await settle(10);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(toasts.items.map((t) => [t.kind, t.message])).toEqual([['error', 'Invalid order_id.']]);
    expect(node.listeners('node://download-progress')).toBe(0);
    await fireEvent.click(screen.getByRole('button', { name: 'get photos.tar' }));
    await settle(10);
    expect(node.count('download_file')).toBe(2);
  });
});
