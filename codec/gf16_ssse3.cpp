// SSSE3 kernel: pshufb over 4-bit nibble tables, 16 symbols per register pair.
// Only reached through gf16::kernel() after the processor check.
#include <tmmintrin.h>

#include "codec/gf16_kernel_loops.hpp"

namespace velnar::codec::gf16 {
namespace {

struct Ssse3 {
  // A block's symbols 0-15 have their low bytes at 0 and high bytes at 32;
  // symbols 16-31 at 16 and 48.
  static constexpr std::size_t kUnitsPerBlock = 2;
  static constexpr std::size_t kUnitStride = 16;

  struct Reg {
    __m128i lo;
    __m128i hi;
  };
  struct Mul {
    __m128i lo[4];
    __m128i hi[4];
  };

  static inline Reg load(const std::uint8_t* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))};
  }
  static inline void store(std::uint8_t* p, Reg r) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), r.lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), r.hi);
  }
  static inline Reg bxor(Reg a, Reg b) { return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.hi, b.hi)}; }

  static inline Mul prepare(const Multiplier* m) {
    Mul f;
    for (int n = 0; n < 4; ++n) {
      f.lo[n] = _mm_load_si128(reinterpret_cast<const __m128i*>(m->table + 16 * n));
      f.hi[n] = _mm_load_si128(reinterpret_cast<const __m128i*>(m->table + 64 + 16 * n));
    }
    return f;
  }

  // The nibbles of a unit's symbols, each in the low half of its byte.
  struct Nibbles {
    __m128i n[4];
  };
  static inline Nibbles nibbles(Reg x) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    return {_mm_and_si128(x.lo, mask), _mm_and_si128(_mm_srli_epi64(x.lo, 4), mask), _mm_and_si128(x.hi, mask),
            _mm_and_si128(_mm_srli_epi64(x.hi, 4), mask)};
  }
  // The xor of table[i] looked up by nibble i, for i from 2 (Narrow) or 0.
  template <bool Narrow>
  static inline __m128i lookup(const __m128i* table, const Nibbles& x) {
    const __m128i upper = _mm_xor_si128(_mm_shuffle_epi8(table[2], x.n[2]), _mm_shuffle_epi8(table[3], x.n[3]));
    if constexpr (Narrow) {
      return upper;
    } else {
      return _mm_xor_si128(upper,
                           _mm_xor_si128(_mm_shuffle_epi8(table[0], x.n[0]), _mm_shuffle_epi8(table[1], x.n[1])));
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

const Kernel kSsse3Kernel = KernelLoops<Ssse3>::make(KernelKind::Ssse3, "ssse3");

}  // namespace velnar::codec::gf16
