// The host page's own arithmetic and the offer form's state: units, the
// derived checks, the storage dialog's proposal and the sync of the form with
// the node's offer. No calls to the node.
import type { Disk, HostContract, HostOffer, HostState, HostStorage, OfferRequest, ProofAlert } from '$client/host';
import { formatFixed, formatZodi, parseZodi, toBigInt, ZODI_DECIMALS } from '$text/format';
import type { DurationChoice } from '$text/market';
import { amountError, texts } from '$text/texts';

/** The unit of every GB field of the page. */
export const GB = 1_000_000_000;
/** The largest allocation proposed for a new storage location. */
export const MAX_DEFAULT_ALLOCATION = 500 * GB;
export const STORAGE_FOLDER = 'VelnarStorage';
export const TOLERANCE_CHOICES = [0, 100, 300, 500, 1000, 1500] as const;
/** Where "Open setup guide" leads: the vendor's WSL installation guide. */
export const WSL_GUIDE_URL = 'https://learn.microsoft.com/windows/wsl/install';

export const START_PRICE = '4.40';
export const START_CAPACITY = '400';
export const START_TOLERANCE = 500;

const t = texts.host;

/** Bytes of a GB text, rounded; an empty text is 0, a text that is no number is null. */
export function gbBytes(text: string): number | null {
  const n = Number(text.trim());
  return Number.isFinite(n) ? Math.round(n * GB) : null;
}

export const gbText = (bytes: number): string => String(Math.round(Number(bytes) / GB));

export const isBlocked = (state: HostState | null): boolean =>
  !state || state.blockers.includes('metamask_wallet') || state.blockers.includes('wsl_missing');

export const needsStorage = (state: HostState | null): boolean => !!state && state.blockers.includes('no_storage');

/** The most an offer may hold: the storage location's allocation, or null
 *  without one. The shards already held count inside the offer's capacity. */
export const capacityBound = (storage: HostStorage | null | undefined): number | null =>
  storage ? Math.max(0, storage.allocated_bytes) : null;

/** What the form's state must change for the form to load from the node again. */
export function syncKey(state: HostState | null): string {
  if (state?.offer) return `${state.offer.provider}:${state.offer.posted_at}`;
  return `none:${state?.storage?.path ?? ''}:${state?.storage?.allocated_bytes ?? 0}`;
}

/** The offer's price in full: every digit kept, trailing zeros trimmed to two. */
export const exactPrice = (units: string): string => formatFixed(units, ZODI_DECIMALS, { minFraction: 2 });

/** The choice nearest to a duration; the earlier one on a tie. */
export function nearestDuration(choices: DurationChoice[], periods: number): number | null {
  let best: DurationChoice | null = null;
  for (const c of choices) {
    if (!best || Math.abs(c.value - periods) < Math.abs(best.value - periods)) best = c;
  }
  return best?.value ?? null;
}

/** The entries of `list` whose `key` is a non-empty text, each key once (the
 *  first): what a keyed list can show without a duplicate key. */
function firstOfEach<T>(list: unknown, key: 'path' | 'id'): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const e of Array.isArray(list) ? list : []) {
    const k: unknown = e?.[key];
    if (typeof k !== 'string' || k === '' || seen.has(k)) continue;
    seen.add(k);
    out.push(e);
  }
  return out;
}

/** The node's disks as the dialog lists them: each path once (the first),
 *  entries without a path text left out. */
export const uniqueDisks = (list: unknown): Disk[] => firstOfEach<Disk>(list, 'path');

/** The proof alerts as the notices list them: each id once (the first). */
export const uniqueAlerts = (list: unknown): ProofAlert[] => firstOfEach<ProofAlert>(list, 'id');

/** Whole GB that fit in `bytes`, at least 1: a proposal the disk can take. */
export const gbFloorText = (bytes: number): string => String(Math.max(1, Math.floor(Number(bytes) / GB)));

/** The disk holding the storage path, else the one with most free space. */
export function pickDisk(disks: Disk[], storage: HostStorage | null): Disk | null {
  if (storage) {
    const folder = storage.path.toUpperCase();
    const holder = disks.find((d) => folder.startsWith(d.path.toUpperCase()));
    if (holder) return holder;
  }
  let best: Disk | null = null;
  for (const d of disks) if (!best || d.free_bytes > best.free_bytes) best = d;
  return best;
}

