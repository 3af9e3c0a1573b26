// Eight Keccak-256 states side by side in AVX-512 registers, one input per
// 64-bit lane: the Merkle leaf and node hashes, each a single-block input.
// Uses vprolq for rotations and vpternlogq for the three-input steps.
// GCC 12 flags the intrinsics' own _mm512_undefined_epi32 placeholders.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "core/keccak_kernels.hpp"
#include "core/keccak_rounds.hpp"

namespace velnar::core::keccak_detail {
namespace {

struct Avx512Ops {
  using V = __m512i;
  static VELNAR_KECCAK_INLINE V x2(V a, V b) { return _mm512_xor_si512(a, b); }
  static VELNAR_KECCAK_INLINE V x5(V a, V b, V c, V d, V e) {
    return _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
  }
  template <int n>
  static VELNAR_KECCAK_INLINE V rol(V a) {
    return _mm512_rol_epi64(a, n);
  }
  // a ^ (~b & c)
  static VELNAR_KECCAK_INLINE V chi(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0xd2); }
  static VELNAR_KECCAK_INLINE V rc(int round) {
    return _mm512_set1_epi64(static_cast<long long>(kRoundConstants[round]));
  }
};

using V = __m512i;

VELNAR_KECCAK_INLINE V load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
VELNAR_KECCAK_INLINE void store(std::uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
VELNAR_KECCAK_INLINE V word(std::uint64_t value) { return _mm512_set1_epi64(static_cast<long long>(value)); }

// Four registers of two 4-word rows each <-> four registers of one word of
// all eight rows. The same two steps in reverse order undo it.
VELNAR_KECCAK_INLINE V idx(long long a, long long b, long long c, long long d, long long e, long long f,
                           long long g, long long h) {
  return _mm512_setr_epi64(a, b, c, d, e, f, g, h);
}

VELNAR_KECCAK_INLINE void rows_to_words(V& r0, V& r1, V& r2, V& r3) {
  const V even = idx(0, 4, 8, 12, 1, 5, 9, 13);
  const V odd = idx(2, 6, 10, 14, 3, 7, 11, 15);
  // u0: words 0 and 1 of rows 0-3; u1: words 2 and 3 of rows 0-3; u2, u3: rows 4-7.
  const V u0 = _mm512_permutex2var_epi64(r0, even, r1);
  const V u1 = _mm512_permutex2var_epi64(r0, odd, r1);
  const V u2 = _mm512_permutex2var_epi64(r2, even, r3);
  const V u3 = _mm512_permutex2var_epi64(r2, odd, r3);
  r0 = _mm512_shuffle_i64x2(u0, u2, 0x44);
  r1 = _mm512_shuffle_i64x2(u0, u2, 0xee);
  r2 = _mm512_shuffle_i64x2(u1, u3, 0x44);
  r3 = _mm512_shuffle_i64x2(u1, u3, 0xee);
}

VELNAR_KECCAK_INLINE void words_to_rows(V& w0, V& w1, V& w2, V& w3) {
  const V even = idx(0, 4, 8, 12, 1, 5, 9, 13);
  const V odd = idx(2, 6, 10, 14, 3, 7, 11, 15);
  const V u0 = _mm512_shuffle_i64x2(w0, w1, 0x44);
  const V u2 = _mm512_shuffle_i64x2(w0, w1, 0xee);
  const V u1 = _mm512_shuffle_i64x2(w2, w3, 0x44);
  const V u3 = _mm512_shuffle_i64x2(w2, w3, 0xee);
  w0 = _mm512_permutex2var_epi64(u0, even, u1);
  w1 = _mm512_permutex2var_epi64(u0, odd, u1);
  w2 = _mm512_permutex2var_epi64(u2, even, u3);
  w3 = _mm512_permutex2var_epi64(u2, odd, u3);
}

// 8x8 transpose of 64-bit words: r[i] holds row i on entry, word i of every row on exit.
VELNAR_KECCAK_INLINE void transpose8(V* r) {
  const V t0 = _mm512_unpacklo_epi64(r[0], r[1]);
  const V t1 = _mm512_unpackhi_epi64(r[0], r[1]);
  const V t2 = _mm512_unpacklo_epi64(r[2], r[3]);
  const V t3 = _mm512_unpackhi_epi64(r[2], r[3]);
  const V t4 = _mm512_unpacklo_epi64(r[4], r[5]);
  const V t5 = _mm512_unpackhi_epi64(r[4], r[5]);
  const V t6 = _mm512_unpacklo_epi64(r[6], r[7]);
  const V t7 = _mm512_unpackhi_epi64(r[6], r[7]);
  const V lo = idx(0, 1, 8, 9, 4, 5, 12, 13);
  const V hi = idx(2, 3, 10, 11, 6, 7, 14, 15);
  // vK: for rows 0-3 (v0..v3) or 4-7 (v4..v7), words {0,4}, {2,6}, {1,5}, {3,7}.
  const V v0 = _mm512_permutex2var_epi64(t0, lo, t2);
  const V v1 = _mm512_permutex2var_epi64(t0, hi, t2);
  const V v2 = _mm512_permutex2var_epi64(t1, lo, t3);
  const V v3 = _mm512_permutex2var_epi64(t1, hi, t3);
  const V v4 = _mm512_permutex2var_epi64(t4, lo, t6);
  const V v5 = _mm512_permutex2var_epi64(t4, hi, t6);
  const V v6 = _mm512_permutex2var_epi64(t5, lo, t7);
  const V v7 = _mm512_permutex2var_epi64(t5, hi, t7);
  r[0] = _mm512_shuffle_i64x2(v0, v4, 0x44);
  r[4] = _mm512_shuffle_i64x2(v0, v4, 0xee);
  r[2] = _mm512_shuffle_i64x2(v1, v5, 0x44);
  r[6] = _mm512_shuffle_i64x2(v1, v5, 0xee);
  r[1] = _mm512_shuffle_i64x2(v2, v6, 0x44);
  r[5] = _mm512_shuffle_i64x2(v2, v6, 0xee);
  r[3] = _mm512_shuffle_i64x2(v3, v7, 0x44);
  r[7] = _mm512_shuffle_i64x2(v3, v7, 0xee);
}

// Message word j of the input after its one-byte tag: bytes 8j-1 .. 8j+6.
VELNAR_KECCAK_INLINE V shifted(V w, V previous) {
  return _mm512_or_si512(_mm512_slli_epi64(w, 8), _mm512_srli_epi64(previous, 56));
}

// Permutes the prepared states and writes the first 32 bytes of each.
VELNAR_KECCAK_INLINE void finish(V* s, std::uint8_t* out) {
  // The pad's closing bit: byte 135 of the block, the top byte of lane 16.
  s[16] = word(0x8000000000000000ULL);
  keccak_permute<Avx512Ops>(s);
  V h0 = s[0];
  V h1 = s[1];
  V h2 = s[2];
  V h3 = s[3];
  words_to_rows(h0, h1, h2, h3);
  store(out, h0);
  store(out + 64, h1);
  store(out + 128, h2);
  store(out + 192, h3);
}

}  // namespace

void hash_leaves_avx512(const std::uint8_t* leaves, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; i += kAvx512Lanes) {
    const std::uint8_t* p = leaves + 32 * i;
    V w0 = load(p);
    V w1 = load(p + 64);
    V w2 = load(p + 128);
    V w3 = load(p + 192);
    rows_to_words(w0, w1, w2, w3);
    V s[25];
    for (V& lane : s) {
      lane = _mm512_setzero_si512();
    }
    // 0x00 || leaf, then the pad byte 0x01 at offset 33.
    s[0] = _mm512_slli_epi64(w0, 8);
    s[1] = shifted(w1, w0);
    s[2] = shifted(w2, w1);
    s[3] = shifted(w3, w2);
    s[4] = _mm512_or_si512(_mm512_srli_epi64(w3, 56), word(0x0100));
    finish(s, out + 32 * i);
  }
}

void hash_nodes_avx512(const std::uint8_t* children, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; i += kAvx512Lanes) {
    const std::uint8_t* p = children + 64 * i;
    V w[8];
    for (int row = 0; row < 8; ++row) {
      w[row] = load(p + 64 * row);
    }
    transpose8(w);
    V s[25];
    for (V& lane : s) {
      lane = _mm512_setzero_si512();
    }
    // 0x01 || left || right, then the pad byte 0x01 at offset 65.
    s[0] = _mm512_or_si512(_mm512_slli_epi64(w[0], 8), word(0x01));
    for (int j = 1; j < 8; ++j) {
      s[j] = shifted(w[j], w[j - 1]);
    }
    s[8] = _mm512_or_si512(_mm512_srli_epi64(w[7], 56), word(0x0100));
    finish(s, out + 32 * i);
  }
}

}  // namespace velnar::core::keccak_detail
