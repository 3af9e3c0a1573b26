#include "codec/gf16.hpp"

#include <memory>

namespace velnar::codec::gf16 {
namespace {

// Cantor basis of GF(2^16) over the polynomial 0x1002D: b[0] = 1 and
// b[i]^2 + b[i] = b[i-1]. Its first 2^j elements span subfields, which makes
// the subspace polynomials of the FFT cheap.
constexpr std::uint16_t kCantorBasis[kBits] = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

void build_logs(Tables& t) {
  // Logarithms in the polynomial basis, generator x (an LFSR over the polynomial).
  std::unique_ptr<std::uint16_t[]> poly_log(new std::uint16_t[kOrder]());
  unsigned state = 1;
  for (unsigned i = 0; i < kModulus; ++i) {
    poly_log[state] = static_cast<std::uint16_t>(i);
    state <<= 1;
    if (state >= kOrder) {
      state ^= kPolynomial;
    }
  }
  // Cantor coordinates to polynomial form, then to logarithms.
  std::unique_ptr<std::uint16_t[]> poly(new std::uint16_t[kOrder]());
  for (unsigned i = 0; i < kBits; ++i) {
    const unsigned width = 1u << i;
    for (unsigned j = 0; j < width; ++j) {
      poly[j + width] = static_cast<std::uint16_t>(poly[j] ^ kCantorBasis[i]);
    }
  }
  t.log[0] = kModulus;
  for (unsigned x = 1; x < kOrder; ++x) {
    t.log[x] = poly_log[poly[x]];
  }
  for (unsigned x = 1; x < kOrder; ++x) {
    t.exp[t.log[x]] = static_cast<std::uint16_t>(x);
  }
  t.exp[kModulus] = t.exp[0];
}

std::uint16_t mul_with(const Tables& t, std::uint16_t a, std::uint16_t b) {
  if (a == 0 || b == 0) {
    return 0;
  }
  return t.exp[add_mod(t.log[a], t.log[b])];
}

std::uint16_t inverse_with(const Tables& t, std::uint16_t a) {
  return t.exp[sub_mod(kModulus, t.log[a])];
}

void build_skews(Tables& t) {
  // image[j] = normalised W_i at basis point 2^j, for the current layer i.
  // W_0(x) = x; W_{i+1}(x) = W_i(x) (W_i(x) + 1) / (c (c + 1)) with c = W_i(2^(i+1)),
  // so that W_{i+1}(2^(i+1)) = 1. W_i is additive, so its value at any point
  // is the XOR of its basis images over the point's bits.
  std::uint16_t image[kBits];
  for (unsigned j = 0; j < kBits; ++j) {
    image[j] = static_cast<std::uint16_t>(1u << j);
  }
  t.skew.fill(0);
  for (unsigned i = 0; i + 1 < kBits; ++i) {
    const unsigned half = 1u << i;
    // Block starts r are multiples of 2^(i+1); grow the set one bit at a time.
    for (unsigned b = i + 1; b < kBits; ++b) {
      const unsigned bit = 1u << b;
      for (unsigned r = 0; r < bit; r += 2 * half) {
        t.skew[r + bit + half - 1] = static_cast<std::uint16_t>(t.skew[r + half - 1] ^ image[b]);
      }
    }
    const std::uint16_t c = image[i + 1];
    const std::uint16_t norm = inverse_with(t, mul_with(t, c, static_cast<std::uint16_t>(c ^ 1)));
    for (unsigned j = i + 1; j < kBits; ++j) {
      image[j] = mul_with(t, mul_with(t, image[j], static_cast<std::uint16_t>(image[j] ^ 1)), norm);
    }
  }
}

std::unique_ptr<Tables> build_tables() {
  auto t = std::make_unique<Tables>();
  build_logs(*t);
  build_skews(*t);
  return t;
}

}  // namespace

const Tables& tables() {
  static const std::unique_ptr<Tables> instance = build_tables();
  return *instance;
}

std::uint16_t mul(std::uint16_t a, std::uint16_t b) { return mul_with(tables(), a, b); }

std::uint16_t mul_log(std::uint16_t a, std::uint16_t log_b) {
  if (a == 0) {
    return 0;
  }
  const Tables& t = tables();
  return t.exp[add_mod(t.log[a], log_b)];
}

void fwht(std::uint16_t* data, std::size_t size) {
  for (std::size_t half = 1; half < size; half *= 2) {
    for (std::size_t r = 0; r < size; r += 2 * half) {
      for (std::size_t i = r; i < r + half; ++i) {
        const std::uint16_t a = data[i];
        const std::uint16_t b = data[i + half];
        data[i] = add_mod(a, b);
        data[i + half] = sub_mod(a, b);
      }
    }
  }
}

}  // namespace velnar::codec::gf16
