/*
 * Checks the wallet's path from phrase to account address against known values, along with the
 * text helpers it relies on. The word list is tested first, since phrases depend on it, then
 * phrases and seeds, then key derivation from a seed, and finally whole phrases down to their
 * Ethereum addresses. Most expected values are fixed hex strings, so a change in any hashing or
 * bit-order step shows up as a mismatch. The random phrases have no fixed answer and are checked
 * for validity and difference instead.
 */
#include "node/features/wallet/bip39.hpp"

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "node/features/wallet/bip32.hpp"
#include "node/features/wallet/unicode_text.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/secret_key.hpp"

namespace velnar::node::wallet {
namespace {

// Drops the "0x" that to_hex puts in front, as the expected values below are written without it.
std::string hex(std::span<const std::uint8_t> b) { return chain::to_hex(b).substr(2); }
// Dereferences the result unchecked, so pass it well-formed hex literals.
chain::Bytes unhex(std::string_view s) { return *chain::from_hex(s); }

// The digest pins the text byte for byte, while the word checks pin how it is split and indexed.
// Lookup is exact, so "Zoo" and the empty string are not found.
TEST(Bip39WordList, IsTheStandardFile) {
  std::string_view text = bip39::english_list_text();
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  EXPECT_EQ(hex(digest), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  auto words = bip39::english_words();
  ASSERT_EQ(words.size(), 2048U);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_EQ(bip39::word_index("zoo"), 2047U);
  EXPECT_EQ(bip39::word_index("about"), 3U);
  EXPECT_FALSE(bip39::word_index("Zoo"));
  EXPECT_FALSE(bip39::word_index(""));
}

// Reference vectors (passphrase "TREZOR").
TEST(Bip39, EntropyPhraseAndSeedVectors) {
  struct Case {
    const char* entropy;
    const char* phrase;
    const char* seed;
  };
  // The vectors cover both ends of the size range, 16 bytes for 12 words and 32 bytes for 24. In
  // the 12-word cases the last word holds the final 7 entropy bits and 4 checksum bits, which is
  // why repeated entropy still ends in a different word.
  const Case cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e18231052e48c069"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis maple "
       "dilemma loan word shrug inflict delay length",
       "64c87cde7e12ecf6704ab95bb1408bef047c22db4cc7491c4271d170a1b213d20b385bc1588d9c7b38f1b39d415665b8a9030c9ec653d75e65f847d8fc1fc440"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    auto phrase = bip39::phrase_from_entropy(unhex(c.entropy));
    ASSERT_OK(phrase);
    EXPECT_EQ(*phrase, c.phrase);
    EXPECT_TRUE(bip39::is_valid_phrase(c.phrase));
    // The expected seeds hold for this passphrase only; another one changes the salt and so the
    // whole seed.
    auto seed = bip39::seed_from_phrase(c.phrase, "TREZOR");
    ASSERT_OK(seed);
    EXPECT_EQ(hex(seed->view()), c.seed);
  }
  // Too short: the entropy must be at least 16 bytes.
  EXPECT_FALSE(bip39::phrase_from_entropy(unhex("0000000000000000000000000000")));
}

TEST(Bip39, RejectsBadPhrases) {
  // Most entries are small changes to the valid phrase of eleven "abandon" and one "about", so
  // each points at one rule. The third has 13 words, and the double space adds an empty piece that
  // also makes 13. "abou" shows that a prefix of a listed word is not accepted.
  const char* cases[] = {
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",  // checksum
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",            // 11 words
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon  about",  // double space
      "Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",   // case
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abou",
      "",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(bip39::is_valid_phrase(c));
  }
}

// Eight phrases from 128 random bits each have a negligible chance of a repeat, so a set smaller
// than eight points to a broken random source.
TEST(Bip39, NewPhrasesAreValidAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto phrase = bip39::new_phrase();
    ASSERT_OK(phrase);
    EXPECT_EQ(split_space(*phrase).size(), 12U);
    EXPECT_TRUE(bip39::is_valid_phrase(*phrase));
    seen.insert(*phrase);
  }
  EXPECT_EQ(seen.size(), 8U);
}

// The first text ends in one code point, U+00E9, and the second in "e" plus the combining accent
// U+0301. "abandon" alone is not a valid phrase, but seed_from_phrase does not check that.
TEST(Bip39, SeedNormalisesToNfkd) {
  // "é" precomposed and decomposed give the same seed.
  auto a = bip39::seed_from_phrase("abandon", "caf\xc3\xa9");
  auto b = bip39::seed_from_phrase("abandon", "cafe\xcc\x81");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->bytes(), b->bytes());
}

