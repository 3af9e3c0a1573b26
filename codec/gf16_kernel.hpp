// Multiply-add kernels over GF(2^16) shard bytes: a plain log/exp reference and
// vectorised ones (SSSE3, AVX2 and AVX-512BW nibble tables, AVX-512 with
// GFNI), picked at run time. A shard is read in 64-byte blocks, each holding 32 symbols: their
// 32 low bytes, then their 32 high bytes. Kernels are stateless; safe from any thread.
#pragma once

// Raw pointers only: the kernel files are built with wider instruction sets
// and must not instantiate inline library code that other files share.
#include <cstddef>
#include <cstdint>

namespace velnar::codec::gf16 {

inline constexpr std::size_t kBlockBytes = 64;

// In order of speed.
enum class KernelKind : std::uint8_t { Scalar, Ssse3, Avx2, Avx512, Gfni };
inline constexpr KernelKind kKernelKinds[] = {KernelKind::Scalar, KernelKind::Ssse3, KernelKind::Avx2,
                                              KernelKind::Avx512, KernelKind::Gfni};

// A constant factor prepared for one kernel (make_multiplier). For the
// nibble-table kernels `table` holds, for nibble n = 0..3 of a symbol, the low
// bytes of value * (v << 4n) at 16n + v and their high bytes at 64 + 16n + v.
// For GFNI it holds the factor as 8x8 bit matrices (see make_multiplier).
// `narrow`: the high byte of a product depends on the high byte of the other
// operand alone (true for the factors below 256, the subfield GF(2^8), which
// holds every FFT factor of transforms over the points 0..255), so the
// nibble-table kernels skip the two lookups of the low nibbles' high bytes.
struct alignas(64) Multiplier {
  std::uint8_t table[128];
  std::uint16_t value;
  std::uint16_t log;
  bool narrow;
};

// All byte counts are non-zero multiples of kBlockBytes; buffers of one call
// do not overlap unless they are the same buffer where stated.
struct Kernel {
  KernelKind kind;
  const char* name;
  // x ^= y
  void (*xor_into)(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes);
  // x = y * m
  void (*mul)(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes);
  // x ^= y * m
  void (*mul_add)(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes);
  // FFT butterfly: x ^= y * m, then y ^= x.
  void (*fft2)(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes);
  // Inverse butterfly: y ^= x, then x ^= y * m.
  void (*ifft2)(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes);
  // Two FFT layers over four shards: fft2 on (0, 2) and (1, 3) with m02, then
  // on (0, 1) with m01 and (2, 3) with m23. Reads in[i] and writes x[i]; in
  // may be x itself (in place), otherwise in[i] and x[j] do not overlap.
  // A factor of value 0 costs no multiplication, narrow ones cost less.
  void (*fft4)(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01, const Multiplier* m23,
               const Multiplier* m02, std::size_t bytes);
  // Two inverse layers: ifft2 on (0, 1) with m01 and (2, 3) with m23, then on
  // (0, 2) and (1, 3) with m02. Same buffers as fft4.
  void (*ifft4)(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01, const Multiplier* m23,
                const Multiplier* m02, std::size_t bytes);
};

// The kernel of that kind, or nullptr when this processor cannot run it.
const Kernel* kernel(KernelKind kind);
// The fastest kernel this processor runs.
const Kernel& best_kernel();
const char* kernel_name(KernelKind kind);

// The factor `value` (a field element; 0 allowed) prepared for kernels of `kind`.
Multiplier make_multiplier(std::uint16_t value, KernelKind kind);

// Defined in the kernel files; only reached through kernel().
extern const Kernel kScalarKernel;
extern const Kernel kSsse3Kernel;
extern const Kernel kAvx2Kernel;
extern const Kernel kAvx512Kernel;
extern const Kernel kGfniKernel;

}  // namespace velnar::codec::gf16
