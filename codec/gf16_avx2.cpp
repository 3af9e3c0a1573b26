// AVX2 kernel: vpshufb over 4-bit nibble tables, one 64-byte block (32
// symbols) per register pair. Only reached through gf16::kernel() after the
// processor check.
#include <immintrin.h>

#include "codec/gf16_kernel_loops.hpp"

namespace velnar::codec::gf16 {
namespace {

struct Avx2 {
  static constexpr std::size_t kUnitsPerBlock = 1;
  static constexpr std::size_t kUnitStride = 0;

  struct Reg {
    __m256i lo;
    __m256i hi;
  };
  struct Mul {
    __m256i lo[4];
    __m256i hi[4];
  };

  static inline Reg load(const std::uint8_t* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
  }
  static inline void store(std::uint8_t* p, Reg r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), r.lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), r.hi);
  }
  static inline Reg bxor(Reg a, Reg b) { return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)}; }

  static inline Mul prepare(const Multiplier* m) {
    Mul f;
    for (int n = 0; n < 4; ++n) {
      f.lo[n] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m->table + 16 * n)));
      f.hi[n] =
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m->table + 64 + 16 * n)));
    }
    return f;
  }

  // The nibbles of a unit's symbols, each in the low half of its byte.
  struct Nibbles {
    __m256i n[4];
  };
  static inline Nibbles nibbles(Reg x) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    return {_mm256_and_si256(x.lo, mask), _mm256_and_si256(_mm256_srli_epi64(x.lo, 4), mask),
            _mm256_and_si256(x.hi, mask), _mm256_and_si256(_mm256_srli_epi64(x.hi, 4), mask)};
  }
  // The xor of table[i] looked up by nibble i, for i from 2 (Narrow) or 0.
  template <bool Narrow>
  static inline __m256i lookup(const __m256i* table, const Nibbles& x) {
    const __m256i upper =
        _mm256_xor_si256(_mm256_shuffle_epi8(table[2], x.n[2]), _mm256_shuffle_epi8(table[3], x.n[3]));
    if constexpr (Narrow) {
      return upper;
    } else {
      return _mm256_xor_si256(
          upper, _mm256_xor_si256(_mm256_shuffle_epi8(table[0], x.n[0]), _mm256_shuffle_epi8(table[1], x.n[1])));
    }
  }

  static inline Reg mul(Reg x, const Mul& f) {
    const Nibbles n = nibbles(x);
    return {lookup<false>(f.lo, n), lookup<false>(f.hi, n)};
  }
  // A narrow factor: the high bytes come from nibbles 2 and 3 alone.
  static inline Reg mul_narrow(Reg x, const Mul& f) {
    const Nibbles n = nibbles(x);
    return {lookup<false>(f.lo, n), lookup<true>(f.hi, n)};
  }
};

}  // namespace

const Kernel kAvx2Kernel = KernelLoops<Avx2>::make(KernelKind::Avx2, "avx2");

}  // namespace velnar::codec::gf16
