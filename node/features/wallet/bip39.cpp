/*
 * Converts between entropy, recovery phrases and seeds. Entropy plus a few SHA-256 bits is cut
 * into 11-bit numbers, each naming one of 2048 words; checking a phrase runs this backwards and
 * compares the checksum bits. Both directions use one word table, built on first use from the
 * embedded text. The seed is computed from the phrase's text alone, so a caller that needs a valid
 * phrase must call is_valid_phrase first.
 */
#include "node/features/wallet/bip39.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "node/features/wallet/unicode_text.hpp"

namespace velnar::node::wallet {
namespace internal {
extern const std::string_view kBip39EnglishText;
}  // namespace internal

namespace bip39 {
namespace {

// Reports the earliest queued error and clears the rest, so that a later failure on this thread
// does not pick up a stale one.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown OpenSSL error";
  }
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

struct WordTable {
  std::vector<std::string_view> words;
  // Indices sorted by word, for lookups.
  std::vector<std::uint16_t> sorted;
};

// The static is initialised once even when threads race for it. If the build throws, the next call
// tries again. The words are views into the embedded text, not copies.
const WordTable& table() {
  static const WordTable instance = [] {
    std::string_view text = internal::kBip39EnglishText;
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    if (hex_of(digest) != VELNAR_BIP39_SHA256) {
      // A build that embedded another file: a bug, never a user error.
      throw std::logic_error("embedded BIP-39 word list has the wrong SHA-256");
    }
    WordTable t;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) {
        end = text.size();
      }
      // Skips empty lines, so a final newline adds no word.
      if (end > pos) {
        t.words.push_back(text.substr(pos, end - pos));
      }
      pos = end + 1;
    }
    if (t.words.size() != kWordCount) {
      throw std::logic_error("embedded BIP-39 word list does not hold 2048 words");
    }
    t.sorted.resize(kWordCount);
    for (std::size_t i = 0; i < kWordCount; ++i) {
      t.sorted[i] = static_cast<std::uint16_t>(i);
    }
    // Sorts the indices and leaves words in list order, because a word's position is its 11-bit
    // value.
    std::sort(t.sorted.begin(), t.sorted.end(), [&](std::uint16_t a, std::uint16_t b) { return t.words[a] < t.words[b]; });
    return t;
  }();
  return instance;
}

// Keeps empty pieces: a leading, trailing or double space yields an empty word, which makes the
// phrase fail validation. An empty phrase gives one empty piece.
std::vector<std::string_view> split_single_spaces(std::string_view phrase) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = phrase.find(' ', pos);
    out.push_back(phrase.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string_view english_list_text() { return internal::kBip39EnglishText; }

std::span<const std::string_view> english_words() { return table().words; }

std::optional<std::size_t> word_index(std::string_view word) {
  const WordTable& t = table();
  auto it = std::lower_bound(t.sorted.begin(), t.sorted.end(), word,
                             [&](std::uint16_t i, std::string_view w) { return t.words[i] < w; });
  if (it == t.sorted.end() || t.words[*it] != word) {
    return std::nullopt;
  }
  return *it;
}

Result<std::string> phrase_from_entropy(core::ByteView entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) {
    return AppError::invalid("entropy must be 16 to 32 bytes, a multiple of 4");
  }
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(entropy.data(), n, digest.data());
  // entropy || checksum as a bit string; the checksum is n*8/32 bits of the digest.
  std::array<std::uint8_t, 33> bits{};
  std::copy(entropy.begin(), entropy.end(), bits.begin());
  // A whole digest byte is appended, but the loop below reads just the checksum bits it needs: 4
  // for 16 bytes of entropy, all 8 for 32.
  bits[n] = digest[0];
  // 16 bytes give (128 + 4) / 11 = 12 words, and 32 bytes give (256 + 8) / 11 = 24.
  const std::size_t words = (n * 8 + n / 4) / 11;
  const WordTable& t = table();
  std::string out;
  for (std::size_t w = 0; w < words; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      // Takes bits from the highest down. Word 1 starts at bit 11, which is byte 1 shifted right
      // by 4.
      index = (index << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    if (w > 0) {
      out.push_back(' ');
    }
    out.append(t.words[index]);
  }
  wipe_memory(bits.data(), bits.size());
  wipe_memory(digest.data(), digest.size());
  return out;
}

Result<std::string> new_phrase() {
  std::array<std::uint8_t, 16> entropy{};
  if (RAND_bytes(entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return AppError::storage(openssl_text());
  }
  auto phrase = phrase_from_entropy(entropy);
  wipe_memory(entropy.data(), entropy.size());
  return phrase;
}

bool is_valid_phrase(std::string_view phrase) {
  const std::vector<std::string_view> words = split_single_spaces(phrase);
  const std::size_t count = words.size();
  // This also bounds the buffer below: 24 words are 264 bits, exactly 33 bytes.
  if (count < 12 || count > 24 || count % 3 != 0) {
    return false;
  }
  std::array<std::uint8_t, 33> bits{};
  for (std::size_t w = 0; w < count; ++w) {
    auto index = word_index(words[w]);
    if (!index) {
      return false;
    }
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      if ((*index >> (10 - b)) & 1U) {
        bits[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
      }
    }
  }
  // Of every 33 bits, 32 are entropy: 12 words are 132 bits, so 128 bits or 16 bytes of entropy
  // and 4 checksum bits.
  const std::size_t entropy_bytes = count * 11 * 32 / 33 / 8;
  const std::size_t checksum_bits = entropy_bytes / 4;
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bits.data(), entropy_bytes, digest.data());
  // Keeps the top checksum bits: 4 of them give the mask 0xF0, and 8 give 0xFF.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFFU << (8 - checksum_bits));
  const bool ok = (digest[0] & mask) == (bits[entropy_bytes] & mask);
  wipe_memory(bits.data(), bits.size());
  wipe_memory(digest.data(), digest.size());
  return ok;
}

Result<Seed> seed_from_phrase(std::string_view phrase, std::string_view passphrase) {
  std::string password = nfkd(phrase);
  // BIP-39 fixes this prefix, so an empty passphrase still leaves the salt "mnemonic".
  std::string salt = "mnemonic" + nfkd(passphrase);
  Seed seed;
  const int rc = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   2048, EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  // Both texts are wiped before the result is checked, so the failure path clears them too.
  wipe(password);
  wipe(salt);
  if (rc != 1) {
    return AppError::storage(openssl_text());
  }
  return seed;
}

}  // namespace bip39
}  // namespace velnar::node::wallet
