// The simulated node: answers every interface command from the demo world of
// a scenario, emits the node's events and plays out the slow flows (upload
// preparation, MetaMask, placing, matching, connecting, downloading) on
// timers. State lives in memory only; its clock never advances.
import type { Kpis, MetamaskPage, NodeStatusRecord } from '$client/api';
import type { HostContract, HostOffer, HostState, HostStorage, ProofAlert } from '$client/host';
import type { BookOffer, BookOrder } from '$client/market.svelte';
import type { Compensation, PendingRow, RetrievalChallenge, UploadPlan } from '$client/rent.svelte';
import type { ActivityRow, WalletRecord } from '$client/wallet';
import type { EventHandler } from '$client/types';
import {
  encryptedSize,
  formatEth,
  formatZodi,
  marketPrice,
  marketPriceFor,
  offerPreview,
  offerTakes,
  quoteFor,
  shardSize,
  totalShards,
  withinTolerance,
  withSlippage,
} from '$text';
import {
  DEMO_DISKS,
  GENESIS,
  IMPORTED_ADDRESS,
  IN_NODE_ADDRESS,
  LAST_PROOF_AT,
  CURRENT_PERIOD,
  DEMO_STEP,
  METAMASK_ADDRESS,
  NETWORK_PARAMS,
  NEXT_CHECK_AT,
  NOW,
  REPLACEMENT_ADDRESS,
  demoActivity,
  demoAddress,
  demoAlerts,
  demoChallenges,
  demoCompensations,
  demoFiles,
  demoHostContracts,
  demoMarketOffers,
  demoOpenOrders,
  demoOwnOffer,
  demoPendingUploads,
  demoStorage,
  demoTxHash,
  priceHistory,
  type DemoOrder,
  recentMatches,
} from './demo';
import {
  CONFIRM_FILES,
  CONFIRM_FIRST_WALLET,
  CONFIRM_PENDING_AT_START,
  CONFIRM_REPLACEMENT_FILES,
  CONFIRM_REPLACEMENT_WALLET,
  DEMO_PASSWORD,
  FILES_PHRASE,
  FIRST_WALLET_PHRASE,
  REPLACEMENT_FILES_PHRASE,
  REPLACEMENT_WALLET_PHRASE,
  normalPhrase,
} from './phrases';
import type { MockSettings } from './scenarios';

export const SEND_GAS = 1_400_000_000_000n;
export const TX_GAS = 2_600_000_000_000n;
export const MAX_DURATION = 115_200;

/** The values of these request keys never reach the call log. */
export const SECRET_KEYS: ReadonlySet<string> = new Set(['password', 'recovery_phrase', 'private_key', 'words']);

export interface CallLogEntry {
  cmd: string;
  req?: unknown;
}

export interface MockError {
  code: string;
  message: string;
}

type Req = Record<string, unknown>;
type Handler = (req: Req) => unknown;

const fail = (code: string, message: string): never => {
  throw { code, message } satisfies MockError;
};

/** A copy of a request with every secret value shown as "***". */
export function redact(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(redact);
  if (value === null || typeof value !== 'object') return value;
  const out: Record<string, unknown> = {};
  for (const [key, v] of Object.entries(value)) out[key] = SECRET_KEYS.has(key) ? '***' : redact(v);
  return out;
}

const copy = <T>(value: T): T => (value === undefined ? (null as T) : (JSON.parse(JSON.stringify(value)) as T));

/** A decimal text or number as base units; anything unreadable counts as 0. */
function units(value: unknown): bigint {
  if (typeof value === 'bigint') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? BigInt(Math.trunc(value)) : 0n;
  if (typeof value === 'string' && /^\s*-?\d+\s*$/.test(value)) return BigInt(value.trim());
  return 0n;
}

const num = (value: unknown, fallback = 0): number => {
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
};

const words = (value: unknown): string[] => {
  if (Array.isArray(value)) return value.map((w) => String(w));
  if (typeof value === 'string') return value.trim() === '' ? [] : value.trim().split(/\s+/);
  return [];
};

const sum = (values: unknown[]): string => String(values.reduce<bigint>((acc, v) => acc + units(v), 0n));

const U128_MAX = (1n << 128n) - 1n;

/** What orders lock, summed saturating at 2^128 − 1, less each cancellation's
 *  refund, never below 0: the node's "total_spent". */
export function totalSpent(locks: unknown[], refunds: unknown[]): string {
  let spent = 0n;
  for (const lock of locks) {
    const next = spent + units(lock);
    spent = next > U128_MAX ? U128_MAX : next;
  }
  for (const refund of refunds) {
    const r = units(refund);
    spent = r > spent ? 0n : spent - r;
  }
  return String(spent);
}

const kPasswordShort = 'Use a password of at least 8 characters.';
const kNoWallet = 'Set up a wallet first.';
const kOnlyMetamask = 'Only MetaMask wallets need a separate files phrase.';
const kUnlockFirst = 'Unlock Velnar with your password first.';
const kUploadGone = 'This upload is no longer in the list.';
const kNodeWallet = 'Hosting needs a wallet created or imported in the node.';
const kNotConfirmed = 'The order transaction was not confirmed within 2 minutes. Retry checks it again.';
const kUnseenWarning =
  'The order transaction was never seen on-chain, so whether it can still go through cannot be known. Remove ' +
  'the upload only if you accept that: if it still goes through, the order will be listed and its unmatched part ' +
  'can be cancelled for a refund.';
const kDownloads = 'C:\\Users\\me\\Downloads';

const activeStatuses = new Set(['stored', 'matching', 'at_risk']);
const runningContract = (c: HostContract) => c.status === 'active' || c.status === 'missed_once';

export class SimulatedNode {
  readonly settings: MockSettings;
  readonly listeners = new Map<string, Set<EventHandler>>();
  readonly calls: CallLogEntry[] = [];

