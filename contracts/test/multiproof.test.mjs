// The contracts' Merkle multiproof verifier and leaf sampling, on chain, against
// the reference tree: every accepted proof verifies, every altered one fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDevnet } from './fixture.mjs';
import { encode, concatHex, keccak } from '../lib/abi.mjs';
import { Tree, leavesOf, firstProofIndices, randomBytes, leafHash } from './merkle.mjs';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const verifySig = 'verify(bytes32,uint64,uint64[],bytes32[],bytes32[])';

function compileHarness() {
  const solc = require('solc');
  const input = {
    language: 'Solidity',
    sources: {
      'Multiproof.sol': { content: readFileSync(join(here, '..', 'src', 'Multiproof.sol'), 'utf8') },
      'MultiproofHarness.sol': { content: readFileSync(join(here, 'MultiproofHarness.sol'), 'utf8') },
    },
    settings: { optimizer: { enabled: true, runs: 200 }, evmVersion: 'cancun', outputSelection: { '*': { '*': ['evm.bytecode.object'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors ?? []).filter((e) => e.severity === 'error');
  assert.deepEqual(errors.map((e) => e.formattedMessage), []);
  return '0x' + out.contracts['MultiproofHarness.sol'].MultiproofHarness.evm.bytecode.object;
}

test('multiproof verification and first-proof sampling', async (t) => {
  const dn = await startDevnet(t);
  const deployer = dn.accounts[0];
  const receipt = await dn.rpc.send(deployer, undefined, compileHarness(), { gas: '0x1c9c380' });
  const harness = receipt.contractAddress.toLowerCase();
  const verify = async (root, n, indices, leaves, proof) => {
    const [ok] = await dn.view(verifySig, [root, n, indices, leaves, proof], ['bool'], { to: harness });
    return ok;
  };

  const cases = [
    [1, [[0]]],
    [2, [[0], [1], [0, 1]]],
    [3, [[2], [0, 2], [0, 1, 2]]],
    [5, [[1, 4], [4], [0, 1, 2, 3, 4]]],
    [8, [[0, 7], [3, 4], [1, 2, 5, 6]]],
    [33, [[0], [32], [5, 6, 7, 20, 31, 32]]],
  ];
  for (const [n, sets] of cases) {
    const tree = new Tree(leavesOf(randomBytes(n * 32, n)));
    for (const indices of sets) {
      const what = `${n} leaves, indices ${indices}`;
      const { leaves, proof } = tree.multiproof(indices);
      assert.equal(await verify(tree.root, n, indices, leaves, proof), true, what);
      assert.equal(await verify(tree.root, n, indices, leaves, [...proof, tree.root]), false, `${what}: one hash too many`);
      if (proof.length > 0) {
        assert.equal(await verify(tree.root, n, indices, leaves, proof.slice(0, -1)), false, `${what}: one hash too few`);
        const bent = [...proof];
        bent[0] = keccak(bent[0]);
        assert.equal(await verify(tree.root, n, indices, leaves, bent), false, `${what}: altered sibling`);
      }
      const badLeaf = [...leaves];
      badLeaf[0] = keccak(badLeaf[0]);
      assert.equal(await verify(tree.root, n, indices, badLeaf, proof), false, `${what}: altered leaf`);
      if (indices.length > 1) {
        assert.equal(await verify(tree.root, n, indices, [...leaves].reverse(), proof), false, `${what}: leaves out of order`);
        assert.equal(await verify(tree.root, n, [...indices].reverse(), leaves, proof), false, `${what}: indices out of order`);
      }
    }
  }
  // Five leaves, indices 1 and 4: leaf(L0), Z[0], node(1, 1), Z[1], as the node's core produces it.
  const five = new Tree(leavesOf(randomBytes(5 * 32, 5)));
  const z0 = leafHash('0x' + '00'.repeat(32));
  const mp = five.multiproof([1, 4]);
  assert.deepEqual(mp.proof, [leafHash(five.leaves[0]), z0, five.levels[1][1], five.levels[1][3]]);
  // One leaf: an empty proof against the leaf hash.
  const one = new Tree(leavesOf(randomBytes(32, 9)));
  assert.equal(one.root, leafHash(one.leaves[0]));
  assert.equal(await verify(one.root, 1, [0], one.leaves, []), true);
  // An index equal to the leaf count, a repeated index and an empty set are refused.
  assert.equal(await verify(five.root, 5, [1, 5], [five.leaves[1], five.leaves[0]], mp.proof), false);
  assert.equal(await verify(five.root, 5, [1, 1], [five.leaves[1], five.leaves[1]], mp.proof), false);
  assert.equal(await verify(five.root, 5, [], [], []), false);
  // A tree over 3 leaves equals the tree over the same leaves and a zero fourth.
  const three = new Tree(leavesOf(randomBytes(96, 3)));
  const four = new Tree([...three.leaves, '0x' + '00'.repeat(32)]);
  assert.equal(three.root, four.root);

  // Sampling on chain equals the reference draw.
  const sampleSig = 'firstProofIndices(bytes32,uint64,uint32,uint64)';
  for (const [n, order, slot] of [[0, 1, 0], [1, 1, 0], [2, 7, 1], [5, 42, 2], [1000, 3, 5], [1 << 20, 99, 8]]) {
    const seed = keccak(`seed ${n}`);
    const [got] = await dn.view(sampleSig, [seed, order, slot, n], ['uint64[]']);
    const want = firstProofIndices(seed, order, slot, n);
    assert.deepEqual(got.map(Number), want, `sample of ${n} leaves`);
    assert.ok(want.length >= 1 && want.length <= 8);
  }
});
