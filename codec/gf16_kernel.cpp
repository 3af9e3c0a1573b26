/*
 * Computes GF(2^16) products on shard blocks through log/exp tables, chooses a kernel the
 * processor can run, and prepares constant factors. The scalar butterflies are composed from the
 * multiply-add and xor loops, so their field arithmetic sits in one product function. Both the
 * lookup by kind and the automatic choice pass the same processor check. A prepared factor's byte
 * table is laid out for one kind of kernel, while the scalar code reads just its value and log.
 */
#include "codec/gf16_kernel.hpp"

#include <cstring>

#include "codec/gf16.hpp"

namespace velnar::codec::gf16 {
namespace {

// ---- The scalar reference: one symbol at a time through the log/exp tables ----

inline std::uint16_t load_symbol(const std::uint8_t* block, std::size_t i) {
  // Symbol 5 of a block has its low byte at offset 5 and its high byte at 37.
  return static_cast<std::uint16_t>(block[i] | (block[i + 32] << 8));
}

inline void store_symbol(std::uint8_t* block, std::size_t i, std::uint16_t v) {
  block[i] = static_cast<std::uint8_t>(v);
  block[i + 32] = static_cast<std::uint8_t>(v >> 8);
}

// a * m with m given by its log (kModulus + 1 marks m = 0).
inline std::uint16_t scalar_product(const Tables& t, std::uint16_t a, unsigned log_m) {
  // Zero has no logarithm, so a zero on either side must be caught before the table lookups.
  if (a == 0 || log_m > kModulus) {
    return 0;
  }
  return t.exp[add_mod(t.log[a], static_cast<std::uint16_t>(log_m))];
}

// Tests the value, not the stored log: make_multiplier copies whatever the log table holds at
// index 0.
inline unsigned log_of(const Multiplier* m) { return m->value == 0 ? kModulus + 1 : m->log; }

void scalar_xor_into(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    x[i] ^= y[i];
  }
}

void scalar_mul(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
  const Tables& t = tables();
  const unsigned log_m = log_of(m);
  for (std::size_t off = 0; off < bytes; off += kBlockBytes) {
    for (std::size_t i = 0; i < 32; ++i) {
      store_symbol(x + off, i, scalar_product(t, load_symbol(y + off, i), log_m));
    }
  }
}

void scalar_mul_add(std::uint8_t* x, const std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
  const Tables& t = tables();
  const unsigned log_m = log_of(m);
  for (std::size_t off = 0; off < bytes; off += kBlockBytes) {
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint16_t p = scalar_product(t, load_symbol(y + off, i), log_m);
      store_symbol(x + off, i, static_cast<std::uint16_t>(load_symbol(x + off, i) ^ p));
    }
  }
}

// The xor must read the updated x. With m = 0 the symbols (5, 3) become (5, 6).
void scalar_fft2(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
  scalar_mul_add(x, y, m, bytes);
  scalar_xor_into(y, x, bytes);
}

// Undoes scalar_fft2 by running its steps backwards: x still holds what was xored into y, so y is
// restored first, and the same product then cancels out of x. (5, 6) with m = 0 returns to (5, 3).
void scalar_ifft2(std::uint8_t* x, std::uint8_t* y, const Multiplier* m, std::size_t bytes) {
  scalar_xor_into(y, x, bytes);
  scalar_mul_add(x, y, m, bytes);
}

// Copies in[i] to x[i] where they differ, for the in-place butterflies below.
void scalar_gather(std::uint8_t* const* x, const std::uint8_t* const* in, std::size_t bytes) {
  for (int i = 0; i < 4; ++i) {
    // memcpy must not be given overlapping ranges, so an in-place shard is skipped.
    if (x[i] != in[i]) {
      std::memcpy(x[i], in[i], bytes);
    }
  }
}

void scalar_fft4(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01,
                 const Multiplier* m23, const Multiplier* m02, std::size_t bytes) {
  scalar_gather(x, in, bytes);
  // Both m02 butterflies come first because each pair of the second layer takes one output from
  // each of them.
  scalar_fft2(x[0], x[2], m02, bytes);
  scalar_fft2(x[1], x[3], m02, bytes);
  scalar_fft2(x[0], x[1], m01, bytes);
  scalar_fft2(x[2], x[3], m23, bytes);
}

void scalar_ifft4(std::uint8_t* const* x, const std::uint8_t* const* in, const Multiplier* m01,
                  const Multiplier* m23, const Multiplier* m02, std::size_t bytes) {
  scalar_gather(x, in, bytes);
  // The layers of scalar_fft4 in reverse: neighbours first, then the pairs two apart.
  scalar_ifft2(x[0], x[1], m01, bytes);
  scalar_ifft2(x[2], x[3], m23, bytes);
  scalar_ifft2(x[0], x[2], m02, bytes);
  scalar_ifft2(x[1], x[3], m02, bytes);
}

bool cpu_has(KernelKind kind) {
  switch (kind) {
    case KernelKind::Scalar:
      return true;
    case KernelKind::Ssse3:
      return __builtin_cpu_supports("ssse3");
    case KernelKind::Avx2:
      return __builtin_cpu_supports("avx2");
    case KernelKind::Avx512:
      // The 512-bit byte shuffle belongs to BW, so the foundation flag alone is not enough.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case KernelKind::Gfni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("gfni");
  }
  return false;
}