  walletAddress: string | null;
  walletKind: 'in_node' | 'metamask' | null;
  onboarded: boolean;
  hostingEnabled: boolean;
  password: string | null = null;
  filesKey = false;
  filesPhrase: string[] | null = null;
  phrase: string[] | null = null;
  confirmIndices: number[] | null = null;
  backupConfirmed = false;
  walletLocked: boolean;
  rootLocked: boolean;
  zodi = 1_284_520_000n;
  eth = 42_100_000_000_000_000n;
  offers: BookOffer[] = demoMarketOffers();
  openOrders: BookOrder[] = demoOpenOrders();
  files: DemoOrder[] = demoFiles();
  compensations: Compensation[] = demoCompensations();
  challenges: RetrievalChallenge[] = demoChallenges();
  storage: HostStorage | null = demoStorage();
  myOffer: HostOffer | null = null;
  contracts: HostContract[] = demoHostContracts();
  alerts: ProofAlert[];
  activity: ActivityRow[] = demoActivity();
  pending: PendingRow[];
  active: string | null = null;
  activeTimers: ReturnType<typeof setTimeout>[] = [];
  prepared = new Set<string>();
  plans = new Map<string, UploadPlan>();
  pendingClaims = 1;
  seq = 0;
  /** The bridge pages that wait for MetaMask in the browser. */
  metamaskPages: MetamaskPage[] = [];
  pageSeq = 0;
  readonly clock = NOW;

  private readonly handlers: Record<string, Handler>;

  constructor(settings: MockSettings) {
    this.settings = settings;
    const s = settings;
    this.walletKind = s.wallet;
    this.walletAddress = s.wallet === 'metamask' ? METAMASK_ADDRESS : s.wallet === 'in_node' ? IN_NODE_ADDRESS : null;
    this.onboarded = s.onboarded;
    this.hostingEnabled = s.hosting_enabled;
    this.walletLocked = s.locked && s.wallet === 'in_node';
    this.rootLocked = s.locked && s.wallet !== null;
    if (s.wallet) {
      this.password = DEMO_PASSWORD;
      if (s.wallet === 'metamask') {
        this.filesKey = true;
        this.filesPhrase = [...FILES_PHRASE];
      }
      this.backupConfirmed = s.onboarded || !s.backup_pending;
      if (s.backup_pending) {
        this.phrase = [...FIRST_WALLET_PHRASE];
        this.confirmIndices = [...CONFIRM_PENDING_AT_START];
      }
    }
    this.alerts = s.alerts ? demoAlerts() : [];
    this.pending = s.pending_uploads ? demoPendingUploads() : [];
    if (s.wallet === 'in_node' && s.hosting_enabled) {
      this.myOffer = demoOwnOffer(IN_NODE_ADDRESS);
      this.offers.push(this.bookEntry(this.myOffer));
    } else {
      const keep = s.wallet === 'in_node' && s.onboarded;
      this.contracts = keep ? this.contracts.filter((c) => c.status === 'withdrawn' || c.status === 'ended') : [];
      if (!keep) this.storage = null;
    }
    if (!s.onboarded) {
      this.files = [];
      this.compensations = [];
      this.challenges = [];
      this.activity = [];
      this.pendingClaims = 0;
      this.zodi = 0n;
      this.eth = 0n;
    }
    this.handlers = this.makeHandlers();
  }

  // --- calls and events ---------------------------------------------------

  /** Runs one command as the client's `call` does. */
  async call<T = unknown>(cmd: string, req?: unknown): Promise<T> {
    this.calls.push(req === undefined ? { cmd } : { cmd, req: redact(req) });
    if (this.settings.latency_ms > 0) await new Promise((r) => setTimeout(r, this.settings.latency_ms));
    const handler = Object.hasOwn(this.handlers, cmd) ? this.handlers[cmd] : undefined;
    if (!handler) throw new Error(`The simulated node has no handler for ${cmd}.`);
    const arg = req !== null && typeof req === 'object' ? (req as Req) : {};
    return copy(handler(arg)) as T;
  }

