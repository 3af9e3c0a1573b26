import { afterEach, describe, expect, it } from 'vitest';
import { demoAddress } from './demo';
import { SimulatedNode } from './node';
import { DEFAULT_SETTINGS, SCENARIO_NAMES, STORAGE_KEY, resolveScenario, selectScenario } from './scenarios';

interface Start {
  status: Record<string, unknown>;
  host: { enabled: boolean; blockers: string[]; contracts: number; offer: boolean; storage: boolean; alerts: number };
  kpis: Record<string, unknown>;
}

const me = demoAddress(1);
const mm = demoAddress(2);
const open = { wallet: false, root_key: false };
const confirmed = { confirmed: true, confirm_indices: null };
const renter = { active_files: 4, active_contracts_renter: 33, total_spent: '88577587', total_compensated: '3902900' };
const fullHost = { enabled: true, blockers: [], contracts: 7, offer: true, storage: true, alerts: 1 };
const idleHost = { enabled: false, blockers: [], contracts: 2, offer: false, storage: true, alerts: 0 };
const market = { market_price: '4019230', market_price_source: 'matched_24h' };
const none = { active_files: 0, active_contracts_renter: 0, total_spent: '0', total_compensated: '0', active_contracts_provider: 0 };

const cases: Record<string, Start> = {
  default: {
    status: { onboarded: true, wallet: { kind: 'in_node', address: me }, hosting_enabled: true, locks: open, backup: confirmed, chain_id: 421_614 },
    host: fullHost,
    kpis: { ...renter, ...market, active_contracts_provider: 4, total_earned: '2940000', total_speed_reward: '530000' },
  },
  fresh: {
    status: { onboarded: false, wallet: null, hosting_enabled: false, next_check: null, backup: { confirmed: false, confirm_indices: null } },
    host: { enabled: false, blockers: ['no_storage'], contracts: 0, offer: false, storage: false, alerts: 0 },
    kpis: { ...none, ...market, total_earned: '0' },
  },
  metamask: {
    status: { onboarded: true, wallet: { kind: 'metamask', address: mm }, hosting_enabled: false, locks: open },
    host: { enabled: false, blockers: ['metamask_wallet', 'no_storage'], contracts: 0, offer: false, storage: false, alerts: 0 },
    kpis: { ...renter, active_contracts_provider: 0, total_earned: '0' },
  },
  no_wsl: {
    status: { hosting_enabled: false, wsl: { required: true, installed: false } },
    host: { ...idleHost, blockers: ['wsl_missing'] },
    kpis: { ...renter, active_contracts_provider: 0, total_earned: '570000' },
  },
  linux: {
    status: { platform: 'linux', hosting_enabled: true, wsl: { required: false, installed: false } },
    host: fullHost,
    kpis: { ...renter, active_contracts_provider: 4 },
  },
  calm: { status: { hosting_enabled: true }, host: { ...fullHost, alerts: 0 }, kpis: renter },
  locked: { status: { locks: { wallet: true, root_key: true } }, host: fullHost, kpis: renter },
  locked_metamask: {
    status: { wallet: { kind: 'metamask', address: mm }, locks: { wallet: false, root_key: true } },
    host: { enabled: false, blockers: ['metamask_wallet', 'no_storage'], contracts: 0, offer: false, storage: false, alerts: 0 },
    kpis: renter,
  },
  resume: {
    status: {
      onboarded: false,
      wallet: { kind: 'in_node', address: me },
      locks: { wallet: true, root_key: true },
      backup: { confirmed: false, confirm_indices: [2, 5, 9] },
    },
    host: { enabled: false, blockers: ['no_storage'], contracts: 0, offer: false, storage: false, alerts: 0 },
    kpis: none,
  },
  mainnet: { status: { chain_id: 42_161, network_name: 'Arbitrum One' }, host: fullHost, kpis: renter },
  host_idle: { status: { hosting_enabled: false }, host: idleHost, kpis: { ...renter, active_contracts_provider: 0 } },
  quiet: { status: {}, host: fullHost, kpis: { market_price: '3200000', market_price_source: 'lowest_offer' } },
  uploads: { status: {}, host: fullHost, kpis: renter },
  slow_upload: { status: {}, host: fullHost, kpis: renter },
};

