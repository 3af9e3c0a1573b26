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

  static inline Reg mul(Reg x, const Mul& f) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i n0 = _mm_and_si128(x.lo, mask);
    const __m128i n1 = _mm_and_si128(_mm_srli_epi64(x.lo, 4), mask);
    const __m128i n2 = _mm_and_si128(x.hi, mask);
    const __m128i n3 = _mm_and_si128(_mm_srli_epi64(x.hi, 4), mask);
    __m128i lo = _mm_xor_si128(_mm_shuffle_epi8(f.lo[0], n0), _mm_shuffle_epi8(f.lo[1], n1));
    lo = _mm_xor_si128(lo, _mm_xor_si128(_mm_shuffle_epi8(f.lo[2], n2), _mm_shuffle_epi8(f.lo[3], n3)));
    __m128i hi = _mm_xor_si128(_mm_shuffle_epi8(f.hi[0], n0), _mm_shuffle_epi8(f.hi[1], n1));
    hi = _mm_xor_si128(hi, _mm_xor_si128(_mm_shuffle_epi8(f.hi[2], n2), _mm_shuffle_epi8(f.hi[3], n3)));
    return {lo, hi};
  }
};

}  // namespace

const Kernel kSsse3Kernel = KernelLoops<Ssse3>::make(KernelKind::Ssse3, "ssse3");

}  // namespace velnar::codec::gf16