  on(event: string, handler: EventHandler): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    // A record of its own, so that one handler may be subscribed twice.
    const record: EventHandler = (payload) => handler(payload);
    set.add(record);
    return () => {
      this.listeners.get(event)?.delete(record);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) {
      try {
        handler(copy(payload));
      } catch (e) {
        console.error(e);
      }
    }
  }

  // --- records -------------------------------------------------------------

  get params() {
    return { ...NETWORK_PARAMS, testnet: this.settings.testnet };
  }

  blockers(): string[] {
    const out: string[] = [];
    if (this.walletKind === 'metamask') out.push('metamask_wallet');
    if (this.settings.platform === 'windows' && !this.settings.wsl_installed) out.push('wsl_missing');
    if (!this.storage) out.push('no_storage');
    return out;
  }

  hostingOn(): boolean {
    return this.hostingEnabled && this.blockers().length === 0;
  }

  status(): NodeStatusRecord {
    const s = this.settings;
    return {
      version: '0.1.0',
      platform: s.platform,
      online: true,
      peers: 23,
      chain_id: s.testnet ? 421_614 : 42_161,
      network_name: s.testnet ? 'Arbitrum Sepolia' : 'Arbitrum One',
      block_number: 198_442_017,
      onboarded: this.onboarded,
      wallet: this.walletKind && this.walletAddress ? { kind: this.walletKind, address: this.walletAddress } : null,
      hosting_enabled: this.hostingOn(),
      wsl: { required: s.platform === 'windows', installed: s.platform === 'windows' && s.wsl_installed },
      locks: { wallet: this.walletLocked, root_key: this.rootLocked },
      backup: { confirmed: this.backupConfirmed, confirm_indices: this.confirmIndices ? [...this.confirmIndices] : null },
      next_check: this.onboarded ? NEXT_CHECK_AT : null,
      metamask_pages: this.metamaskPages.map((p) => ({ ...p })),
    };
  }

  /** Shows a bridge page as waiting until the returned function is called. */
  private waitInBrowser(kind: MetamaskPage['kind'], url?: string): () => void {
    const page: MetamaskPage = {
      kind,
      url: url ?? `http://127.0.0.1:47615/bridge/${(++this.pageSeq).toString(16).padStart(64, '7')}`,
    };
    this.metamaskPages = [...this.metamaskPages, page];
    this.emitStatus();
    return () => {
      this.metamaskPages = this.metamaskPages.filter((p) => p !== page);
      this.emitStatus();
    };
  }

  wallet(): WalletRecord {
    return {
      kind: this.walletKind ?? 'in_node',
      address: this.walletAddress ?? '',
      chain_id: 421_614,
      zodi: String(this.zodi),
      eth: String(this.eth),
    };
  }

  matches() {
    return this.settings.matches ? recentMatches() : [];
  }

  market() {
    return marketPrice(this.matches(), this.offers, this.clock);
  }

  kpis(): Kpis {
    const market = this.market();
    const live = this.files.filter((f) => activeStatuses.has(String(f.status)));
    // An order locked what it still holds, what it paid and what a cancel gave back.
    const cancelRefunds = this.compensations.filter((c) => c.kind === 'cancel_refund');
    const sumOf = (rows: { amount: string }[]) => units(sum(rows.map((c) => c.amount)));
    return {
      online: true,
      peers: 23,
      market_price: market ? String(market.price) : null,
      market_price_source: market ? market.source : 'none',
      active_contracts_renter: live.reduce((acc, f) => acc + f.matched_slots, 0),
      active_files: live.length,
      active_contracts_provider: this.contracts.filter(runningContract).length,
      total_spent: totalSpent(
        this.files.map((f) => units(f.paid) + units(f.locked) + sumOf(cancelRefunds.filter((c) => c.order_id === f.order_id))),
        cancelRefunds.map((c) => c.amount),
      ),
      total_compensated: sum(this.compensations.map((c) => c.amount)),
      total_earned: sum(this.contracts.flatMap((c) => [c.earned, c.speed_reward])),
      total_speed_reward: sum(this.contracts.map((c) => c.speed_reward)),
    };
  }

  hostState(): HostState {
    return {
      enabled: this.hostingOn(),
      blockers: this.blockers(),
      storage: this.storage,
      offer: this.myOffer,
      collateral_locked: sum(
        this.contracts.filter((c) => runningContract(c) || c.status === 'ended').map((c) => c.collateral_remaining),
      ),
      earned_total: sum(this.contracts.flatMap((c) => [c.earned, c.speed_reward])),
      speed_reward_total: sum(this.contracts.map((c) => c.speed_reward)),
      alerts: this.alerts,
      last_proof: this.contracts.length > 0 ? { period: CURRENT_PERIOD, step: DEMO_STEP, at: LAST_PROOF_AT + 60, ok: true } : null,
    };
  }

  private bookEntry(offer: HostOffer): BookOffer {
    const { used_bytes: _used, ...entry } = offer;
    return entry;
  }

  /** The transaction result of any simulated transaction but a transfer. */
  private tx() {
    this.seq += 1;
    return { tx_hash: demoTxHash(5000 + this.seq), gas_paid: String(TX_GAS) };
  }

  private nextId(prefix: string): string {
    this.seq += 1;
    return `${prefix}-${this.seq}`;
  }

  private emitStatus(): void {
    this.emit('node://status', this.status());
  }

  private hasRootSource(): boolean {
    return this.walletKind === 'in_node' || (this.walletKind === 'metamask' && this.filesKey);
  }

  private inNodeWallet(): boolean {
    return this.walletKind === 'in_node' && this.walletAddress !== null;
  }

  private checkPassword(req: Req): string {
    const password = typeof req.password === 'string' ? req.password : '';
    if (password.length < 8) fail('INVALID_INPUT', kPasswordShort);
    return password;
  }

  private takeNewPhrase(password: string, phrase: readonly string[], indices: readonly number[]): void {
    this.password = password;
    this.phrase = [...phrase];
    this.confirmIndices = [...indices];
    this.backupConfirmed = false;
    this.walletLocked = false;
    this.rootLocked = false;
  }

  private takeImported(password: string): void {
    this.password = password;
    this.phrase = null;
    this.confirmIndices = null;
    this.backupConfirmed = true;
    this.walletLocked = false;
    this.rootLocked = false;
  }

  private order(req: Req): DemoOrder {
    const id = String(req.order_id ?? '');
    return this.files.find((f) => f.order_id === id) ?? fail('NOT_FOUND', `Order ${id} not found.`);
  }

  private upload(req: Req): PendingRow {
    const id = String(req.upload_id ?? '');
    return this.pending.find((u) => u.upload_id === id) ?? fail('NOT_FOUND', kUploadGone);
  }

  // --- pricing ---------------------------------------------------------------

  /** What a path would upload: a folder when its last part has no extension. */
  plan(path: string, k?: unknown): UploadPlan {
    const name = path.split(/[\\/]/).pop() || 'file';
    const folder = !/\.[A-Za-z0-9]+$/.test(name);
    const size = folder ? 3_140_000_000 : 48_200_000;
    const given = num(k, 0);
    const kk = given >= 1 ? Math.trunc(given) : size < 1e10 ? 2 : 4;
    const encrypted = folder ? encryptedSize(size) + 220_160n : encryptedSize(size);
    return {
      path,
      name,
      kind: folder ? 'folder' : 'file',
      size_bytes: size,
      file_count: folder ? 214 : 1,
      encrypted_bytes: Number(encrypted),
      k: kk,
      n: Number(totalShards(kk)),
      shard_bytes: Number(shardSize(encrypted, kk)),
      estimated: folder,
    };
  }

  private fileOnlyPlan(upload: PendingRow): UploadPlan {
    const k = upload.k ?? 2;
    const encrypted = encryptedSize(upload.size_bytes);
    return {
      path: upload.name,
      name: upload.name,
      kind: 'file',
      size_bytes: upload.size_bytes,
      file_count: 1,
      encrypted_bytes: Number(encrypted),
      k,
      n: Number(totalShards(k)),
      shard_bytes: Number(shardSize(encrypted, k)),
      estimated: false,
    };
  }

  private costOf(k: number, duration: number, price: bigint, shardBytes: number) {
    return quoteFor(k, duration, this.params.period_len, price, shardBytes);
  }

  private fits(price: bigint, shardBytes: number, duration: number): number {
    return this.offers.filter(
      (o) =>
        o.auto_match &&
        units(o.capacity_bytes) >= BigInt(shardBytes) &&
        units(o.max_duration) >= BigInt(duration) &&
        withinTolerance(price, o.price, o.tolerance_bps),
    ).length;
  }

  // --- the upload queue --------------------------------------------------------

  private progress(u: PendingRow): void {
    this.emit('node://upload-progress', { upload_id: u.upload_id, status: u.status, percent: u.percent, order_id: null, error: u.error });
  }

  private leave(u: PendingRow, orderId: string | null): void {
    this.pending = this.pending.filter((x) => x !== u);
    this.plans.delete(u.upload_id);
    this.prepared.delete(u.upload_id);
    this.emit('node://upload-progress', { upload_id: u.upload_id, status: null, percent: u.percent, order_id: orderId, error: null });
  }

  private later(ms: number, fn: () => void): void {
    this.activeTimers.push(setTimeout(fn, ms));
  }

  private queueSoon(): void {
    setTimeout(() => this.startQueue(), 0);
  }

  /** Starts the oldest waiting upload unless one is active or the queue is paused. */
  startQueue(): void {
    if (this.active !== null || this.settings.uploads_paused) return;
    const waiting = this.pending.filter((u) => u.status === 'waiting');
    const u = waiting.at(-1);
    if (!u) return;
    this.active = u.upload_id;
    if (this.prepared.has(u.upload_id)) {
      this.confirm(u);
      return;
    }
    u.status = 'preparing';
    u.percent = 0;
    this.progress(u);
    const total = this.settings.prepare_ms;
    for (let t = 1; t <= 10; t += 1) {
      this.later((total * t) / 10, () => {
        if (t < 10) {
          u.percent = 10 * t;
          this.progress(u);
        } else {
          this.prepared.add(u.upload_id);
          this.confirm(u);
        }
      });
    }
  }

  private confirm(u: PendingRow): void {
    u.percent = 100;
    if (this.walletKind !== 'metamask') {
      this.place(u);
      return;
    }
    u.status = 'confirm_metamask';
    this.progress(u);
    const answered = this.waitInBrowser('metamask_tx');
    this.later(Math.max(300, this.settings.prepare_ms / 3), () => {
      answered();
      if (this.settings.metamask_reject) this.failUpload(u, 'Rejected in MetaMask.');
      else this.place(u);
    });
  }

  private place(u: PendingRow): void {
    u.status = 'placing';
    this.progress(u);
    this.later(Math.max(50, this.settings.latency_ms), () => {
      const plan = this.plans.get(u.upload_id) ?? this.fileOnlyPlan(u);
      const k = u.k ?? plan.k;
      const duration = u.duration ?? 0;
      const price = units(u.price);
      const cost = this.costOf(k, duration, price, plan.shard_bytes);
      if (cost.total > this.zodi) {
        this.failUpload(u, 'Not enough ZODI in the wallet.');
        return;
      }
      this.zodi -= cost.total;
      const orderId = String(9100 + this.seq);
      this.seq += 1;
      const order: DemoOrder = {
        order_id: orderId,
        name: u.name,
        size_bytes: u.size_bytes,
        created_at: this.clock,
        expires_at: null,
        price: String(price),
        duration,
        step: Number(cost.step),
        checks: Number(cost.checks),
        k,
        total_slots: Number(cost.n),
        matched_slots: 0,
        open_slots: Number(cost.n),
        paid: '0',
        refunded: '0',
        locked: String(cost.total),
        status: 'matching',
        is_public: false,
        public_url: null,
      };
      this.files.unshift(order);
      this.leave(u, orderId);
      this.emit('node://order-progress', { order_id: orderId, stage: 'sending_shards', matched_slots: 0, total_slots: order.total_slots });
      this.matchOverTime(order, plan.shard_bytes);
      this.next();
    });
  }

  private failUpload(u: PendingRow, message: string): void {
    u.status = 'failed';
    u.error = message;
    this.progress(u);
    this.next();
  }

  private next(): void {
    this.active = null;
    this.activeTimers = [];
    this.startQueue();
  }

  private clearActive(): void {
    for (const t of this.activeTimers) clearTimeout(t);
    this.activeTimers = [];
    this.active = null;
  }

  private matchOverTime(order: DemoOrder, shardBytes: number): void {
    const wanted = { price: order.price, duration: order.duration, shard_bytes: shardBytes };
    const takers = this.offers.filter((o) => offerTakes(o, wanted)).length;
    const first = Math.floor((this.clock - GENESIS) / this.params.period_len) + 1;
    const id = order.order_id;
    for (let t = 1; t <= Math.min(order.total_slots, takers); t += 1) {
      setTimeout(() => {
        const o = this.files.find((f) => f.order_id === id);
        if (!o || o.open_slots <= 0) return;
        o.open_slots -= 1;
        o.matched_slots += 1;
        o.expires_at = GENESIS + (first + o.checks * o.step) * this.params.period_len;
        if (o.open_slots === 0) o.status = 'stored';
        this.emit('node://order-progress', {
          order_id: id,
          stage: o.open_slots === 0 ? 'matched' : 'matching',
          matched_slots: o.matched_slots,
          total_slots: o.total_slots,
        });
      }, 150 * t);
    }
  }

  // --- handlers ----------------------------------------------------------------

  private makeHandlers(): Record<string, Handler> {
    return {
      get_status: () => this.status(),
      get_network_params: () => this.params,
      get_kpis: () => this.kpis(),

      create_wallet: (req) => {
        const password = this.checkPassword(req);
        const replace = !!req.replace;
        if (this.inNodeWallet() && !replace) fail('INVALID_INPUT', 'This computer already has a wallet.');
        if (this.inNodeWallet() && replace && this.backupConfirmed) {
          fail('INVALID_INPUT', 'The 12 words of this wallet are confirmed, so it cannot be replaced.');
        }
        const phrase = replace ? REPLACEMENT_WALLET_PHRASE : FIRST_WALLET_PHRASE;
        const indices = replace ? CONFIRM_REPLACEMENT_WALLET : CONFIRM_FIRST_WALLET;
        this.walletKind = 'in_node';
        this.walletAddress = replace ? REPLACEMENT_ADDRESS : IN_NODE_ADDRESS;
        this.takeNewPhrase(password, phrase, indices);
        this.emitStatus();
        return { address: this.walletAddress, recovery_phrase: [...phrase], confirm_indices: [...indices] };
      },

      import_wallet: (req) => {
        const password = this.checkPassword(req);
        const phrase = words(req.recovery_phrase);
        const key = typeof req.private_key === 'string' ? req.private_key.trim() : '';
        const byPhrase = phrase.length === 12 || phrase.length === 24;
        if (!byPhrase && !/^(0x)?[0-9a-fA-F]{64}$/.test(key)) {
          fail('INVALID_INPUT', 'Enter a 12 or 24-word recovery phrase, or a 64-character private key.');
        }
        const normal = byPhrase ? normalPhrase(phrase) : '';
        const address =
          byPhrase && normal === normalPhrase(FIRST_WALLET_PHRASE)
            ? IN_NODE_ADDRESS
            : byPhrase && normal === normalPhrase(REPLACEMENT_WALLET_PHRASE)
              ? REPLACEMENT_ADDRESS
              : IMPORTED_ADDRESS;
        if (this.inNodeWallet() && this.backupConfirmed && this.walletAddress !== address) {
          fail('INVALID_INPUT', 'These words belong to another wallet, not to the one on this computer.');
        }
        this.walletKind = 'in_node';
        this.walletAddress = address;
        this.takeImported(password);
        this.emitStatus();
        return this.wallet();
      },

      connect_metamask: () => {
        const bridgeUrl = 'http://127.0.0.1:47615/bridge/metamask?session=5e1f0a';
        const answered = this.waitInBrowser('metamask_connect', bridgeUrl);
        // A refusal in the browser ends the node's wait without an event.
        setTimeout(() => {
          if (this.settings.metamask_reject) {
            answered();
            return;
          }
          this.walletKind = 'metamask';
          this.walletAddress = METAMASK_ADDRESS;
          this.emit('node://metamask-connected', { address: METAMASK_ADDRESS });
          answered();
        }, 500);
        return { bridge_url: bridgeUrl };
      },

      create_files_key: (req) => {
        if (this.walletKind !== 'metamask') fail('INVALID_INPUT', kOnlyMetamask);
        const password = this.checkPassword(req);
        const replace = !!req.replace;
        if (this.filesKey && !replace) fail('INVALID_INPUT', 'This computer already has a files phrase.');
        if (this.filesKey && replace && this.backupConfirmed) {
          fail('INVALID_INPUT', 'This files phrase is confirmed, so it cannot be replaced.');
        }
        const phrase = replace ? REPLACEMENT_FILES_PHRASE : FILES_PHRASE;
        const indices = replace ? CONFIRM_REPLACEMENT_FILES : CONFIRM_FILES;
        this.filesKey = true;
        this.filesPhrase = [...phrase];
        this.takeNewPhrase(password, phrase, indices);
        this.emitStatus();
        return { recovery_phrase: [...phrase], confirm_indices: [...indices] };
      },

      import_files_key: (req) => {
        if (this.walletKind !== 'metamask') fail('INVALID_INPUT', kOnlyMetamask);
        const password = this.checkPassword(req);
        const phrase = words(req.recovery_phrase);
        if (phrase.length !== 12) fail('INVALID_INPUT', 'Enter the 12 words of your files phrase.');
        const normal = normalPhrase(phrase);
        if (this.filesPhrase && this.backupConfirmed && normal !== normalPhrase(this.filesPhrase)) {
          fail('INVALID_INPUT', 'These 12 words do not match the files phrase on this computer.');
        }
        this.filesKey = true;
        this.filesPhrase = normal.split(' ');
        this.takeImported(password);
        this.emitStatus();
        return { ok: true };
      },

      confirm_backup: (req) => {
        const phrase = this.phrase;
        const indices = this.confirmIndices;
        if (!phrase || !indices) return fail('INVALID_INPUT', 'There is no new phrase to confirm.');
        const given = Array.isArray(req.words) ? req.words : [];
        const ok =
          given.length === 3 &&
          indices.length === 3 &&
          given.every((w, i) => String(w).trim().toLowerCase() === phrase[indices[i] - 1]);
        if (ok) {
          this.backupConfirmed = true;
          this.phrase = null;
          this.confirmIndices = null;
          this.emitStatus();
        }
        return { ok };
      },

      finish_onboarding: () => {
        if (!this.walletAddress) fail('NOT_ONBOARDED', 'Create, import or connect a wallet first.');
        if (!this.hasRootSource()) fail('NOT_ONBOARDED', 'Set a password to create your 12 words first.');
        if (this.rootLocked) fail('NOT_ONBOARDED', kUnlockFirst);
        if (!this.backupConfirmed) fail('NOT_ONBOARDED', 'Type the 3 asked words of your 12 words first.');
        this.onboarded = true;
        if (this.walletKind === 'metamask') {
          this.zodi = 1_284_520_000n;
          this.eth = 42_100_000_000_000_000n;
        } else {
          this.zodi = 250_000_000n;
          this.eth = 10_000_000_000_000_000n;
        }
        const status = this.status();
        this.emit('node://status', status);
        return status;
      },

      unlock_wallet: (req) => {
        if (!this.walletAddress) fail('NOT_ONBOARDED', kNoWallet);
        if (!this.hasRootSource()) fail('INVALID_INPUT', 'Nothing to unlock yet: set a password first.');
        if ((this.walletLocked || this.rootLocked) && req.password !== this.password) {
          fail('WALLET_LOCKED', 'Wrong password. Try again.');
        }
        this.walletLocked = false;
        this.rootLocked = false;
        this.emitStatus();
        return this.wallet();
      },

      get_order_book: (req) => {
        const min = units(req.min_duration);
        const offers = this.offers
          .filter((o) => min <= 0n || units(o.max_duration) >= min)
          .sort((a, b) => {
            const pa = units(a.price);
            const pb = units(b.price);
            return pa !== pb ? (pa < pb ? -1 : 1) : a.posted_at - b.posted_at;
          });
        const open = this.openOrders
          .filter((o) => o.open_slots > 0)
          .sort((a, b) => {
            const pa = units(a.price);
            const pb = units(b.price);
            return pa === pb ? 0 : pa > pb ? -1 : 1;
          });
        const market = this.market();
        return {
          offers,
          open_orders: open,
          market_price: market ? String(market.price) : null,
          market_price_source: market ? market.source : 'none',
          matched_bytes_24h: this.matches().reduce((acc, m) => acc + m.bytes, 0),
          updated_at: this.clock,
        };
      },

      get_price_history: () => priceHistory(this.settings.matches),

      quote_order: (req) => {
        const k = Math.max(1, Math.trunc(num(req.k, 1)));
        const n = Number(totalShards(k));
        const shardBytes = num(req.shard_bytes);
        const duration = Math.trunc(num(req.duration));
        const pricing = (req.pricing ?? {}) as Req;
        const base = marketPriceFor(this.offers, n, duration, shardBytes);
        let price: bigint;
        if (pricing.mode === 'market') price = base === null ? 0n : withSlippage(base, units(pricing.slippage_bps));
        else price = units(pricing.price);
        const q = this.costOf(k, duration, price, shardBytes);
        return {
          k,
          n,
          shard_bytes: shardBytes,
          duration,
          step: Number(q.step),
          checks: Number(q.checks),
          price: String(price),
          per_check: String(q.perCheck),
          slot_price: String(q.slotPrice),
          total_cost: price === 0n ? '0' : String(q.total),
          fitting_offers: this.fits(price, shardBytes, duration),
          market_available: base !== null,
          est_gas: String(TX_GAS),
        };
      },

      pick_upload_source: (req) =>
        req.kind === 'file'
          ? { path: 'C:\\Users\\me\\Documents\\board-minutes-2026.pdf', name: 'board-minutes-2026.pdf', kind: 'file', size_bytes: 48_200_000, file_count: 1 }
          : { path: 'C:\\Users\\me\\Pictures\\site-photos', name: 'site-photos', kind: 'folder', size_bytes: 3_140_000_000, file_count: 214 },

      inspect_upload: (req) => this.plan(String(req.path ?? ''), req.k),

      start_upload: (req) => {
        if (!this.walletAddress) fail('NOT_ONBOARDED', kNoWallet);
        if (!this.backupConfirmed) {
          fail('NOT_ONBOARDED', 'Confirm your 12 words before uploading: type the 3 words you were asked for.');
        }
        if (this.rootLocked) fail('WALLET_LOCKED', kUnlockFirst);
        const price = units(req.price);
        if (price <= 0n) fail('INVALID_INPUT', 'The price must be greater than 0.');
        const duration = num(req.duration);
        if (!Number.isInteger(duration) || duration < 1 || duration > MAX_DURATION) {
          fail('INVALID_INPUT', `The duration must be between 1 and ${MAX_DURATION} base periods (400 days).`);
        }
        const plan = this.plan(String(req.path ?? ''), req.k);
        const cost = this.costOf(plan.k, duration, price, plan.shard_bytes);
        if (cost.total > this.zodi) {
          fail(
            'INSUFFICIENT_FUNDS',
            `Not enough ZODI for this order: it locks ${formatZodi(cost.total)} and the wallet has ${formatZodi(this.zodi)}.`,
          );
        }
        if (TX_GAS > this.eth) {
          fail(
            'INSUFFICIENT_FUNDS',
            `Not enough ETH for the network fee: about ${formatEth(TX_GAS)} is needed and the wallet has ${formatEth(this.eth)}.`,
          );
        }
        const upload: PendingRow = {
          order_id: null,
          upload_id: this.nextId('u'),
          name: plan.kind === 'folder' ? `${plan.name}.tar` : plan.name,
          kind: plan.kind,
          size_bytes: plan.size_bytes,
          created_at: this.clock,
          status: 'waiting',
          percent: 0,
          error: null,
          price: String(price),
          duration,
          k: plan.k,
          total_slots: plan.n,
        };
        this.pending.unshift(upload);
        this.plans.set(upload.upload_id, plan);
        this.progress(upload);
        this.queueSoon();
        return upload;
      },

      cancel_upload: (req) => {
        const u = this.upload(req);
        if (!['waiting', 'preparing', 'confirm_metamask'].includes(String(u.status))) {
          fail(
            'INVALID_INPUT',
            'Only an upload that is waiting, being prepared or waiting for MetaMask can be cancelled; remove it instead.',
          );
        }
        if (this.active === u.upload_id) this.clearActive();
        this.leave(u, null);
        this.queueSoon();
        return null;
      },

      retry_upload: (req) => {
        const u = this.upload(req);
        if (u.status !== 'failed' && u.status !== 'interrupted') {
          fail('INVALID_INPUT', 'Only a failed or interrupted upload can be retried.');
        }
        u.status = 'waiting';
        u.error = null;
        u.percent = this.prepared.has(u.upload_id) ? 100 : 0;
        this.progress(u);
        this.queueSoon();
        return u;
      },

      remove_upload: (req) => {
        const u = this.upload(req);
        if (u.status !== 'failed' && u.status !== 'interrupted') {
          fail('INVALID_INPUT', 'Only a failed or interrupted upload can be removed; cancel it instead.');
        }
        // MetaMask's placement that never reached the chain: kept until the
        // user accepts that it may still go through.
        if (this.walletKind === 'metamask' && u.error === kNotConfirmed && req.confirm_unseen !== true) {
          return { unseen_tx: demoTxHash(Number(u.upload_id.replace(/\D/g, '')) || 1), warning: kUnseenWarning };
        }
        this.leave(u, null);
        return null;
      },

      list_files: (req) => {
        const q = typeof req.query === 'string' ? req.query.trim().toLowerCase() : '';
        const keep = (name: string) => q === '' || name.toLowerCase().includes(q);
        return [...this.pending.filter((u) => keep(u.name)), ...this.files.filter((f) => keep(f.name))];
      },

      cancel_order: (req) => {
        const o = this.order(req);
        if (o.open_slots <= 0) fail('INVALID_INPUT', 'This order has no unmatched part to cancel.');
        const open = o.open_slots;
        const refund = (units(o.locked) * BigInt(open)) / BigInt(o.total_slots);
        o.locked = String(units(o.locked) - refund);
        o.refunded = String(units(o.refunded) + refund);
        o.total_slots -= open;
        o.open_slots = 0;
        if (o.status !== 'expired') o.status = o.matched_slots === 0 ? 'cancelled' : 'stored';
        this.zodi += refund;
        const id = this.nextId('c');
        const tx = this.tx();
        this.compensations.unshift({
          id,
          kind: 'cancel_refund',
          order_id: o.order_id,
          file_name: o.name,
          slot: null,
          provider: null,
          period: null,
          reason: 'cancelled',
          amount: String(refund),
          tx_hash: tx.tx_hash,
          at: this.clock,
        });
        return { refunded: String(refund), cancelled_slots: open, ...tx };
      },

      download_file: (req) => {
        const o = this.order(req);
        if (o.matched_slots < o.k) fail('INVALID_INPUT', 'Not enough providers hold this file yet to rebuild it.');
        const jobId = this.nextId('dl');
        const { order_id, k, name } = o;
        const rows = Math.min(o.matched_slots, k + 2);
        setTimeout(() => {
          const providers = Array.from({ length: rows }, (_, i) => ({
            provider: demoAddress(500 + i),
            slot: i,
            state: i < k ? 'delivered' : 'cancelled',
            ms: i < k ? 180 + 45 * i : null,
          }));
          this.emit('node://download-progress', {
            job_id: jobId,
            order_id,
            shards_received: k,
            shards_needed: k,
            providers,
            done: true,
            saved_to: `${kDownloads}\\${name}`,
          });
        }, 120);
        return { job_id: jobId, order_id };
      },

      mark_public: (req) => {
        const o = this.order(req);
        if (o.is_public) fail('INVALID_INPUT', 'This file is already public.');
        if (o.matched_slots <= 0) fail('INVALID_INPUT', 'Only stored files can be made public.');
        o.is_public = true;
        o.public_url = `/public/${o.order_id}`;
        return { public_url: o.public_url, ...this.tx() };
      },

      list_compensations: () => [...this.compensations].sort((a, b) => b.at - a.at),

      claim_compensation: () => {
        if (this.pendingClaims <= 0) return { reported: 0, received: '0', tx_hashes: [] };
        this.pendingClaims = 0;
        const amount = 2_236_000n;
        this.zodi += amount;
        const id = this.nextId('c');
        const tx = this.tx();
        this.compensations.unshift({
          id,
          kind: 'first_miss',
          order_id: '8801',
          file_name: 'customer-archive-2025.tar',
          slot: 9,
          provider: demoAddress(109),
          period: 59_136,
          reason: 'missed_proof',
          amount: String(amount),
          tx_hash: tx.tx_hash,
          at: this.clock,
        });
        return { reported: 1, received: String(amount), tx_hashes: [tx.tx_hash] };
      },

      list_retrieval_challenges: () => this.challenges,
      get_host_state: () => this.hostState(),
      list_disks: () => DEMO_DISKS,

      set_storage_location: (req) => {
        const path = String(req.path ?? '');
        const disk = DEMO_DISKS.find((d) => path.toLowerCase().startsWith(d.path.toLowerCase()));
        if (!disk) return fail('NOT_FOUND', 'That folder is not on a known disk.');
        const allocated = num(req.allocated_bytes);
        const used = this.storage?.used_bytes ?? 0;
        if (allocated < used) {
          fail('INVALID_INPUT', `Allocate at least the ${Math.ceil(used / 1e9)} GB already holding shards.`);
        }
        if (allocated - used > disk.free_bytes) fail('INVALID_INPUT', 'Not enough free space on that disk.');
        this.storage = { path, allocated_bytes: allocated, used_bytes: used, disk_free_bytes: disk.free_bytes };
        return this.storage;
      },

      remove_storage_location: () => {
        const affected = this.contracts.filter(runningContract);
        this.storage = null;
        this.hostingEnabled = false;
        return { affected_contracts: affected.length, collateral_at_risk: sum(affected.map((c) => c.collateral_remaining)) };
      },

      set_hosting_enabled: (req) => {
        const enabled = !!req.enabled;
        if (enabled) {
          const blocker = this.blockers()[0];
          if (blocker === 'metamask_wallet') fail('HOSTING_REQUIRES_NODE_WALLET', kNodeWallet);
          if (blocker === 'wsl_missing') fail('WSL_MISSING', 'Install WSL to generate storage proofs on Windows.');
          if (blocker === 'no_storage') fail('INVALID_INPUT', 'Choose a storage folder first.');
        }
        this.hostingEnabled = enabled;
        return this.hostState();
      },

      preview_offer: (req) => {
        const p = offerPreview({
          price: units(req.price),
          toleranceBps: units(req.tolerance_bps),
          maxDuration: units(req.max_duration),
          periodLen: this.params.period_len,
          capacityBytes: units(req.capacity_bytes),
        });
        return {
          floor_price: String(p.floorPrice),
          collateral: String(p.collateral),
          revenue_min: String(p.revenueMin),
          revenue_max: String(p.revenueMax),
          est_gas: String(TX_GAS),
        };
      },

      post_offer: (req) => {
        if (!this.walletAddress) fail('NOT_ONBOARDED', kNoWallet);
        if (this.walletKind === 'metamask') fail('HOSTING_REQUIRES_NODE_WALLET', kNodeWallet);
        const price = units(req.price);
        if (price <= 0n) fail('INVALID_INPUT', 'Price must be above zero.');
        const capacity = num(req.capacity_bytes);
        if (capacity <= 0) fail('INVALID_INPUT', 'Capacity must be above zero.');
        // The shards already held count inside the offer's capacity.
        if (this.storage && capacity > this.storage.allocated_bytes) {
          fail('INVALID_INPUT', 'Capacity is larger than the space you allocated.');
        }
        const offer: HostOffer = {
          provider: this.walletAddress!,
          price: String(price),
          capacity_bytes: capacity,
          max_duration: num(req.max_duration),
          tolerance_bps: num(req.tolerance_bps),
          auto_match: req.auto_match === undefined ? true : !!req.auto_match,
          posted_at: this.clock,
          used_bytes: this.myOffer?.used_bytes ?? 0,
        };
        this.myOffer = offer;
        const entry = this.bookEntry(offer);
        const at = this.offers.findIndex((o) => o.provider === offer.provider);
        if (at >= 0) this.offers[at] = entry;
        else this.offers.push(entry);
        return { ...this.tx(), offer };
      },

      withdraw_offer: () => {
        const offer = this.myOffer ?? fail('NOT_FOUND', 'You have no offer on the book.');
        this.offers = this.offers.filter((o) => o.provider !== offer.provider);
        this.myOffer = null;
        return this.tx();
      },

      set_auto_match: (req) => {
        const offer = this.myOffer ?? fail('NOT_FOUND', 'Post an offer first.');
        offer.auto_match = !!req.enabled;
        const entry = this.offers.find((o) => o.provider === offer.provider);
        if (entry) entry.auto_match = offer.auto_match;
        return { ...this.tx(), offer };
      },

      list_host_contracts: () => this.contracts,

      withdraw_collateral: (req) => {
        const c =
          this.contracts.find((x) => x.order_id === String(req.order_id) && x.slot === num(req.slot, -1)) ??
          fail('NOT_FOUND', 'Contract not found.');
        if (!c.withdrawable) {
          fail('INVALID_INPUT', 'Collateral can be withdrawn only after the contract ends and its last check is settled.');
        }
        const amount = c.collateral_remaining;
        this.zodi += units(amount);
        c.collateral_remaining = '0';
        c.withdrawable = false;
        c.status = 'withdrawn';
        this.emit('node://host-contract-updated', c);
        return { amount, ...this.tx() };
      },

      get_wallet: () => {
        if (!this.walletAddress) fail('NOT_ONBOARDED', kNoWallet);
        return this.wallet();
      },

      estimate_send: () => ({ gas: String(SEND_GAS) }),

      send_token: (req) => {
        if (!this.walletAddress) fail('NOT_ONBOARDED', kNoWallet);
        const to = typeof req.to === 'string' ? req.to : '';
        if (!/^0x[0-9a-fA-F]{40}$/.test(to)) fail('INVALID_INPUT', 'Enter a valid 0x address.');
        const amount = units(req.amount);
        if (amount <= 0n) fail('INVALID_INPUT', 'Amount must be above zero.');
        const token = req.token === 'ZODI' ? 'ZODI' : 'ETH';
        if (token === 'ZODI' && amount > this.zodi) fail('INSUFFICIENT_FUNDS', 'Not enough ZODI.');
        // The fee is paid in ETH for either token, so no send leaves the ETH balance below zero.
        const ethNeeded = (token === 'ETH' ? amount : 0n) + SEND_GAS;
        if (ethNeeded > this.eth) fail('INSUFFICIENT_FUNDS', 'Not enough ETH for the amount plus gas.');
        if (token === 'ZODI') this.zodi -= amount;
        this.eth -= ethNeeded;
        this.seq += 1;
        const tx = { tx_hash: demoTxHash(7000 + this.seq), gas_paid: String(SEND_GAS) };
        this.activity.unshift({ tx_hash: tx.tx_hash, kind: 'sent', token, amount: String(amount), counterparty: to, at: this.clock });
        this.emit('node://wallet-updated', this.wallet());
        return tx;
      },

      list_wallet_activity: () => this.activity,
      open_url: () => null,
      open_download_folder: () => null,
    };
  }
}
