// The rent page's API module and store: the file list with its pending
// uploads, the progress events, the settling poll, and the compensation and
// retrieval-challenge lists. One store for the life of the page.
import { nodeClient } from './client';
import { nodeStatus } from './status.svelte';
import { toasts as pageToasts, type ToastStore } from './toasts.svelte';
import type { EventHandler, NodeClient, Unsubscribe } from './types';
import { toBigInt } from '$text/format';
import { texts } from '$text/texts';

export type PendingStatus = 'waiting' | 'preparing' | 'placing' | 'confirm_metamask' | 'failed' | 'interrupted';
export type FileStatus = 'matching' | 'waiting_capacity' | 'stored' | 'at_risk' | 'expired' | 'cancelled';

export interface PendingRow {
  order_id: null;
  upload_id: string;
  name: string;
  kind?: string;
  size_bytes: number;
  created_at: number;
  status: PendingStatus | string;
  percent: number;
  error: string | null;
  price?: string;
  duration?: number;
  k?: number;
  total_slots?: number;
}

export interface StoredRow {
  order_id: string;
  name: string;
  size_bytes: number;
  created_at: number;
  expires_at: number | null;
  price?: string;
  duration?: number;
  k: number;
  total_slots: number;
  matched_slots: number;
  open_slots: number;
  paid: string;
  refunded: string;
  locked: string;
  status: FileStatus | string;
  is_public: boolean;
  public_url: string | null;
}

export type FileRow = PendingRow | StoredRow;

export interface UploadProgress {
  upload_id: string;
  status: string | null;
  percent: number;
  order_id: string | null;
  error: string | null;
}

export interface UploadSource {
  path: string;
  name: string;
  kind: 'file' | 'folder';
  size_bytes: number;
  file_count: number;
}

export interface UploadPlan extends UploadSource {
  encrypted_bytes: number;
  k: number;
  n: number;
  shard_bytes: number;
  estimated: boolean;
}

export type Pricing = { mode: 'market'; slippage_bps: number } | { mode: 'manual'; price: string };

export interface QuoteRequest {
  shard_bytes: number;
  k: number;
  duration: number;
  pricing: Pricing;
}

export interface QuoteAnswer {
  k: number;
  n: number;
  shard_bytes: number;
  duration: number;
  step: number;
  checks: number;
  price: string;
  per_check: string;
  slot_price: string;
  total_cost: string;
  fitting_offers: number;
  market_available: boolean;
  est_gas: string;
  /** The most any auto-matching offer can still take, in bytes. */
  largest_free_bytes?: number;
}

export interface StartUploadRequest {
  path: string;
  k: number;
  price: string;
  duration: number;
}

export interface ProviderProgress {
  provider: string;
  slot: number;
  state: string;
  ms: number | null;
}

export interface DownloadProgress {
  job_id: string;
  order_id: string;
  shards_received: number;
  shards_needed: number;
  providers: ProviderProgress[];
  done: boolean;
  saved_to: string | null;
  error?: string | null;
}

export interface Compensation {
  id: string;
  kind: string;
  order_id: string;
  file_name: string;
  slot: number | null;
  provider: string | null;
  period: number | null;
  reason: string;
  amount: string;
  tx_hash: string;
  at: number;
}

export interface RetrievalChallenge {
  challenge_id: string;
  order_id: string;
  file_name: string;
  slot: number;
  provider: string;
  leaf_start: number;
  leaf_count: number;
  opened_at: number;
  deadline: number;
  status: string;
  refund: string;
}

/** remove_upload's answer for a placement hash the chain never saw. */
export interface UnseenPlacement {
  unseen_tx: string;
  warning: string;
}

/** The rent page's node calls on a client. */
export function makeRentApi(client: () => NodeClient) {
  return {
    listFiles: (query: string) => client().call<FileRow[]>('list_files', query === '' ? {} : { query }),
    pickSource: (kind: 'file' | 'folder') => client().call<UploadSource | null>('pick_upload_source', { kind }),
    inspect: (path: string) => client().call<UploadPlan>('inspect_upload', { path }),
    quote: (request: QuoteRequest) => client().call<QuoteAnswer>('quote_order', request),
    startUpload: (request: StartUploadRequest) => client().call<PendingRow>('start_upload', request),
    cancelUpload: (uploadId: string) => client().call<null>('cancel_upload', { upload_id: uploadId }),
    retryUpload: (uploadId: string) => client().call<PendingRow>('retry_upload', { upload_id: uploadId }),
    /** Null once removed; a placement the chain never saw is answered
     *  instead, and removed only when sent again with `confirmUnseen`. */
    removeUpload: (uploadId: string, confirmUnseen = false) =>
      client().call<UnseenPlacement | null>(
        'remove_upload',
        confirmUnseen ? { upload_id: uploadId, confirm_unseen: true } : { upload_id: uploadId },
      ),
    onUploadProgress: (handler: EventHandler<UploadProgress>) => client().on('node://upload-progress', handler),
    onOrderProgress: (handler: EventHandler) => client().on('node://order-progress', handler),
    download: (orderId: string) =>
      client().call<{ job_id: string; order_id: string }>('download_file', { order_id: orderId, dest_dir: null }),
    openDownloadFolder: (path: string) => client().call<null>('open_download_folder', { path }),
    cancelUnmatched: (orderId: string) =>
      client().call<{ refunded: string; cancelled_slots?: number }>('cancel_order', { order_id: orderId }),
    markPublic: (orderId: string) => client().call<{ public_url: string }>('mark_public', { order_id: orderId }),
    listCompensations: () => client().call<Compensation[]>('list_compensations'),
    claimCompensation: () => client().call<{ reported: number; received: string }>('claim_compensation'),
    listChallenges: () => client().call<RetrievalChallenge[]>('list_retrieval_challenges'),
    onDownloadProgress: (handler: EventHandler<DownloadProgress>) => client().on('node://download-progress', handler),
  };
}

