// GF(2^16) for the erasure coder: elements in Cantor-basis coordinates (so
// addition is XOR and the FFT evaluation points are the integers 0..65535),
// log/exp tables, the FFT skew factors and the Walsh transform of the logs.
// The tables are built once on first use; everything here is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velnar::codec::gf16 {

inline constexpr unsigned kBits = 16;
inline constexpr std::size_t kOrder = 65536;
inline constexpr unsigned kModulus = 65535;
inline constexpr unsigned kPolynomial = 0x1002D;

struct Tables {
  // log[0] is kModulus; exp[kModulus] == exp[0] == 1, so a log of kModulus
  // is a second spelling of log 0.
  std::array<std::uint16_t, kOrder> log;
  std::array<std::uint16_t, kOrder> exp;
  // skew[r + 2^i - 1] = normalised subspace polynomial W_i at point r, for r a
  // multiple of 2^(i+1): the factor of the butterfly of half-width 2^i whose
  // block starts at evaluation point r. Field elements, not logs.
  std::array<std::uint16_t, kModulus> skew;
};

const Tables& tables();

// Sums of logs modulo 65535 with a partial reduction (65535 may come out and
// stands for 0).
inline std::uint16_t add_mod(std::uint16_t a, std::uint16_t b) {
  const unsigned sum = unsigned{a} + b;
  return static_cast<std::uint16_t>(sum + (sum >> kBits));
}
inline std::uint16_t sub_mod(std::uint16_t a, std::uint16_t b) {
  const unsigned dif = unsigned{a} - b;
  return static_cast<std::uint16_t>(dif + (dif >> kBits));
}

// Field product a * b.
std::uint16_t mul(std::uint16_t a, std::uint16_t b);
// a * exp(log_b).
std::uint16_t mul_log(std::uint16_t a, std::uint16_t log_b);

// In-place Walsh-Hadamard transform modulo 65535 of the first `size` values
// (a power of two), without the 1/size factor.
void fwht(std::uint16_t* data, std::size_t size);

}  // namespace velnar::codec::gf16
