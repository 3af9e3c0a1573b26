// Reference Merkle tree, multiproofs and proof sampling for the tests, written
// from the same definitions the node's core library follows.
import { keccak, concatHex, hexToBytes, bytesToHex } from '../lib/abi.mjs';

const zero32 = '0x' + '00'.repeat(32);

export const leafHash = (leaf) => keccak(concatHex('0x00', leaf));
export const nodeHash = (l, r) => keccak(concatHex('0x01', l, r));

export function depth(n) {
  return n < 2 ? 0 : (n - 1).toString(2).length;
}

/// Cuts bytes into 32-byte leaves, the last one zero-padded; at least one leaf.
export function leavesOf(bytes) {
  const count = Math.max(1, Math.ceil(bytes.length / 32));
  const out = [];
  for (let i = 0; i < count; ++i) {
    const leaf = new Uint8Array(32);
    leaf.set(bytes.subarray(i * 32, Math.min(bytes.length, (i + 1) * 32)));
    out.push(bytesToHex(leaf));
  }
  return out;
}

export class Tree {
  constructor(leaves) {
    this.leaves = leaves;
    this.d = depth(leaves.length);
    const width = 1 << this.d;
    let level = [];
    for (let i = 0; i < width; ++i) level.push(leafHash(i < leaves.length ? leaves[i] : zero32));
    this.levels = [level];
    while (level.length > 1) {
      const next = [];
      for (let i = 0; i < level.length; i += 2) next.push(nodeHash(level[i], level[i + 1]));
      this.levels.push(next);
      level = next;
    }
  }

  get root() {
    return this.levels[this.levels.length - 1][0];
  }

  /// { leaves, proof } for strictly increasing indices.
  multiproof(indices) {
    const proof = [];
    let known = [...indices];
    for (let j = 0; j < this.d; ++j) {
      const next = [];
      for (let i = 0; i < known.length; ) {
        const cur = known[i];
        if (i + 1 < known.length && known[i + 1] === (cur ^ 1)) {
          i += 2;
        } else {
          proof.push(this.levels[j][cur ^ 1]);
          i += 1;
        }
        next.push(cur >> 1);
      }
      known = next;
    }
    return { leaves: indices.map((i) => this.leaves[i]), proof };
  }
}

function be(value, bytes) {
  return BigInt(value).toString(16).padStart(bytes * 2, '0');
}

/// Up to eight distinct sorted indices drawn from seed, order id, slot and counter.
export function firstProofIndices(seed, orderId, slot, leafCount) {
  const m = BigInt(Math.max(1, leafCount));
  const set = new Set();
  for (let c = 0; c < 8; ++c) {
    const h = keccak(concatHex(seed, be(orderId, 8), be(slot, 4), be(c, 4)));
    set.add(Number(BigInt(h) % m));
  }
  return [...set].sort((a, b) => a - b);
}

export function datasetCommitment(shards) {
  return keccak(concatHex('0x', ...shards.map((s) => concatHex(s.root, be(s.leafCount, 8)))));
}

export function publicValues(seed, commitment) {
  return concatHex(seed, commitment, be(16, 32));
}

export function randomBytes(n, seed = 1) {
  // Small deterministic generator: the tests need varied, repeatable data.
  const out = new Uint8Array(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; ++i) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

export { hexToBytes };
