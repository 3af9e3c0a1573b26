// AVX-512BW kernel for processors without GFNI: vpshufb over 4-bit nibble
// tables on a whole 64-byte block per register (low bytes in the lower half,
// high bytes in the upper half). Only reached through gf16::kernel() after
// the processor check.
#include <immintrin.h>

#include "codec/gf16_kernel_loops.hpp"

namespace velnar::codec::gf16 {
namespace {

struct Avx512 {
  static constexpr std::size_t kUnitsPerBlock = 1;
  static constexpr std::size_t kUnitStride = 0;

  using Reg = __m512i;
  // Per 128-bit lane: lanes 0-1 serve the low bytes (nibbles 0 and 1), lanes
  // 2-3 the high bytes (nibbles 2 and 3). `direct` tables give each byte's
  // share of the same output half, `crossed` its share of the other half.
  struct Mul {
    __m512i direct_low;
    __m512i direct_high;
    __m512i crossed_low;
    __m512i crossed_high;
  };

  static inline Reg load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static inline void store(std::uint8_t* p, Reg r) { _mm512_storeu_si512(p, r); }
  static inline Reg bxor(Reg a, Reg b) { return _mm512_xor_si512(a, b); }

  static inline __m512i lanes(const std::uint8_t* lower, const std::uint8_t* upper) {
    const __m512i lo = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(lower)));
    const __m512i hi = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(upper)));
    return _mm512_mask_blend_epi64(0xF0, lo, hi);
  }

  static inline Mul prepare(const Multiplier* m) {
    // table: low-byte products of nibble n at 16n, high-byte products at 64 + 16n.
    const std::uint8_t* low = m->table;
    const std::uint8_t* high = m->table + 64;
    return {lanes(low + 0, high + 32), lanes(low + 16, high + 48), lanes(high + 0, low + 32),
            lanes(high + 16, low + 48)};
  }

  // (The maskz forms with a full mask: the plain ones trip false uninitialised
  // warnings in GCC 12.)
  static inline Reg mul(Reg x, const Mul& f) {
    const __m512i mask = _mm512_set1_epi8(0x0f);
    const __m512i n_low = _mm512_and_si512(x, mask);
    const __m512i n_high = _mm512_and_si512(_mm512_maskz_srli_epi64(0xFF, x, 4), mask);
    const __m512i direct =
        _mm512_xor_si512(_mm512_shuffle_epi8(f.direct_low, n_low), _mm512_shuffle_epi8(f.direct_high, n_high));
    const __m512i crossed =
        _mm512_xor_si512(_mm512_shuffle_epi8(f.crossed_low, n_low), _mm512_shuffle_epi8(f.crossed_high, n_high));
    return _mm512_xor_si512(direct, _mm512_maskz_shuffle_i64x2(0xFF, crossed, crossed, _MM_SHUFFLE(1, 0, 3, 2)));
  }
  // A narrow factor's zero tables share registers with live ones: no saving.
  static inline Reg mul_narrow(Reg x, const Mul& f) { return mul(x, f); }
};

}  // namespace

const Kernel kAvx512Kernel = KernelLoops<Avx512>::make(KernelKind::Avx512, "avx512");

}  // namespace velnar::codec::gf16