export type RentApi = ReturnType<typeof makeRentApi>;

export const rentApi: RentApi = makeRentApi(nodeClient);

export function isPendingUpload(row: FileRow): row is PendingRow {
  return row.order_id === null;
}

const kActive = new Set(['waiting', 'preparing', 'placing', 'confirm_metamask']);

/** An upload that is still on its way and keeps the poll going. */
export function isUploadActive(row: PendingRow): boolean {
  return kActive.has(row.status);
}

export type PendingAction = 'cancel_upload' | 'retry' | 'remove';

/** The actions a pending upload offers, in order. */
export function pendingActions(row: PendingRow): PendingAction[] {
  switch (row.status) {
    case 'waiting':
    case 'preparing':
    case 'confirm_metamask':
      return ['cancel_upload'];
    case 'failed':
    case 'interrupted':
      return ['retry', 'remove'];
    default:
      return [];
  }
}

export type FileAction = 'download' | 'cancel' | 'public' | 'copy_link';

/** The actions a stored file offers, in order. */
export function fileActions(row: StoredRow): FileAction[] {
  const live =
    row.status === 'stored' || row.status === 'matching' || row.status === 'waiting_capacity' || row.status === 'at_risk';
  const out: FileAction[] = [];
  if (live && row.matched_slots >= row.k) out.push('download');
  if (row.open_slots > 0 && row.status !== 'cancelled') out.push('cancel');
  if (live && row.matched_slots > 0 && !row.is_public) out.push('public');
  if (row.is_public && row.public_url) out.push('copy_link');
  return out;
}

/** The part of the locked money that cancelling the open slots returns. */
export function unmatchedShare(row: Pick<StoredRow, 'locked' | 'open_slots' | 'total_slots'>): bigint {
  if (!row.total_slots) return 0n;
  return (toBigInt(row.locked) * BigInt(row.open_slots)) / BigInt(row.total_slots);
}

export const FOLLOW_WINDOW_MS = 120_000;
export const SETTLE_INTERVAL_MS = 4_000;
export const SEARCH_DEBOUNCE_MS = 150;

interface Follow {
  until: number;
  seen?: (row: StoredRow | undefined) => boolean;
}

export interface RentStoreDeps {
  api: RentApi;
  toasts?: ToastStore;
  now?: () => number;
}

export class RentStore {
  files = $state.raw<FileRow[]>([]);
  query = $state('');
  loaded = $state(false);
  compensations = $state.raw<Compensation[]>([]);
  challenges = $state.raw<RetrievalChallenge[]>([]);
  readonly openChallenges = $derived(this.challenges.filter((c) => c.status === 'open'));

