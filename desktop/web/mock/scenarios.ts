// The simulated node's scenarios: the fifteen settings with their defaults,
// the fourteen named scenarios, and how a page picks one.

export interface MockSettings {
  onboarded: boolean;
  wallet: 'in_node' | 'metamask' | null;
  platform: string;
  wsl_installed: boolean;
  hosting_enabled: boolean;
  alerts: boolean;
  locked: boolean;
  backup_pending: boolean;
  testnet: boolean;
  matches: boolean;
  latency_ms: number;
  prepare_ms: number;
  pending_uploads: boolean;
  uploads_paused: boolean;
  metamask_reject: boolean;
}

/** A settings object as a page may give it: any keys, optionally a named base. */
export type MockChoice = string | (Partial<MockSettings> & { scenario?: string });

export const DEFAULT_SETTINGS: Readonly<MockSettings> = Object.freeze({
  onboarded: true,
  wallet: 'in_node',
  platform: 'windows',
  wsl_installed: true,
  hosting_enabled: true,
  alerts: true,
  locked: false,
  backup_pending: false,
  testnet: true,
  matches: true,
  latency_ms: 60,
  prepare_ms: 1500,
  pending_uploads: false,
  uploads_paused: false,
  metamask_reject: false,
});

const quiet = { hosting_enabled: false, alerts: false } as const;

export const SCENARIOS: Readonly<Record<string, Partial<MockSettings>>> = Object.freeze({
  default: {},
  fresh: { onboarded: false, wallet: null, ...quiet },
  metamask: { wallet: 'metamask', ...quiet },
  no_wsl: { wsl_installed: false, ...quiet },
  linux: { platform: 'linux' },
  calm: { alerts: false },
  locked: { locked: true },
  locked_metamask: { locked: true, wallet: 'metamask', ...quiet },
  resume: { onboarded: false, wallet: 'in_node', ...quiet, locked: true, backup_pending: true },
  mainnet: { testnet: false },
  host_idle: { ...quiet },
  quiet: { matches: false },
  uploads: { pending_uploads: true, uploads_paused: true },
  slow_upload: { prepare_ms: 8000 },
});

export const SCENARIO_NAMES = Object.keys(SCENARIOS);

const known = new Set(Object.keys(DEFAULT_SETTINGS));

function named(name: unknown): Partial<MockSettings> {
  return typeof name === 'string' && Object.hasOwn(SCENARIOS, name) ? SCENARIOS[name] : {};
}

/** The settings of a choice: defaults, then the named scenario, then the
 *  object's own keys. Unknown names and keys count for nothing. */
export function resolveScenario(choice?: MockChoice | null): MockSettings {
  const settings: MockSettings = { ...DEFAULT_SETTINGS };
  if (choice === null || choice === undefined) return settings;
  if (typeof choice === 'string') return { ...settings, ...named(choice) };
  if (typeof choice !== 'object') return settings;
  Object.assign(settings, named(choice.scenario));
  for (const [key, value] of Object.entries(choice)) {
    if (known.has(key)) (settings as unknown as Record<string, unknown>)[key] = value;
  }
  return settings;
}

export const STORAGE_KEY = 'velnar.mock';

/** The page's choice: the window property, then the URL's `mock` query key,
 *  then local storage (JSON when it begins with "{", else a name). */
export function selectScenario(): MockChoice | null {
  if (typeof window === 'undefined') return null;
  const set = window.__VELNAR_MOCK__;
  if (set !== undefined && set !== null) return set;
  try {
    const query = new URL(window.location.href).searchParams.get('mock');
    if (query) return query;
  } catch {
    // no usable address
  }
  try {
    const stored = window.localStorage.getItem(STORAGE_KEY);
    if (typeof stored === 'string') return stored.startsWith('{') ? (JSON.parse(stored) as MockChoice) : stored;
  } catch {
    // storage refused or unreadable JSON: the defaults
  }
  return null;
}

declare global {
  interface Window {
    /** A scenario name or settings object for the simulated node. */
    __VELNAR_MOCK__?: MockChoice | null;
  }
}
