// Keccak-f[1600] rounds written once over a lane type: a plain 64-bit word for
// the scalar sponge, a SIMD register holding one lane of 4 or 8 states for the
// multi-buffer kernels. Internal to the core library; pure code, no state.
#pragma once

// Only <cstdint>: this header is included by the files built for AVX2 and
// AVX-512, which must not emit shared inline library code of their own.
#include <cstdint>

#define VELNAR_KECCAK_INLINE inline __attribute__((always_inline))

namespace velnar::core::keccak_detail {

inline constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Ops supplies the lane type V and: x2(a, b) = a ^ b; x5(a, b, c, d, e);
// rol<n>(a); chi(a, b, c) = a ^ (~b & c); rc(round) = the round constant as V.
// One round: theta, rho and pi folded into the reads of each output plane,
// then chi and iota. Lane (x, y) of a state sits at index x + 5y.
template <typename Ops, typename V = typename Ops::V>
VELNAR_KECCAK_INLINE void keccak_round(const V* a, V* e, V rc) {
  const V c0 = Ops::x5(a[0], a[5], a[10], a[15], a[20]);
  const V c1 = Ops::x5(a[1], a[6], a[11], a[16], a[21]);
  const V c2 = Ops::x5(a[2], a[7], a[12], a[17], a[22]);
  const V c3 = Ops::x5(a[3], a[8], a[13], a[18], a[23]);
  const V c4 = Ops::x5(a[4], a[9], a[14], a[19], a[24]);
  const V d0 = Ops::x2(c4, Ops::template rol<1>(c1));
  const V d1 = Ops::x2(c0, Ops::template rol<1>(c2));
  const V d2 = Ops::x2(c1, Ops::template rol<1>(c3));
  const V d3 = Ops::x2(c2, Ops::template rol<1>(c4));
  const V d4 = Ops::x2(c3, Ops::template rol<1>(c0));

  V b0 = Ops::x2(a[0], d0);
  V b1 = Ops::template rol<44>(Ops::x2(a[6], d1));
  V b2 = Ops::template rol<43>(Ops::x2(a[12], d2));
  V b3 = Ops::template rol<21>(Ops::x2(a[18], d3));
  V b4 = Ops::template rol<14>(Ops::x2(a[24], d4));
  e[0] = Ops::x2(Ops::chi(b0, b1, b2), rc);
  e[1] = Ops::chi(b1, b2, b3);
  e[2] = Ops::chi(b2, b3, b4);
  e[3] = Ops::chi(b3, b4, b0);
  e[4] = Ops::chi(b4, b0, b1);

  b0 = Ops::template rol<28>(Ops::x2(a[3], d3));
  b1 = Ops::template rol<20>(Ops::x2(a[9], d4));
  b2 = Ops::template rol<3>(Ops::x2(a[10], d0));
  b3 = Ops::template rol<45>(Ops::x2(a[16], d1));
  b4 = Ops::template rol<61>(Ops::x2(a[22], d2));
  e[5] = Ops::chi(b0, b1, b2);
  e[6] = Ops::chi(b1, b2, b3);
  e[7] = Ops::chi(b2, b3, b4);
  e[8] = Ops::chi(b3, b4, b0);
  e[9] = Ops::chi(b4, b0, b1);

  b0 = Ops::template rol<1>(Ops::x2(a[1], d1));
  b1 = Ops::template rol<6>(Ops::x2(a[7], d2));
  b2 = Ops::template rol<25>(Ops::x2(a[13], d3));
  b3 = Ops::template rol<8>(Ops::x2(a[19], d4));
  b4 = Ops::template rol<18>(Ops::x2(a[20], d0));
  e[10] = Ops::chi(b0, b1, b2);
  e[11] = Ops::chi(b1, b2, b3);
  e[12] = Ops::chi(b2, b3, b4);
  e[13] = Ops::chi(b3, b4, b0);
  e[14] = Ops::chi(b4, b0, b1);

  b0 = Ops::template rol<27>(Ops::x2(a[4], d4));
  b1 = Ops::template rol<36>(Ops::x2(a[5], d0));
  b2 = Ops::template rol<10>(Ops::x2(a[11], d1));
  b3 = Ops::template rol<15>(Ops::x2(a[17], d2));
  b4 = Ops::template rol<56>(Ops::x2(a[23], d3));
  e[15] = Ops::chi(b0, b1, b2);
  e[16] = Ops::chi(b1, b2, b3);
  e[17] = Ops::chi(b2, b3, b4);
  e[18] = Ops::chi(b3, b4, b0);
  e[19] = Ops::chi(b4, b0, b1);

  b0 = Ops::template rol<62>(Ops::x2(a[2], d2));
  b1 = Ops::template rol<55>(Ops::x2(a[8], d3));
  b2 = Ops::template rol<39>(Ops::x2(a[14], d4));
  b3 = Ops::template rol<41>(Ops::x2(a[15], d0));
  b4 = Ops::template rol<2>(Ops::x2(a[21], d1));
  e[20] = Ops::chi(b0, b1, b2);
  e[21] = Ops::chi(b1, b2, b3);
  e[22] = Ops::chi(b2, b3, b4);
  e[23] = Ops::chi(b3, b4, b0);
  e[24] = Ops::chi(b4, b0, b1);
}

// All 24 rounds, in place; two rounds per step so the state ping-pongs between
// `s` and a local copy without moves.
template <typename Ops, typename V = typename Ops::V>
VELNAR_KECCAK_INLINE void keccak_permute(V* s) {
  V e[25];
  for (int round = 0; round < 24; round += 2) {
    keccak_round<Ops>(s, e, Ops::rc(round));
    keccak_round<Ops>(e, s, Ops::rc(round + 1));
  }
}

}  // namespace velnar::core::keccak_detail
