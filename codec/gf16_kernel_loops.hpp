// The loops shared by the vectorised GF(2^16) kernels, written once over a
// vector unit type V and instantiated by each kernel file for its own
// instruction set. Everything here has internal linkage, so no copy built for
// one instruction set can be picked by the linker for another. Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/gf16_kernel.hpp"

namespace velnar::codec::gf16 {
namespace {  // NOLINT: one private copy per kernel file, on purpose

// V supplies: Reg (the symbols of one unit), Mul (a prepared factor in
// registers), kUnitsPerBlock and kUnitStride (where a block's units start),
// load/store/bxor, prepare(const Multiplier*), mul(Reg, const Mul&) and
// mul_narrow(Reg, const Mul&), the product by a narrow factor (Multiplier).
template <typename V>
struct KernelLoops {
  using Reg = typename V::Reg;
  using Mul = typename V::Mul;

  template <typename F>
  static inline void each_unit(std::size_t bytes, F&& f) {
    for (std::size_t off = 0; off < bytes; off += kBlockBytes) {
      for (std::size_t u = 0; u < V::kUnitsPerBlock; ++u) {
        f(off + u * V::kUnitStride);
      }
    }
  }

  static void xor_into(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
    each_unit(bytes, [&](std::size_t p) { V::store(x + p, V::bxor(V::load(x + p), V::load(y + p))); });
  }

  template <bool Narrow>
  static inline Reg product(Reg x, const Mul& f) {
    if constexpr (Narrow) {
      return V::mul_narrow(x, f);
    } else {
      return V::mul(x, f);
    }
  }

  template <bool Narrow>
  static void mul_with(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) { V::store(x + p, product<Narrow>(V::load(y + p), f)); });
  }

