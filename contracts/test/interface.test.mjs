// The compiled ABI against the interface table the node is built on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { compile } from '../build.mjs';
import { keccak, selector, signatureOf } from '../lib/abi.mjs';
import {
  marketFunctions, marketViewReturns, tokenFunctions, marketEvents, tokenEvents, errorNames,
} from './interface_table.mjs';

const { artifacts } = compile();

test('every market and token selector comes out of the compiled ABI', () => {
  for (const [name, table] of [['VelnarMarket', marketFunctions], ['IVelnarMarket', marketFunctions], ['DIzav', tokenFunctions]]) {
    const ids = artifacts[name].methodIdentifiers;
    for (const [sig, sel] of table) {
      assert.equal(selector(sig), sel, `keccak of ${sig}`);
      assert.equal(ids[sig] && '0x' + ids[sig], sel, `${name} lacks ${sig}`);
    }
  }
});

test('views return the words the node decodes', () => {
  for (const name of ['VelnarMarket', 'IVelnarMarket']) {
    const fns = artifacts[name].abi.filter((e) => e.type === 'function');
    for (const [sig, types] of Object.entries(marketViewReturns)) {
      const fn = fns.find((f) => signatureOf(f) === sig);
      assert.ok(fn, `${name}: ${sig}`);
      assert.deepEqual(fn.outputs.map((o) => o.type), types, `${name}: outputs of ${sig}`);
      if (sig.startsWith('openRetrieval')) continue;
      assert.equal(fn.stateMutability, 'view', `${name}: ${sig} is a view`);
    }
  }
});

test('events carry the indexed parameters as topics in declaration order', () => {
  const check = (abi, table) => {
    for (const [sig, indexed] of table) {
      const ev = abi.find((e) => e.type === 'event' && signatureOf(e) === sig);
      assert.ok(ev, `missing event ${sig}`);
      const got = ev.inputs.map((inp, i) => (inp.indexed ? i : -1)).filter((i) => i >= 0);
      assert.deepEqual(got, indexed, `indexed parameters of ${sig}`);
      assert.equal(ev.anonymous, false);
    }
  };
  check(artifacts.VelnarMarket.abi, marketEvents);
  check(artifacts.DIzav.abi, tokenEvents);
  const topics = new Set(marketEvents.map(([sig]) => keccak(sig)));
  assert.equal(topics.size, marketEvents.length, 'signature topics are distinct');
});

test('the market declares every custom error name, without parameters', () => {
  const errors = artifacts.VelnarMarket.abi.filter((e) => e.type === 'error');
  for (const name of errorNames) {
    const e = errors.find((x) => x.name === name);
    assert.ok(e, `missing error ${name}`);
    assert.equal(e.inputs.length, 0, `${name} takes no parameters`);
  }
  assert.equal(errors.length, errorNames.length);
});
