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
// load/store/bxor, prepare(const Multiplier*) and mul(Reg, const Mul&).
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

  static void mul(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) { V::store(x + p, V::mul(V::load(y + p), f)); });
  }

  static void mul_add(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) { V::store(x + p, V::bxor(V::load(x + p), V::mul(V::load(y + p), f))); });
  }

  static void fft2(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(x + p);
      Reg b = V::load(y + p);
      a = V::bxor(a, V::mul(b, f));
      b = V::bxor(b, a);
      V::store(x + p, a);
      V::store(y + p, b);
    });
  }

  static void ifft2(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
    const Mul f = V::prepare(m);
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(x + p);
      Reg b = V::load(y + p);
      b = V::bxor(b, a);
      a = V::bxor(a, V::mul(b, f));
      V::store(x + p, a);
      V::store(y + p, b);
    });
  }

  static void fft4(std::uint8_t* x0, std::uint8_t* x1, std::uint8_t* x2, std::uint8_t* x3, const Multiplier* m01,
                   const Multiplier* m23, const Multiplier* m02, std::size_t bytes) {
    const Mul f01 = V::prepare(m01);
    const Mul f23 = V::prepare(m23);
    const Mul f02 = V::prepare(m02);
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(x0 + p);
      Reg b = V::load(x1 + p);
      Reg c = V::load(x2 + p);
      Reg d = V::load(x3 + p);
      a = V::bxor(a, V::mul(c, f02));
      c = V::bxor(c, a);
      b = V::bxor(b, V::mul(d, f02));
      d = V::bxor(d, b);
      a = V::bxor(a, V::mul(b, f01));
      b = V::bxor(b, a);
      c = V::bxor(c, V::mul(d, f23));
      d = V::bxor(d, c);
      V::store(x0 + p, a);
      V::store(x1 + p, b);
      V::store(x2 + p, c);
      V::store(x3 + p, d);
    });
  }

  static void ifft4(std::uint8_t* x0, std::uint8_t* x1, std::uint8_t* x2, std::uint8_t* x3, const Multiplier* m01,
                    const Multiplier* m23, const Multiplier* m02, std::size_t bytes) {
    const Mul f01 = V::prepare(m01);
    const Mul f23 = V::prepare(m23);
    const Mul f02 = V::prepare(m02);
    each_unit(bytes, [&](std::size_t p) {
      Reg a = V::load(x0 + p);
      Reg b = V::load(x1 + p);
      Reg c = V::load(x2 + p);
      Reg d = V::load(x3 + p);
      b = V::bxor(b, a);
      a = V::bxor(a, V::mul(b, f01));
      d = V::bxor(d, c);
      c = V::bxor(c, V::mul(d, f23));
      c = V::bxor(c, a);
      a = V::bxor(a, V::mul(c, f02));
      d = V::bxor(d, b);
      b = V::bxor(b, V::mul(d, f02));
      V::store(x0 + p, a);
      V::store(x1 + p, b);
      V::store(x2 + p, c);
      V::store(x3 + p, d);
    });
  }

  static constexpr Kernel make(KernelKind kind, const char* name) {
    return Kernel{kind, name, xor_into, mul, mul_add, fft2, ifft2, fft4, ifft4};
  }
};

}  // namespace
}  // namespace velnar::codec::gf16