  template <bool Narrow>
  static void mul_add_with(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes,
              [&](std::size_t p) { V::store(x + p, V::bxor(V::load(x + p), product<Narrow>(V::load(y + p), f))); });
  }

  static void mul(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    (m->narrow ? mul_with<true> : mul_with<false>)(x, y, m, bytes);
  }

  static void mul_add(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    (m->narrow ? mul_add_with<true> : mul_add_with<false>)(x, y, m, bytes);
  }

  // A product by a factor of value 0 is zero: the butterflies below skip it
  // (the first butterflies of a transform over the points from 0 have such
  // factors), chosen once per call through these template flags.
  template <bool Narrow>
  static void fft2_with(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(x + p);
      Reg b = V::load(y + p);
      a = V::bxor(a, product<Narrow>(b, f));
      b = V::bxor(b, a);
      V::store(x + p, a);
      V::store(y + p, b);
    });
  }

  template <bool Narrow>
  static void ifft2_with(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(x + p);
      Reg b = V::load(y + p);
      b = V::bxor(b, a);
      a = V::bxor(a, product<Narrow>(b, f));
      V::store(x + p, a);
      V::store(y + p, b);
    });
  }

  static void fft2(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    if (m->value == 0) {
      xor_into(y, x, bytes);
      return;
    }
    (m->narrow ? fft2_with<true> : fft2_with<false>)(x, y, m, bytes);
  }

  static void ifft2(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    if (m->value == 0) {
      xor_into(y, x, bytes);
      return;
    }
    (m->narrow ? ifft2_with<true> : ifft2_with<false>)(x, y, m, bytes);
  }

  // a ^= b * f, skipped when the factor is zero.
  template <bool Zero, bool Narrow>
  static inline Reg mul_add_reg(Reg a, Reg b, const Mul& f) {
    if constexpr (Zero) {
      return a;
    } else {
      return V::bxor(a, product<Narrow>(b, f));
    }
  }

  // f(a, b, c, d) on the units of in[0..4) at each position, stored to x[0..4).
  template <typename F>
  static inline void each_quad(std::uint8_t* const* x, const std::uint8_t* const* in, std::size_t bytes, F&& f) {
    std::uint8_t* const x0 = x[0];
    std::uint8_t* const x1 = x[1];
    std::uint8_t* const x2 = x[2];
    std::uint8_t* const x3 = x[3];
    const std::uint8_t* const i0 = in[0];
    const std::uint8_t* const i1 = in[1];
    const std::uint8_t* const i2 = in[2];
    const std::uint8_t* const i3 = in[3];
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(i0 + p);
      Reg b = V::load(i1 + p);
      Reg c = V::load(i2 + p);
      Reg d = V::load(i3 + p);
      f(a, b, c, d);
      V::store(x0 + p, a);
      V::store(x1 + p, b);
      V::store(x2 + p, c);
      V::store(x3 + p, d);
    });
  }

  template <bool Z01, bool Z23, bool Z02, bool N>
  static void fft4_with(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01,
                        const Multiplier* m23, const Multiplier* m02, std::size_t bytes) {
    const Mul f01 = V::prepare(m01);
    const Mul f23 = V::prepare(m23);
    const Mul f02 = V::prepare(m02);
    each_quad(x, in, bytes, [&](Reg& a, Reg& b, Reg& c, Reg& d) {
      a = mul_add_reg<Z02, N>(a, c, f02);
      c = V::bxor(c, a);
      b = mul_add_reg<Z02, N>(b, d, f02);
      d = V::bxor(d, b);
      a = mul_add_reg<Z01, N>(a, b, f01);
      b = V::bxor(b, a);
      c = mul_add_reg<Z23, N>(c, d, f23);
      d = V::bxor(d, c);
    });
  }

  template <bool Z01, bool Z23, bool Z02, bool N>
  static void ifft4_with(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01,
                         const Multiplier* m23, const Multiplier* m02, std::size_t bytes) {
    const Mul f01 = V::prepare(m01);
    const Mul f23 = V::prepare(m23);
    const Mul f02 = V::prepare(m02);
    each_quad(x, in, bytes, [&](Reg& a, Reg& b, Reg& c, Reg& d) {
      b = V::bxor(b, a);
      a = mul_add_reg<Z01, N>(a, b, f01);
      d = V::bxor(d, c);
      c = mul_add_reg<Z23, N>(c, d, f23);
      c = V::bxor(c, a);
      a = mul_add_reg<Z02, N>(a, c, f02);
      d = V::bxor(d, b);
      b = mul_add_reg<Z02, N>(b, d, f02);
    });
  }

  using Fft4 = void (*)(std::uint8_t* const*, const std::uint8_t* const*, const Multiplier*, const Multiplier*,
                        const Multiplier*, std::size_t);

  // Index: bit 0 for m01 == 0, bit 1 for m23, bit 2 for m02, bit 3 when all
  // three are narrow (as in every transform over the points 0..255).
  static unsigned zero_flags(const Multiplier* m01, const Multiplier* m23, const Multiplier* m02) {
    return (m01->value == 0 ? 1u : 0u) | (m23->value == 0 ? 2u : 0u) | (m02->value == 0 ? 4u : 0u) |
           (m01->narrow && m23->narrow && m02->narrow ? 8u : 0u);
  }

  template <bool Z01, bool Z23, bool Z02, bool N>
  struct Fft4With {
    static constexpr Fft4 call = fft4_with<Z01, Z23, Z02, N>;
  };
  template <bool Z01, bool Z23, bool Z02, bool N>
  struct Ifft4With {
    static constexpr Fft4 call = ifft4_with<Z01, Z23, Z02, N>;
  };

  // The variant of F for each zero_flags value.
  template <template <bool, bool, bool, bool> class F>
  static constexpr Fft4 kByFlags[16] = {
      F<false, false, false, false>::call, F<true, false, false, false>::call, F<false, true, false, false>::call,
      F<true, true, false, false>::call,   F<false, false, true, false>::call, F<true, false, true, false>::call,
      F<false, true, true, false>::call,   F<true, true, true, false>::call,   F<false, false, false, true>::call,
      F<true, false, false, true>::call,   F<false, true, false, true>::call,  F<true, true, false, true>::call,
      F<false, false, true, true>::call,   F<true, false, true, true>::call,   F<false, true, true, true>::call,
      F<true, true, true, true>::call,
  };

  static void fft4(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01, const Multiplier* m23,
                   const Multiplier* m02, std::size_t bytes) {
    kByFlags<Fft4With>[zero_flags(m01, m23, m02)](x, in, m01, m23, m02, bytes);
  }

  static void ifft4(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01, const Multiplier* m23,
                    const Multiplier* m02, std::size_t bytes) {
    kByFlags<Ifft4With>[zero_flags(m01, m23, m02)](x, in, m01, m23, m02, bytes);
  }

  static constexpr Kernel make(KernelKind kind, const char* name) {
    return Kernel{kind, name, xor_into, mul, mul_add, fft2, ifft2, fft4, ifft4};
  }
};

}  // namespace
}  // namespace velnar::codec::gf16
