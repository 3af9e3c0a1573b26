// AVX-512 kernel with GFNI: a factor is a 16x16 bit matrix, applied to a whole
// 64-byte block as two gf2p8affineqb (one on the block, one on the block with
// its low-byte and high-byte halves swapped). Only reached through
// gf16::kernel() after the processor check.
#include <immintrin.h>

#include "codec/gf16_kernel_loops.hpp"

namespace velnar::codec::gf16 {
namespace {

struct Gfni {
  static constexpr std::size_t kUnitsPerBlock = 1;
  static constexpr std::size_t kUnitStride = 0;

  using Reg = __m512i;
  // direct: LL for the low half, HH for the high half; crossed: LH, HL (see
  // make_multiplier).
  struct Mul {
    __m512i direct;
    __m512i crossed;
  };

  static inline Reg load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static inline void store(std::uint8_t* p, Reg r) { _mm512_storeu_si512(p, r); }
  static inline Reg bxor(Reg a, Reg b) { return _mm512_xor_si512(a, b); }

  static inline Mul prepare(const Multiplier* m) {
    return {_mm512_load_si512(m->table), _mm512_load_si512(m->table + 64)};
  }

  static inline Reg mul(Reg x, const Mul& f) {
    // (The maskz form: the plain one trips a false -Wmaybe-uninitialized in GCC 12.)
    const __m512i swapped = _mm512_maskz_shuffle_i64x2(0xFF, x, x, _MM_SHUFFLE(1, 0, 3, 2));
    return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(x, f.direct, 0),
                            _mm512_gf2p8affine_epi64_epi8(swapped, f.crossed, 0));
  }
  // A narrow factor's zero tables share registers with live ones: no saving.
  static inline Reg mul_narrow(Reg x, const Mul& f) { return mul(x, f); }
};

}  // namespace

const Kernel kGfniKernel = KernelLoops<Gfni>::make(KernelKind::Gfni, "gfni");

}  // namespace velnar::codec::gf16