describe('the fourteen scenarios at start', () => {
  it('cover every named scenario', () => {
    expect(Object.keys(cases).sort()).toEqual([...SCENARIO_NAMES].sort());
  });

  for (const [name, want] of Object.entries(cases)) {
    it(`${name}: status, host state and key figures`, () => {
      const node = new SimulatedNode(resolveScenario(name));
      expect(node.status()).toMatchObject(want.status);
      const host = node.hostState();
      expect({
        enabled: host.enabled,
        blockers: host.blockers,
        contracts: node.contracts.length,
        offer: host.offer !== null,
        storage: host.storage !== null,
        alerts: host.alerts.length,
      }).toEqual(want.host);
      expect(node.kpis()).toMatchObject(want.kpis);
    });
  }

  it('differ only where the scenario says', () => {
    expect(resolveScenario('uploads')).toEqual({ ...DEFAULT_SETTINGS, pending_uploads: true, uploads_paused: true });
    expect(resolveScenario('slow_upload').prepare_ms).toBe(8000);
    expect(new SimulatedNode(resolveScenario('uploads')).pending.map((u) => u.upload_id)).toEqual(['u4', 'u3', 'u2', 'u1']);
    expect(new SimulatedNode(resolveScenario('mainnet')).params.testnet).toBe(false);
  });
});

describe('scenario selection', () => {
  afterEach(() => {
    delete window.__VELNAR_MOCK__;
    window.localStorage.clear();
    window.history.replaceState(null, '', '/');
  });

  it('takes the window property over the query, and the query over storage', () => {
    window.localStorage.setItem(STORAGE_KEY, 'calm');
    expect(selectScenario()).toBe('calm');
    window.history.replaceState(null, '', '/rent?mock=quiet');
    expect(selectScenario()).toBe('quiet');
    window.__VELNAR_MOCK__ = { scenario: 'linux', latency_ms: 0 };
    expect(selectScenario()).toEqual({ scenario: 'linux', latency_ms: 0 });
    window.history.replaceState(null, '', '/rent?mock=');
    delete window.__VELNAR_MOCK__;
    expect(selectScenario()).toBe('calm');
  });

  it('reads stored JSON as settings and falls back to the defaults on bad JSON or names', () => {
    window.localStorage.setItem(STORAGE_KEY, '{"scenario":"metamask","metamask_reject":true}');
    expect(resolveScenario(selectScenario())).toEqual({
      ...DEFAULT_SETTINGS,
      wallet: 'metamask',
      hosting_enabled: false,
      alerts: false,
      metamask_reject: true,
    });
    window.localStorage.setItem(STORAGE_KEY, '{not json');
    expect(selectScenario()).toBeNull();
    expect(resolveScenario(selectScenario())).toEqual(DEFAULT_SETTINGS);
    expect(resolveScenario('nowhere')).toEqual(DEFAULT_SETTINGS);
    expect(resolveScenario({ scenario: 'nowhere', latency_ms: 5 })).toEqual({ ...DEFAULT_SETTINGS, latency_ms: 5 });
  });

  it('overlays a settings object on its named scenario', () => {
    expect(resolveScenario({ scenario: 'fresh', alerts: true, platform: 'linux' })).toEqual({
      ...DEFAULT_SETTINGS,
      onboarded: false,
      wallet: null,
      hosting_enabled: false,
      alerts: true,
      platform: 'linux',
    });
    expect(resolveScenario({ onboarded: false })).toEqual({ ...DEFAULT_SETTINGS, onboarded: false });
  });
});
