#include "core/hash.hpp"

#include <atomic>
#include <cstring>

namespace velnar::core {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

constexpr int kRotation[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                               25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

constexpr std::size_t kRate = 136;

inline std::uint64_t rotl(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // x86-64 and every target we build for are little-endian
}

}  // namespace

void keccak_f1600(std::uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5];
    for (int x = 0; x < 5; ++x) {
      c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    }
    for (int x = 0; x < 5; ++x) {
      std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) {
        a[y + x] ^= d;
      }
    }
    std::uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRotation[x + 5 * y]);
      }
    }
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) {
        a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
      }
    }
    a[0] ^= kRoundConstants[round];
  }
}

void KeccakSponge::update(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (offset_ == 0 && len >= kRate) {
      for (std::size_t i = 0; i < kRate / 8; ++i) {
        state_[i] ^= load_le(p + 8 * i);
      }
      keccak_f1600(state_.data());
      p += kRate;
      len -= kRate;
      continue;
    }
    std::size_t take = std::min(len, kRate - offset_);
    for (std::size_t i = 0; i < take; ++i) {
      std::size_t pos = offset_ + i;
      state_[pos / 8] ^= std::uint64_t{p[i]} << (8 * (pos % 8));
    }
    offset_ += take;
    p += take;
    len -= take;
    if (offset_ == kRate) {
      keccak_f1600(state_.data());
      offset_ = 0;
    }
  }
}

Hash KeccakSponge::finalize() {
  state_[offset_ / 8] ^= std::uint64_t{pad_} << (8 * (offset_ % 8));
  state_[(kRate - 1) / 8] ^= 0x80ULL << (8 * ((kRate - 1) % 8));
  keccak_f1600(state_.data());
  Hash out;
  std::memcpy(out.data(), state_.data(), 32);
  return out;
}

Hash keccak256(ByteView data) {
  KeccakSponge sponge;
  sponge.update(data);
  return sponge.finalize();
}

void hash_leaves(ByteView leaves, std::span<Hash> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t tag = 0x00;
    out[i] = TinyKeccak::hash_parts({ByteView(&tag, 1), leaves.subspan(32 * i, 32)});
  }
}

void hash_nodes(std::span<const Hash> children, std::span<Hash> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t tag = 0x01;
    out[i] = TinyKeccak::hash_parts({ByteView(&tag, 1), children[2 * i], children[2 * i + 1]});
  }
}

KeccakKernel active_keccak_kernel() { return KeccakKernel::Scalar; }
KeccakKernel force_keccak_kernel(KeccakKernel) { return KeccakKernel::Scalar; }

Bytes32 address_word(const Address& address) {
  Bytes32 word{};
  std::memcpy(word.data() + 12, address.data(), 20);
  return word;
}

Bytes32 u256_be(std::uint64_t value) {
  Bytes32 word{};
  for (int i = 0; i < 8; ++i) {
    word[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return word;
}

}  // namespace velnar::core