const Kernel* pick_best() {
  // Tried from fastest to slowest. Scalar is left out because it is the fallback below, which
  // keeps the result non-null.
  for (KernelKind kind : {KernelKind::Gfni, KernelKind::Avx512, KernelKind::Avx2, KernelKind::Ssse3}) {
    if (const Kernel* k = kernel(kind)) {
      return k;
    }
  }
  return &kScalarKernel;
}

}  // namespace

// Entries follow the field order of Kernel. Pairs such as mul and mul_add share a signature, so
// swapping them would still compile.
const Kernel kScalarKernel = {
    KernelKind::Scalar, "scalar",     scalar_xor_into, scalar_mul,  scalar_mul_add,
    scalar_fft2,        scalar_ifft2, scalar_fft4,     scalar_ifft4,
};

const Kernel* kernel(KernelKind kind) {
  if (!cpu_has(kind)) {
    return nullptr;
  }
  switch (kind) {
    case KernelKind::Scalar:
      return &kScalarKernel;
    case KernelKind::Ssse3:
      return &kSsse3Kernel;
    case KernelKind::Avx2:
      return &kAvx2Kernel;
    case KernelKind::Avx512:
      return &kAvx512Kernel;
    case KernelKind::Gfni:
      return &kGfniKernel;
  }
  return nullptr;
}

const Kernel& best_kernel() {
  // Initialised once, even when several threads make the first call; later calls reuse the
  // pointer.
  static const Kernel* const best = pick_best();
  return *best;
}

const char* kernel_name(KernelKind kind) {
  switch (kind) {
    case KernelKind::Scalar:
      return "scalar";
    case KernelKind::Ssse3:
      return "ssse3";
    case KernelKind::Avx2:
      return "avx2";
    case KernelKind::Avx512:
      return "avx512";
    case KernelKind::Gfni:
      return "gfni";
  }
  return "?";
}

Multiplier make_multiplier(std::uint16_t value, KernelKind kind) {
  Multiplier m;
  std::memset(m.table, 0, sizeof m.table);
  m.value = value;
  m.log = tables().log[value];
  // Products of the factor with the 16 basis symbols 2^j: the columns of the
  // factor's 16x16 bit matrix.
  std::uint16_t column[kBits];
  // Multiplication distributes over xor, so these columns determine every product: value * 5 is
  // column[0] ^ column[2].
  for (unsigned j = 0; j < kBits; ++j) {
    column[j] = mul(value, static_cast<std::uint16_t>(1u << j));
  }
  m.narrow = true;
  // Columns 0 to 7 are the products with the low input byte's bits. If none has a high byte, that
  // input byte cannot affect the high output byte. The value 0 also counts as narrow.
  for (unsigned j = 0; j < 8; ++j) {
    m.narrow = m.narrow && (column[j] >> 8) == 0;
  }
  if (kind == KernelKind::Gfni) {
    // gf2p8affineqb: bit i of an output byte is the parity of matrix byte
    // (7 - i) AND the input byte. Four 8x8 blocks: out_lo = LL*lo ^ LH*hi,
    // out_hi = HL*lo ^ HH*hi. table[0..64): LL in qwords 0-3, HH in 4-7;
    // table[64..128): LH in qwords 0-3, HL in 4-7 (matching a block with its
    // 256-bit halves swapped).
    auto block = [&](unsigned out_shift, unsigned in_shift) {
      // Bit j of a row says whether input bit j feeds output bit i. An identity block would have
      // 0x01 in rows[7] and 0x80 in rows[0].
      std::uint8_t rows[8];
      for (unsigned i = 0; i < 8; ++i) {
        std::uint8_t row = 0;
        for (unsigned j = 0; j < 8; ++j) {
          row = static_cast<std::uint8_t>(row | (((column[j + in_shift] >> (i + out_shift)) & 1u) << j));
        }
        rows[7 - i] = row;
      }
      std::uint64_t q;
      std::memcpy(&q, rows, 8);
      return q;
    };
    const std::uint64_t ll = block(0, 0);
    const std::uint64_t lh = block(0, 8);
    const std::uint64_t hl = block(8, 0);
    const std::uint64_t hh = block(8, 8);
    const std::uint64_t layout[16] = {ll, ll, ll, ll, hh, hh, hh, hh, lh, lh, lh, lh, hl, hl, hl, hl};
    std::memcpy(m.table, layout, sizeof layout);
    return m;
  }
  for (unsigned n = 0; n < 4; ++n) {
    // Entry v of nibble n is the xor of the columns for the bits set in v. For n = 1, v = 5 that
    // is column[4] ^ column[6], the product with 0x50, stored at 21 (low byte) and 85 (high byte).
    for (unsigned v = 0; v < 16; ++v) {
      std::uint16_t p = 0;
      for (unsigned b = 0; b < 4; ++b) {
        if ((v >> b) & 1u) {
          p = static_cast<std::uint16_t>(p ^ column[4 * n + b]);
        }
      }
      m.table[16 * n + v] = static_cast<std::uint8_t>(p);
      m.table[64 + 16 * n + v] = static_cast<std::uint8_t>(p >> 8);
    }
  }
  return m;
}

}  // namespace velnar::codec::gf16
