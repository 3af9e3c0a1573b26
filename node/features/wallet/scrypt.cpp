/*
 * Derives key bytes from a password, with PBKDF2 at both ends and memory-heavy mixing between
 * them. scrypt() checks the parameters, expands password and salt into p blocks of 128 r bytes,
 * has ro_mix scramble each block in place, and uses the result as the salt of a second PBKDF2 pass
 * that fills the output. ro_mix fills a table of n earlier states and reads it back in a
 * data-dependent order, stepping with block_mix, which in turn runs salsa20_8. The p blocks are
 * handled one after another and share the table and work buffers.
 */
#include "node/features/wallet/scrypt.hpp"

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "node/features/wallet/secret_bytes.hpp"

namespace velnar::node::wallet {
namespace {

inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

void salsa20_8(std::uint32_t b[16]) {
  std::uint32_t x[16];
  std::memcpy(x, b, sizeof(x));
  // Each pass does a column round and then a row round, so four passes make eight rounds.
  // Statements use words changed just before them; their order matters.
  for (int i = 0; i < 8; i += 2) {
    x[4] ^= rotl(x[0] + x[12], 7);   x[8] ^= rotl(x[4] + x[0], 9);
    x[12] ^= rotl(x[8] + x[4], 13);  x[0] ^= rotl(x[12] + x[8], 18);
    x[9] ^= rotl(x[5] + x[1], 7);    x[13] ^= rotl(x[9] + x[5], 9);
    x[1] ^= rotl(x[13] + x[9], 13);  x[5] ^= rotl(x[1] + x[13], 18);
    x[14] ^= rotl(x[10] + x[6], 7);  x[2] ^= rotl(x[14] + x[10], 9);
    x[6] ^= rotl(x[2] + x[14], 13);  x[10] ^= rotl(x[6] + x[2], 18);
    x[3] ^= rotl(x[15] + x[11], 7);  x[7] ^= rotl(x[3] + x[15], 9);
    x[11] ^= rotl(x[7] + x[3], 13);  x[15] ^= rotl(x[11] + x[7], 18);
    x[1] ^= rotl(x[0] + x[3], 7);    x[2] ^= rotl(x[1] + x[0], 9);
    x[3] ^= rotl(x[2] + x[1], 13);   x[0] ^= rotl(x[3] + x[2], 18);
    x[6] ^= rotl(x[5] + x[4], 7);    x[7] ^= rotl(x[6] + x[5], 9);
    x[4] ^= rotl(x[7] + x[6], 13);   x[5] ^= rotl(x[4] + x[7], 18);
    x[11] ^= rotl(x[10] + x[9], 7);  x[8] ^= rotl(x[11] + x[10], 9);
    x[9] ^= rotl(x[8] + x[11], 13);  x[10] ^= rotl(x[9] + x[8], 18);
    x[12] ^= rotl(x[15] + x[14], 7); x[13] ^= rotl(x[12] + x[15], 9);
    x[14] ^= rotl(x[13] + x[12], 13); x[15] ^= rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) {
    // Adding the input back keeps the mixing from being run backwards.
    b[i] += x[i];
  }
}

// BlockMix over 2r 64-byte blocks: `in` to `out` (both 32 r words).
void block_mix(const std::uint32_t* in, std::uint32_t* out, std::uint32_t r) {
  std::uint32_t x[16];
  // The running state starts as the last 64-byte block of the input.
  std::memcpy(x, in + (2 * r - 1) * 16, 64);
  for (std::uint32_t i = 0; i < 2 * r; ++i) {
    for (int k = 0; k < 16; ++k) {
      x[k] ^= in[i * 16 + k];
    }
    salsa20_8(x);
    // Even blocks first, then odd ones.
    std::uint32_t* dst = out + ((i % 2 == 0) ? (i / 2) : (r + i / 2)) * 16;
    std::memcpy(dst, x, 64);
  }
}

void ro_mix(std::uint8_t* block, std::uint64_t n, std::uint32_t r, std::uint32_t* v, std::uint32_t* x,
            std::uint32_t* y) {
  const std::size_t words = 32 * static_cast<std::size_t>(r);
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint8_t* b = block + 4 * k;
    // Bytes are joined explicitly as little-endian, so the result does not depend on the host's
    // byte order.
    x[k] = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // Saved before mixing, so entry 0 is the unmixed input.
    std::memcpy(v + i * words, x, words * 4);
    block_mix(x, y, r);
    std::memcpy(x, y, words * 4);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    // The index is the first 64 bits of the last 64-byte block, low word first. The mask equals a
    // modulo only because n is a power of two: n = 1024 keeps the low 10 bits.
    const std::uint64_t j = (static_cast<std::uint64_t>(x[(2 * r - 1) * 16 + 1]) << 32 | x[(2 * r - 1) * 16]) & (n - 1);
    const std::uint32_t* vj = v + j * words;
    for (std::size_t k = 0; k < words; ++k) {
      x[k] ^= vj[k];
    }
    block_mix(x, y, r);
    std::memcpy(x, y, words * 4);
  }
  for (std::size_t k = 0; k < words; ++k) {
    std::uint8_t* b = block + 4 * k;
    b[0] = static_cast<std::uint8_t>(x[k]);
    b[1] = static_cast<std::uint8_t>(x[k] >> 8);
    b[2] = static_cast<std::uint8_t>(x[k] >> 16);
    b[3] = static_cast<std::uint8_t>(x[k] >> 24);
  }
}

}  // namespace

bool scrypt(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t n, std::uint32_t r,
            std::uint32_t p, std::uint64_t max_memory, std::span<std::uint8_t> out) {
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 || static_cast<std::uint64_t>(r) * p >= (1ULL << 30)) {
    return false;
  }
  const std::uint64_t block_bytes = 128ULL * r;
  // Dividing first avoids overflow in n * block_bytes, and the subtraction cannot go below zero
  // once that test has passed. With r = 8, n = 262144 and a limit of 268,435,456 bytes, the table
  // takes the whole limit and the 1,024 bytes for p = 1 are refused.
  if (n > max_memory / block_bytes || block_bytes * p > max_memory - block_bytes * n) {
    return false;
  }
  std::vector<std::uint8_t> b(block_bytes * p);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        1, EVP_sha256(), static_cast<int>(b.size()), b.data()) != 1) {
    return false;
  }
  const std::size_t words = 32 * static_cast<std::size_t>(r);
  std::vector<std::uint32_t> v(words * n);
  std::vector<std::uint32_t> x(words);
  std::vector<std::uint32_t> y(words);
  for (std::uint32_t i = 0; i < p; ++i) {
    ro_mix(b.data() + i * block_bytes, n, r, v.data(), x.data(), y.data());
  }
  // The outcome is kept rather than returned at once, so the buffers are wiped on failure too.
  const bool ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), b.data(),
                                    static_cast<int>(b.size()), 1, EVP_sha256(), static_cast<int>(out.size()),
                                    out.data()) == 1;
  // Every buffer here is derived from the password.
  wipe_memory(b.data(), b.size());
  wipe_memory(v.data(), v.size() * 4);
  wipe_memory(x.data(), x.size() * 4);
  wipe_memory(y.data(), y.size() * 4);
  return ok;
}

}  // namespace velnar::node::wallet
