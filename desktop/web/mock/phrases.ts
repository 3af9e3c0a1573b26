// The simulated node's fixed recovery phrases and password. The words come
// from the BIP-39 English list but no phrase passes its checksum, so the real
// node refuses each one: a phrase copied out of a demo can never become a
// wallet whose words are public. The simulated node only compares words.

export const FIRST_WALLET_PHRASE = Object.freeze(
  'orbit canvas maple ribbon lunar thunder copper velvet harbor pilot garden echo'.split(' '),
);
export const REPLACEMENT_WALLET_PHRASE = Object.freeze(
  'silver anchor meadow river blossom cactus violin summer kitten jungle ocean frost'.split(' '),
);
export const FILES_PHRASE = Object.freeze(
  'marble window pepper tiger saddle crystal lemon bamboo rocket forest cannon ivory'.split(' '),
);
export const REPLACEMENT_FILES_PHRASE = Object.freeze(
  'puzzle yellow desert island camera noble oyster planet wagon shadow spice tunnel'.split(' '),
);

export const DEMO_PASSWORD = 'demo password';

/** Positions (from 1) asked back for each phrase. */
export const CONFIRM_FIRST_WALLET = Object.freeze([3, 7, 11]);
export const CONFIRM_PENDING_AT_START = Object.freeze([2, 5, 9]);
export const CONFIRM_REPLACEMENT_WALLET = Object.freeze([4, 8, 12]);
export const CONFIRM_FILES = Object.freeze([2, 6, 10]);
export const CONFIRM_REPLACEMENT_FILES = Object.freeze([1, 5, 9]);

/** Words in normal form: trimmed, lower case, joined by single spaces. */
export function normalPhrase(words: readonly unknown[]): string {
  return words.map((w) => String(w).trim().toLowerCase()).join(' ');
}
