// Test fixture: a fresh anvil on a free loopback port with the contracts deployed.
// The chain is stopped when the test that started it ends, pass or fail.
import { startAnvil } from '../lib/anvil.mjs';
import { deployAll } from '../lib/deploy.mjs';
import { Rpc } from '../lib/rpc.mjs';
import { encodeCall, decode, keccak } from '../lib/abi.mjs';

export async function startDevnet(t, options = {}) {
  const chain = await startAnvil({});
  t.after(() => chain.stop());
  const rpc = new Rpc(chain.url);
  let d;
  try {
    d = await deployAll(rpc, chain.accounts, options);
  } catch (e) {
    await chain.stop();
    throw e;
  }
  return new Devnet(chain, rpc, d);
}

export class Devnet {
  constructor(chain, rpc, d) {
    this.chain = chain;
    this.rpc = rpc;
    this.d = d;
    this.accounts = chain.accounts.map((a) => a.address);
    this.market = d.market;
    this.token = d.token;
    this.artifacts = d.artifacts;
    const errors = d.artifacts.VelnarMarket.abi.filter((e) => e.type === 'error');
    this.errorBySelector = new Map(errors.map((e) => [selectorOfError(e), e.name]));
  }

  /// Sends a market (or other) call and returns the receipt; reverts throw.
  send(from, signature, args = [], to = this.market) {
    return this.rpc.send(from, to, encodeCall(signature, args));
  }

  /// Read-only call; `returns` is a list of types, e.g. ['uint64','bool'].
  async view(signature, args = [], returns = [], { to = this.market, from } = {}) {
    const out = await this.rpc.call('eth_call', [{ to, from, data: encodeCall(signature, args) }, 'latest']);
    return decode(returns, out);
  }

  /// The custom error name with which the call reverts, or null when it does not.
  async revertName(from, signature, args = [], to = this.market) {
    try {
      // The pending block is the one a transaction sent now would land in.
      await this.rpc.call('eth_call', [{ from, to, data: encodeCall(signature, args) }, 'pending']);
      return null;
    } catch (e) {
      const data = typeof e.data === 'string' ? e.data : e.data?.data;
      if (!data) throw e;
      return this.errorBySelector.get(data.slice(0, 10).toLowerCase()) ?? `unknown ${data.slice(0, 10)}`;
    }
  }

  async balance(account) {
    const [v] = await this.view('balanceOf(address)', [account], ['uint256'], { to: this.token });
    return v;
  }

  async latestBlock() {
    const b = await this.rpc.call('eth_getBlockByNumber', ['latest', false]);
    return { number: Number(BigInt(b.number)), hash: b.hash, timestamp: Number(BigInt(b.timestamp)) };
  }

  /// Mines one block at the given Unix time.
  async mineAt(timestamp) {
    await this.rpc.call('evm_mine', [timestamp]);
  }

  periodStart(period) {
    return this.d.genesis + period * this.d.periodLen;
  }
}


function selectorOfError(e) {
  return keccak(`${e.name}(${e.inputs.map((i) => i.type).join(',')})`).slice(0, 10);
}
