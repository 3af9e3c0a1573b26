// Minimal Solidity ABI codec for the flat types the market uses: uintN, bool,
// address, bytes32, bytes, string and arrays of static elements. Values travel as
// BigInt (integers), booleans, and "0x" hex text (addresses, bytes32, bytes).
import sha3 from 'js-sha3';

const { keccak256: keccakRaw } = sha3;

export function hexToBytes(hex) {
  const h = strip0x(hex);
  if (h.length % 2 !== 0 || /[^0-9a-fA-F]/.test(h)) throw new Error(`not hex: ${hex}`);
  return Uint8Array.from(Buffer.from(h, 'hex'));
}

export function bytesToHex(bytes) {
  return '0x' + Buffer.from(bytes).toString('hex');
}

export function strip0x(hex) {
  return hex.startsWith('0x') || hex.startsWith('0X') ? hex.slice(2) : hex;
}

/// Keccak-256 of raw bytes (Uint8Array or "0x" hex) or of a text's UTF-8 bytes.
export function keccak(input) {
  if (typeof input === 'string' && !input.startsWith('0x')) {
    return '0x' + keccakRaw(Buffer.from(input, 'utf8'));
  }
  const bytes = typeof input === 'string' ? hexToBytes(input) : input;
  return '0x' + keccakRaw(bytes);
}

export function selector(signature) {
  return keccak(signature).slice(0, 10);
}

export function concatHex(...parts) {
  return '0x' + parts.map(strip0x).join('');
}

function word(n) {
  const v = BigInt(n);
  if (v < 0n || v >= 1n << 256n) throw new Error(`value out of range: ${n}`);
  return v.toString(16).padStart(64, '0');
}

function padRight(hexNoPrefix) {
  const rem = hexNoPrefix.length % 64;
  return rem === 0 ? hexNoPrefix : hexNoPrefix + '0'.repeat(64 - rem);
}

function isDynamic(type) {
  return type === 'bytes' || type === 'string' || type.endsWith('[]');
}

function encodeStatic(type, value) {
  if (type.startsWith('uint')) {
    const bits = type === 'uint' ? 256 : Number(type.slice(4));
    const v = BigInt(value);
    if (v < 0n || v >= 1n << BigInt(bits)) throw new Error(`${type} out of range: ${value}`);
    return word(v);
  }
  if (type === 'bool') return word(value ? 1 : 0);
  if (type === 'address') {
    const h = strip0x(value).toLowerCase();
    if (h.length !== 40) throw new Error(`bad address: ${value}`);
    return h.padStart(64, '0');
  }
  if (type === 'bytes32') {
    const h = strip0x(value).toLowerCase();
    if (h.length !== 64) throw new Error(`bad bytes32: ${value}`);
    return h;
  }
  throw new Error(`unsupported type ${type}`);
}

function encodeTail(type, value) {
  if (type === 'bytes' || type === 'string') {
    const h = type === 'string' ? Buffer.from(value, 'utf8').toString('hex') : strip0x(value);
    return word(h.length / 2) + padRight(h);
  }
  const inner = type.slice(0, -2);
  return word(value.length) + value.map((v) => encodeStatic(inner, v)).join('');
}

/// ABI encoding of a tuple of arguments, without selector, as "0x" hex.
export function encode(types, values) {
  if (types.length !== values.length) throw new Error('argument count mismatch');
  const heads = [];
  const tails = [];
  let offset = types.length * 32;
  types.forEach((type, i) => {
    if (isDynamic(type)) {
      heads.push(word(offset));
      const tail = encodeTail(type, values[i]);
      tails.push(tail);
      offset += tail.length / 2;
    } else {
      heads.push(encodeStatic(type, values[i]));
    }
  });
  return '0x' + heads.join('') + tails.join('');
}

export function encodeCall(signature, values) {
  const types = parseTypes(signature);
  return concatHex(selector(signature), encode(types, values));
}

/// "name(t1,t2)" → ["t1", "t2"].
export function parseTypes(signature) {
  const inner = signature.slice(signature.indexOf('(') + 1, signature.lastIndexOf(')'));
  return inner === '' ? [] : inner.split(',');
}

function readWord(h, pos) {
  if (pos + 64 > h.length) throw new Error('data too short');
  return h.slice(pos, pos + 64);
}

function decodeStatic(type, w) {
  if (type.startsWith('uint')) return BigInt('0x' + w);
  if (type === 'bool') return BigInt('0x' + w) !== 0n;
  if (type === 'address') return '0x' + w.slice(24);
  if (type === 'bytes32') return '0x' + w;
  throw new Error(`unsupported type ${type}`);
}

/// Decodes a tuple from "0x" hex; integers come back as BigInt.
export function decode(types, hex) {
  const h = strip0x(hex);
  return types.map((type, i) => {
    const head = readWord(h, i * 64);
    if (!isDynamic(type)) return decodeStatic(type, head);
    const at = Number(BigInt('0x' + head)) * 2;
    const len = Number(BigInt('0x' + readWord(h, at)));
    if (type === 'bytes' || type === 'string') {
      const body = h.slice(at + 64, at + 64 + len * 2);
      if (body.length !== len * 2) throw new Error('data too short');
      return type === 'string' ? Buffer.from(body, 'hex').toString('utf8') : '0x' + body;
    }
    const inner = type.slice(0, -2);
    const out = [];
    for (let j = 0; j < len; ++j) out.push(decodeStatic(inner, readWord(h, at + 64 + j * 64)));
    return out;
  });
}

/// Canonical signature text of an ABI entry, e.g. "getSlot(uint64,uint32)".
export function signatureOf(entry) {
  return `${entry.name}(${entry.inputs.map((i) => i.type).join(',')})`;
}