/** The proposed folder on a disk. */
export function folderOn(diskPath: string): string {
  if (/[\\/]$/.test(diskPath)) return diskPath + STORAGE_FOLDER;
  const sep = diskPath.includes('\\') || /^[A-Za-z]:$/.test(diskPath) ? '\\' : '/';
  return `${diskPath}${sep}${STORAGE_FOLDER}`;
}

/** What the storage dialog opens with. */
export function storageProposal(disks: Disk[], storage: HostStorage | null) {
  const disk = pickDisk(disks, storage);
  let allocation = '';
  if (storage) allocation = gbText(storage.allocated_bytes);
  else if (disk) allocation = gbFloorText(Math.min(disk.free_bytes, MAX_DEFAULT_ALLOCATION));
  return {
    disk: disk?.path ?? '',
    folder: storage ? storage.path : disk ? folderOn(disk.path) : '',
    allocation,
  };
}

/** The contracts still holding shards. */
function liveContracts(contracts: HostContract[]): HostContract[] {
  return contracts.filter((c) => c.status === 'active' || c.status === 'missed_once');
}

/** The removal's consequence from the contracts still holding shards, with
 *  the market's first-miss share (basis points) when known. */
export function removalText(contracts: HostContract[], firstMissBps?: number | null): string {
  const live = liveContracts(contracts);
  if (live.length === 0) return t.removal.none;
  const atRisk = live.reduce((sum, c) => sum + toBigInt(c.collateral_remaining), 0n);
  const firstMiss = typeof firstMissBps === 'number' ? `${firstMissBps / 100}%` : t.removal.firstMissUnknown;
  return t.removal.some(live.length, formatZodi(atRisk), firstMiss);
}

/** What still runs while hosting is off; null when no contract does. */
export function heldWhileOffText(contracts: HostContract[]): string | null {
  const live = liveContracts(contracts);
  return live.length === 0 ? null : t.storage.heldWhileOff(live.length);
}

/** The offer form: the texts and choices the user edits, and what they read as. */
export class OfferForm {
  price = $state(START_PRICE);
  capacity = $state(START_CAPACITY);
  duration = $state(0);
  tolerance = $state<number>(START_TOLERANCE);
  autoMatch = $state(true);

  #key = '';

  constructor(duration: number) {
    this.duration = duration;
  }

  /** Price in base units, or null when the text does not read. */
  get priceUnits(): bigint | null {
    return parseZodi(this.price);
  }

  get priceValid(): boolean {
    const p = this.priceUnits;
    return p !== null && p > 0n;
  }

  /** The bytes the capacity text shows: what the preview and the post send. */
  get capacityBytes(): number | null {
    return gbBytes(this.capacity);
  }

  get priceError(): string | null {
    return this.price !== '' && !this.priceValid ? amountError(this.price, ZODI_DECIMALS, texts.upload.invalidPrice) : null;
  }

  capacityError(bound: number | null, formatBound: (bytes: number) => string): string | null {
    const bytes = this.capacityBytes;
    if (this.capacity !== '' && !(bytes !== null && bytes > 0)) return t.offer.capacityError;
    if (bound !== null && bytes !== null && bytes > bound) return t.offer.capacityMax(formatBound(bound));
    return null;
  }

  /** The preview and post request, or null while price or capacity do not hold. */
  request(): OfferRequest | null {
    const bytes = this.capacityBytes;
    if (!this.priceValid || bytes === null || !(bytes > 0)) return null;
    return {
      price: this.priceUnits!.toString(),
      capacity_bytes: bytes,
      max_duration: Number(this.duration),
      tolerance_bps: Number(this.tolerance),
    };
  }

  /** Loads the form from a new or re-posted offer or a new storage location;
   *  edits survive states that change neither. */
  sync(state: HostState | null, choices: DurationChoice[]): void {
    const key = syncKey(state);
    if (key === this.#key) return;
    this.#key = key;
    const offer: HostOffer | null = state?.offer ?? null;
    if (offer) {
      this.price = exactPrice(offer.price);
      this.capacity = gbText(offer.capacity_bytes);
      this.duration = nearestDuration(choices, offer.max_duration) ?? this.duration;
      this.tolerance = offer.tolerance_bps;
      this.autoMatch = offer.auto_match;
    } else if (state?.storage) {
      // Rounded down, so the proposal never starts above its bound.
      this.capacity = String(Math.max(1, Math.floor(capacityBound(state.storage)! / GB)));
    }
  }
}