// BIP-32 test vector 1.
TEST(Bip32, TestVectorOne) {
  struct Case {
    const char* path;
    const char* chain_code;
    const char* key;
  };
  // Each path adds one step to the path before it, mixing hardened and normal steps, so the first
  // case to fail shows the level where derivation goes wrong. The chain code is compared as well
  // as the key, since an error in it would otherwise surface one level later.
  const Case cases[] = {
      {"m", "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508",
       "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35"},
      {"m/0H", "47fdacbd0f1097043b78c63c20c34ef4ed9a111d980047ad16282c7ae6236141",
       "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea"},
      {"m/0H/1", "2a7857631386ba23dacac34180dd1983734e444fdbf774041578e9b6adb37c19",
       "3c6cb8d0f6a264c91ea8b5030fadaa8e538b020f0a387421a12de9319dc93368"},
      {"m/0H/1/2H", "04466b9cc8e161e966409ca52986c584f07e9dc81f735db683c3ff6ec7b1503f",
       "cbce0d719ecf7431d88e6a89fa1483e02e35092af60c042b1df2ff59fa424dca"},
      {"m/0H/1/2H/2", "cfb71883f01676f587d023cc53a35bc7f88f724b1f8c2892ac1275ac822a3edd",
       "0f479245fb19a38a1954c5c7c0ebab2f9bdfd96a17563ef28a6a4b1a2a764ef4"},
      {"m/0H/1/2H/2/1000000000", "c783e67b921d2beb8f6b389cc646d7263b4145701dadd2161548a8b078e65e9e",
       "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8"},
  };
  const chain::Bytes seed = unhex("000102030405060708090a0b0c0d0e0f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = bip32::parse_path(c.path);
    ASSERT_TRUE(path);
    auto key = bip32::derive_path(seed, *path);
    ASSERT_OK(key);
    EXPECT_EQ(hex(key->chain_code.view()), c.chain_code);
    EXPECT_EQ(hex(key->key.view()), c.key);
  }
}

TEST(Bip32, ParsePath) {
  auto p = bip32::parse_path("m/44'/60'/0'/0/0");
  ASSERT_TRUE(p);
  // The third index is 0', which leaves nothing but the hardened bit.
  EXPECT_EQ(*p, (std::vector<std::uint32_t>{44 | bip32::kHardened, 60 | bip32::kHardened, bip32::kHardened, 0, 0}));
  // "m/" and "m//0" have an empty index, and 2147483648 is 2^31, the first number that collides
  // with the hardened bit. "-1" fails because the index is parsed as unsigned, and the first,
  // second and last entries do not start with "m".
  for (const char* bad : {"", "44'/0", "m/", "m//0", "m/x", "m/2147483648", "m/1'/-1", "n/0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bip32::parse_path(bad));
  }
}

// Runs the whole chain: phrase, seed with the default empty passphrase, key at the fixed account
// path, then address. The addresses are compared as lowercase hex, without mixed-case checksum
// letters.
TEST(Bip32, EthereumAccountAddresses) {
  struct Case {
    const char* phrase;
    const char* address;
  };
  const Case cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "0x9858effd232b4033e47d90003d41ec34ecaeda94"},
      {"test test test test test test test test test test test junk", "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    ASSERT_TRUE(bip39::is_valid_phrase(c.phrase));
    auto seed = bip39::seed_from_phrase(c.phrase);
    ASSERT_OK(seed);
    auto key = bip32::ethereum_key(seed->view());
    ASSERT_OK(key);
    auto secret = chain::SecretKey::from_bytes(key->view());
    ASSERT_TRUE(secret);
    EXPECT_EQ(chain::to_hex(secret->address()), c.address);
  }
}

// Covers the helpers on text beyond ASCII, where bytes and characters differ in number. The inputs
// are spelled as UTF-8 bytes, so the test does not depend on the source file's encoding.
TEST(UnicodeText, CountsTrimsSplitsAndLowers) {
  EXPECT_EQ(code_point_count("abcdefgh"), 8U);
  EXPECT_EQ(code_point_count("\xc3\xa9\xc3\xa9\xc3\xa9"), 3U);        // ééé: 6 bytes
  EXPECT_EQ(code_point_count("\xf0\x9f\x94\x91\xf0\x9f\x94\x91"), 2U);  // two 4-byte characters
  EXPECT_EQ(trim_space(" \t\n\xe3\x80\x80word x\xc2\xa0 \r\n"), "word x");  // ideographic and no-break spaces
  EXPECT_EQ(trim_space(" \t "), "");
  // The literal is split before "c" because c is a hex digit and would otherwise be read as part
  // of the \x83 escape; the lowercase test below does the same. The bytes before it are U+2003, an
  // em space, which separates words like a plain space.
  EXPECT_EQ(split_space("  a\tb\n\xe2\x80\x83" "c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_space(" \n ").empty());
  EXPECT_EQ(to_lower("ABC \xc3\x89" "COLE \xce\xa3"), "abc \xc3\xa9" "cole \xcf\x83");  // ÉCOLE, Σ
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");  // İ: full mapping gives two code points
  // The ligature has a compatibility mapping only, so this would fail under plain NFD.
  EXPECT_EQ(nfkd("\xef\xac\x81"), "fi");         // the ﬁ ligature
}

}  // namespace
}  // namespace velnar::node::wallet
