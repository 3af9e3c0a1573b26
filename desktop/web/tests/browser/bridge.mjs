// Stand-ins of the shell's injected bridge. The scripted one, for the frame,
// wallet and onboarding checks: default answers per command, one-off answers
// queued per command, an optional delay, and the record of every call. Tests
// change the answers from outside through window.__bridge and emit events
// through window.__velnar_emit, as the shell does. The fixed one (standIn), for
// the kit and rent checks and the rent benchmark.

/** Runs in the page before its scripts (page.addInitScript). */
export function scriptedBridge(scenario) {
  const bridge = { answers: scenario.answers, queue: scenario.queue ?? {}, calls: [] };
  window.__bridge = bridge;
  window.__VELNAR_IPC__ = {
    invoke(cmd, args) {
      bridge.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const queued = bridge.queue[cmd];
      const reply = queued && queued.length > 0 ? queued.shift() : bridge.answers[cmd];
      if (reply === undefined) return Promise.reject(`Unknown command ${cmd}`);
      if (reply.hang) return new Promise(() => {});
      const answer = reply.err ? { err: reply.err } : { ok: reply.ok };
      if (!reply.delay) return Promise.resolve(answer);
      return new Promise((resolve) => setTimeout(() => resolve(answer), reply.delay));
    },
  };
}

/**
 * Runs in the page before its scripts: the fixed stand-in of the shell's
 * injected object that the kit and rent checks build on, answering what the
 * frame asks with envelopes as the shell sends them and recording each call in
 * window.__velnarCalls.
 */
export function standIn() {
  const now = Math.floor(Date.now() / 1000);
  const status = {
    version: '0.1.0',
    platform: 'linux',
    online: true,
    peers: 7,
    network_name: 'Arbitrum devnode (local)',
    onboarded: true,
    wallet: null,
    hosting_enabled: false,
    locks: { wallet: false, root_key: false },
    backup: { confirmed: true, confirm_indices: null },
    next_check: now + 7200,
  };
  const kpis = {
    online: true,
    peers: 7,
    market_price: '2500000',
    market_price_source: 'matched_24h',
    active_contracts_renter: 6,
    active_files: 2,
    active_contracts_provider: 3,
    total_spent: '1234567890',
    total_compensated: '50000',
    total_earned: '3000000',
    total_speed_reward: '125000',
  };
  const params = { period_len: 300, window_len: 60, testnet: true, first_miss_slash_bps: 5000, host_share_bps: 9000 };
  window.__velnarCalls = [];
  window.__VELNAR_IPC__ = {
    invoke(cmd, args) {
      window.__velnarCalls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      switch (cmd) {
        case 'get_status':
          return Promise.resolve({ ok: status });
        case 'get_network_params':
          return Promise.resolve({ ok: params });
        case 'get_kpis':
          return Promise.resolve({ ok: kpis });
        case 'open_url':
          return Promise.resolve(
            String(args?.req?.url ?? '').startsWith('https://')
              ? { ok: null }
              : { err: { code: 'INVALID_INPUT', message: 'Only https links can be opened.' } },
          );
        default:
          return Promise.reject(`Unknown command ${cmd}`);
      }
    },
  };
}

export const addressA = '0x1234567890abcdef1234567890abcdef12345678';
export const addressB = '0x9f8e7d6c5b4a39281706f5e4d3c2b1a098765432';

export const phraseOne = 'ocean harbor timber violet maple quantum ribbon falcon ember canyon silver orbit'.split(' ');
export const phraseTwo = 'amber meadow lantern cobalt river summit thistle beacon willow garnet prism velvet'.split(' ');

export function statusOf(overrides = {}) {
  return {
    version: '0.1.0',
    platform: 'linux',
    online: true,
    peers: 4,
    relay: { configured: true, servers: 2, reachable: true },
    chain_id: 412346,
    network_name: 'Arbitrum devnode (local)',
    block_number: 120,
    onboarded: true,
    wallet: { kind: 'in_node', address: addressA },
    hosting_enabled: false,
    wsl: { required: false, installed: false },
    locks: { wallet: false, root_key: false },
    backup: { confirmed: true, confirm_indices: null },
    next_check: null,
    ...overrides,
  };
}

export function hostStateOf(alerts = []) {
  return {
    enabled: false,
    blockers: ['no_storage'],
    storage: null,
    offer: null,
    collateral_locked: '0',
    earned_total: '0',
    speed_reward_total: '0',
    alerts,
    last_proof: null,
  };
}

export function alertOf(n) {
  return {
    id: `proof_missed:${n}:1:${addressB}`,
    kind: 'proof_missed',
    severity: 'critical',
    period: n,
    step: 1,
    owner: addressB,
    order_id: null,
    message: 'A proof was missed.',
    at: 1_790_931_600,
    deadline: null,
  };
}

export const walletOf = (overrides = {}) => ({
  kind: 'in_node',
  address: addressA,
  chain_id: 412346,
  zodi: '1234567890',
  eth: '50000000000000000',
  ...overrides,
});

/** A scenario: every command the frame and its pages ask, answered. */
export function scenarioOf({ status = statusOf(), answers = {}, queue = {}, alerts = [] } = {}) {
  return {
    answers: {
      get_status: { ok: status },
      get_network_params: { ok: { period_len: 300, window_len: 60, testnet: true, first_miss_slash_bps: 5000, host_share_bps: 9000 } },
      get_kpis: {
        ok: {
          online: true,
          peers: 4,
          market_price: null,
          market_price_source: 'none',
          active_contracts_renter: 0,
          active_files: 0,
          active_contracts_provider: 0,
          total_spent: '0',
          total_compensated: '0',
          total_earned: '0',
          total_speed_reward: '0',
        },
      },
      get_host_state: { ok: hostStateOf(alerts) },
      list_host_contracts: { ok: [] },
      get_wallet: { ok: walletOf() },
      list_wallet_activity: { ok: [] },
      ...answers,
    },
    queue,
  };
}