  readonly #api: RentApi;
  readonly #toasts: ToastStore;
  readonly #now: () => number;
  readonly #follows = new Map<string, Follow>();
  #subscribed = false;
  #searchTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(deps: RentStoreDeps) {
    this.#api = deps.api;
    this.#toasts = deps.toasts ?? pageToasts;
    this.#now = deps.now ?? (() => Date.now());
  }

  get api(): RentApi {
    return this.#api;
  }

  /** The first refresh and the challenge list together; once both answered
   *  after a successful refresh, the two event subscriptions, once ever. */
  async load(): Promise<void> {
    const [files] = await Promise.allSettled([this.refresh(), this.loadChallenges()]);
    if (files.status === 'rejected') throw files.reason;
    if (this.#subscribed) return;
    this.#subscribed = true;
    await this.#api.onOrderProgress(() => {
      this.refresh().catch(() => {});
    });
    await this.#api.onUploadProgress((p) => this.onUpload(p));
  }

  async refresh(): Promise<void> {
    const rows = await this.#api.listFiles(this.query);
    this.files = rows;
    this.loaded = true;
  }

  /** Sets the search text; the list follows 150 ms after the last change. */
  search(text: string): void {
    this.query = text;
    if (this.#searchTimer !== null) clearTimeout(this.#searchTimer);
    this.#searchTimer = setTimeout(() => {
      this.#searchTimer = null;
      this.refresh().catch(() => {});
    }, SEARCH_DEBOUNCE_MS);
  }

  /** Applies an upload-progress event: a known status moves the percentage up
   *  in place, anything else reloads the list. */
  onUpload(p: UploadProgress): void {
    const index = this.files.findIndex((r) => isPendingUpload(r) && r.upload_id === p.upload_id);
    const row = index >= 0 ? (this.files[index] as PendingRow) : null;
    if (row && p.status !== null && p.status === row.status) {
      const next = { ...row, percent: Math.max(row.percent, p.percent), error: p.error };
      const files = this.files.slice();
      files[index] = next;
      this.files = files;
      return;
    }
    if (p.order_id) {
      this.#toasts.ok(texts.rent.orderPlaced(p.order_id));
      this.follow(p.order_id, (r) => r !== undefined);
    }
    this.refresh().catch(() => {});
  }

  /** Keeps the poll going for an order until its row passes `seen` or 120 s pass. */
  follow(orderId: string, seen?: (row: StoredRow | undefined) => boolean, start: number = this.#now()): void {
    this.#follows.set(orderId, { until: start + FOLLOW_WINDOW_MS, seen });
  }

  /** Whether anything is still moving; drops the follows that are done. */
  unsettled(): boolean {
    const now = this.#now();
    for (const [orderId, f] of [...this.#follows]) {
      const row = this.files.find((r): r is StoredRow => !isPendingUpload(r) && r.order_id === orderId);
      if (now >= f.until || (f.seen && f.seen(row))) this.#follows.delete(orderId);
    }
    if (this.#follows.size > 0) return true;
    return this.files.some((r) => (isPendingUpload(r) ? isUploadActive(r) : r.status === 'matching'));
  }

  /** Every `intervalMs` while the list is unsettled: refresh, and when that
   *  settles it, run `onSettled` once. Answers the function that stops it. */
  pollUntilSettled(onSettled: () => void, intervalMs: number = SETTLE_INTERVAL_MS): () => void {
    let running = false;
    let stopped = false;
    const tick = async () => {
      if (running || stopped || !this.unsettled()) return;
      running = true;
      try {
        await this.refresh();
      } catch {
        return;
      } finally {
        running = false;
      }
      if (!stopped && !this.unsettled()) onSettled();
    };
    const timer = setInterval(() => void tick(), intervalMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }

  async loadCompensations(): Promise<void> {
    this.compensations = await this.#api.listCompensations();
  }

  async loadChallenges(): Promise<void> {
    this.challenges = await this.#api.listChallenges();
  }

  /** The number of entries in the follow table, for the page's checks. */
  get following(): number {
    return this.#follows.size;
  }
}

export const rentStore = new RentStore({ api: rentApi });

/** Refreshes the key figures; a failure keeps the old ones. */
export function refreshKpis(): void {
  nodeStatus.refreshKpis().catch(() => {});
}

/** One download as the dialog shows it: events before the command's answer are
 *  kept aside, then only this job's count; the subscription ends with the
 *  job's last event or with the failure of its start. */
export class DownloadWatch {
  record = $state.raw<DownloadProgress | null>(null);
  jobId: string | null = null;

  #early: DownloadProgress[] = [];
  #unsubscribe: Unsubscribe | null = null;
  #ended = false;

  /** Subscribes, starts the download and resolves with the job id; rejects
   *  with the start's failure after ending the subscription. */
  async start(api: RentApi, orderId: string, run: <T>(p: Promise<T>) => Promise<T> = (p) => p): Promise<string> {
    this.#unsubscribe = await api.onDownloadProgress((p) => this.#take(p));
    if (this.#ended) this.#end();
    let answer: { job_id: string };
    try {
      answer = await run(api.download(orderId));
    } catch (e) {
      this.#end();
      throw e;
    }
    this.jobId = answer.job_id;
    const early = this.#early.filter((p) => p.job_id === answer.job_id);
    this.#early = [];
    for (const p of early) this.#show(p);
    return answer.job_id;
  }

  get subscribed(): boolean {
    return this.#unsubscribe !== null && !this.#ended;
  }

  #take(p: DownloadProgress): void {
    if (this.#ended) return;
    if (this.jobId === null) this.#early.push(p);
    else if (p.job_id === this.jobId) this.#show(p);
  }

  #show(p: DownloadProgress): void {
    this.record = p;
    if (p.done) this.#end();
  }

  #end(): void {
    this.#ended = true;
    this.#early = [];
    if (this.#unsubscribe) {
      this.#unsubscribe();
      this.#unsubscribe = null;
    }
  }
}
