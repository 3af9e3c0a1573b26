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

  static inline Reg mul(Reg x, const Mul& f) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i n0 = _mm256_and_si256(x.lo, mask);
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(x.lo, 4), mask);
    const __m256i n2 = _mm256_and_si256(x.hi, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(x.hi, 4), mask);
    __m256i lo = _mm256_xor_si256(_mm256_shuffle_epi8(f.lo[0], n0), _mm256_shuffle_epi8(f.lo[1], n1));
    lo = _mm256_xor_si256(lo, _mm256_xor_si256(_mm256_shuffle_epi8(f.lo[2], n2), _mm256_shuffle_epi8(f.lo[3], n3)));
    __m256i hi = _mm256_xor_si256(_mm256_shuffle_epi8(f.hi[0], n0), _mm256_shuffle_epi8(f.hi[1], n1));
    hi = _mm256_xor_si256(hi, _mm256_xor_si256(_mm256_shuffle_epi8(f.hi[2], n2), _mm256_shuffle_epi8(f.hi[3], n3)));
    return {lo, hi};
  }
};

}  // namespace

const Kernel kAvx2Kernel = KernelLoops<Avx2>::make(KernelKind::Avx2, "avx2");

}  // namespace velnar::codec::gf16
