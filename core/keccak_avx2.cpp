// Four Keccak-256 states side by side in AVX2 registers, one input per 64-bit
// lane: the Merkle leaf and node hashes, each a single-block input.
#include <immintrin.h>

#include "core/keccak_kernels.hpp"
#include "core/keccak_rounds.hpp"

namespace velnar::core::keccak_detail {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static VELNAR_KECCAK_INLINE V x2(V a, V b) { return _mm256_xor_si256(a, b); }
  static VELNAR_KECCAK_INLINE V x5(V a, V b, V c, V d, V e) {
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
  }
  template <int n>
  static VELNAR_KECCAK_INLINE V rol(V a) {
    // Whole-byte rotations are one byte shuffle instead of two shifts and an or.
    if constexpr (n == 8) {
      return _mm256_shuffle_epi8(
          a, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4,
                              5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (n == 56) {
      return _mm256_shuffle_epi8(
          a, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                              7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else if constexpr (n == 1) {
      // a + a runs on more ports than a shift; shifts are the bottleneck here.
      return _mm256_or_si256(_mm256_add_epi64(a, a), _mm256_srli_epi64(a, 63));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(a, n), _mm256_srli_epi64(a, 64 - n));
    }
  }
  static VELNAR_KECCAK_INLINE V chi(V a, V b, V c) { return _mm256_xor_si256(a, _mm256_andnot_si256(b, c)); }
  static VELNAR_KECCAK_INLINE V rc(int round) {
    return _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round]));
  }
};

using V = __m256i;

// 4x4 transpose of 64-bit words; its own inverse.
VELNAR_KECCAK_INLINE void transpose4(V& r0, V& r1, V& r2, V& r3) {
  const V t0 = _mm256_unpacklo_epi64(r0, r1);
  const V t1 = _mm256_unpackhi_epi64(r0, r1);
  const V t2 = _mm256_unpacklo_epi64(r2, r3);
  const V t3 = _mm256_unpackhi_epi64(r2, r3);
  r0 = _mm256_permute2x128_si256(t0, t2, 0x20);
  r1 = _mm256_permute2x128_si256(t1, t3, 0x20);
  r2 = _mm256_permute2x128_si256(t0, t2, 0x31);
  r3 = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// Message word j of the input after its one-byte tag: bytes 8j-1 .. 8j+6.
VELNAR_KECCAK_INLINE V shifted(V word, V previous) {
  return _mm256_or_si256(_mm256_slli_epi64(word, 8), _mm256_srli_epi64(previous, 56));
}

// Permutes the prepared states and writes the first 32 bytes of each.
VELNAR_KECCAK_INLINE void finish(V* s, std::uint8_t* out) {
  // The pad's closing bit: byte 135 of the block, the top byte of lane 16.
  s[16] = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL));
  keccak_permute<Avx2Ops>(s);
  V h0 = s[0];
  V h1 = s[1];
  V h2 = s[2];
  V h3 = s[3];
  transpose4(h0, h1, h2, h3);
  _mm256_storeu_si256(reinterpret_cast<V*>(out), h0);
  _mm256_storeu_si256(reinterpret_cast<V*>(out + 32), h1);
  _mm256_storeu_si256(reinterpret_cast<V*>(out + 64), h2);
  _mm256_storeu_si256(reinterpret_cast<V*>(out + 96), h3);
}

VELNAR_KECCAK_INLINE V load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }

}  // namespace

void hash_leaves_avx2(const std::uint8_t* leaves, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; i += kAvx2Lanes) {
    const std::uint8_t* p = leaves + 32 * i;
    V w0 = load(p);
    V w1 = load(p + 32);
    V w2 = load(p + 64);
    V w3 = load(p + 96);
    transpose4(w0, w1, w2, w3);
    V s[25];
    for (V& lane : s) {
      lane = _mm256_setzero_si256();
    }
    // 0x00 || leaf, then the pad byte 0x01 at offset 33.
    s[0] = _mm256_slli_epi64(w0, 8);
    s[1] = shifted(w1, w0);
    s[2] = shifted(w2, w1);
    s[3] = shifted(w3, w2);
    s[4] = _mm256_or_si256(_mm256_srli_epi64(w3, 56), _mm256_set1_epi64x(0x0100));
    finish(s, out + 32 * i);
  }
}

void hash_nodes_avx2(const std::uint8_t* children, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; i += kAvx2Lanes) {
    const std::uint8_t* p = children + 64 * i;
    V w0 = load(p);
    V w1 = load(p + 64);
    V w2 = load(p + 128);
    V w3 = load(p + 192);
    V w4 = load(p + 32);
    V w5 = load(p + 96);
    V w6 = load(p + 160);
    V w7 = load(p + 224);
    transpose4(w0, w1, w2, w3);
    transpose4(w4, w5, w6, w7);
    V s[25];
    for (V& lane : s) {
      lane = _mm256_setzero_si256();
    }
    // 0x01 || left || right, then the pad byte 0x01 at offset 65.
    s[0] = _mm256_or_si256(_mm256_slli_epi64(w0, 8), _mm256_set1_epi64x(0x01));
    s[1] = shifted(w1, w0);
    s[2] = shifted(w2, w1);
    s[3] = shifted(w3, w2);
    s[4] = shifted(w4, w3);
    s[5] = shifted(w5, w4);
    s[6] = shifted(w6, w5);
    s[7] = shifted(w7, w6);
    s[8] = _mm256_or_si256(_mm256_srli_epi64(w7, 56), _mm256_set1_epi64x(0x0100));
    finish(s, out + 32 * i);
  }
}

}  // namespace velnar::core::keccak_detail
