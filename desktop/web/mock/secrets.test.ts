import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { SimulatedNode } from './node';
import { DEMO_PASSWORD, FILES_PHRASE, FIRST_WALLET_PHRASE, REPLACEMENT_FILES_PHRASE, REPLACEMENT_WALLET_PHRASE } from './phrases';
import { resolveScenario } from './scenarios';

// Tests run from desktop/web.
const wordList = readFileSync(path.resolve(process.cwd(), '../../node/features/wallet/data/bip39_english.txt'), 'utf8')
  .split('\n')
  .map((w) => w.trim())
  .filter(Boolean);

/** Whether 12 words carry a valid BIP-39 checksum: the first 4 bits of the
 *  SHA-256 of their 128 bits of entropy. */
function checksumHolds(words: readonly string[]): boolean {
  const bits = words.map((w) => wordList.indexOf(w).toString(2).padStart(11, '0')).join('');
  const entropy = Buffer.from(bits.slice(0, 128).match(/.{8}/g)!.map((b) => parseInt(b, 2)));
  const digest = createHash('sha256').update(entropy).digest();
  return digest[0].toString(2).padStart(8, '0').slice(0, 4) === bits.slice(128);
}

describe('the fixed demo phrases', () => {
  const phrases = { FIRST_WALLET_PHRASE, REPLACEMENT_WALLET_PHRASE, FILES_PHRASE, REPLACEMENT_FILES_PHRASE };

  it('checks a known valid phrase as valid', () => {
    expect(wordList).toHaveLength(2048);
    // The BIP-39 test vector of all-zero entropy.
    expect(checksumHolds([...Array(11).fill('abandon'), 'about'])).toBe(true);
    expect(checksumHolds(Array(12).fill('abandon'))).toBe(false);
  });

  it('are 12 distinct lists of BIP-39 words, each failing the checksum', () => {
    for (const [name, words] of Object.entries(phrases)) {
      expect(words, name).toHaveLength(12);
      for (const w of words) expect(wordList, `${name}: ${w}`).toContain(w);
      expect(checksumHolds(words), name).toBe(false);
    }
    expect(new Set(Object.values(phrases).map((p) => p.join(' '))).size).toBe(4);
  });

  it('go with a 13-character password of two lower-case words', () => {
    expect(DEMO_PASSWORD).toMatch(/^[a-z]+ [a-z]+$/);
    expect(DEMO_PASSWORD).toHaveLength(13);
  });
});

describe('the call log', () => {
  it('keeps every key but shows "***" for passwords, phrases, keys and words', async () => {
    const node = new SimulatedNode(resolveScenario({ scenario: 'fresh', latency_ms: 0 }));
    const key = 'ab'.repeat(32);
    await node.call('create_wallet', { password: 'long enough' });
    await node.call('confirm_backup', { words: ['orbit', 'velvet', 'pilot'] }).catch(() => {});
    await node.call('import_wallet', { recovery_phrase: [...FIRST_WALLET_PHRASE], password: 'long enough' }).catch(() => {});
    await node.call('import_wallet', { private_key: key, password: 'long enough' }).catch(() => {});
    await node.call('get_status');
    await node.call('send_token', { token: 'ZODI', to: '0x12', amount: '5', nested: { password: 'x' } }).catch(() => {});
    expect(node.calls).toEqual([
      { cmd: 'create_wallet', req: { password: '***' } },
      { cmd: 'confirm_backup', req: { words: '***' } },
      { cmd: 'import_wallet', req: { recovery_phrase: '***', password: '***' } },
      { cmd: 'import_wallet', req: { private_key: '***', password: '***' } },
      { cmd: 'get_status' },
      { cmd: 'send_token', req: { token: 'ZODI', to: '0x12', amount: '5', nested: { password: '***' } } },
    ]);
    const log = JSON.stringify(node.calls);
    for (const secret of ['long enough', key, ...FIRST_WALLET_PHRASE]) expect(log).not.toContain(secret);
  });
});
