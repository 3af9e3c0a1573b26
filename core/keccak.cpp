/*
 * Computes Keccak-256 of byte strings of any length and, in batches, of tagged 32-byte Merkle
 * leaves and 64-byte child pairs. Two atomics hold choices made on first use: g_permute the
 * single-state permutation that suits the processor, g_active the batch kernel. The sponge
 * collects input with xor_bytes and runs permute on each full block. hash_leaves and hash_nodes
 * check sizes, then run_batch splits the work between the active kernel and the scalar functions,
 * which must produce identical digests.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/hash.hpp"
#include "core/keccak_kernels.hpp"
#include "core/keccak_rounds.hpp"

namespace velnar::core {
namespace {

using keccak_detail::kRoundConstants;

// Bytes absorbed per permutation: 17 of the 25 lanes. The remaining 64 bytes, twice the digest
// size, are never touched by input directly. The last byte of a block, 135, is the top byte of
// lane 16.
constexpr std::size_t kRate = 136;

static_assert(sizeof(Hash) == 32, "hash arrays are read as packed 32-byte records");

struct ScalarOps {
  using V = std::uint64_t;
  static VELNAR_KECCAK_INLINE V x2(V a, V b) { return a ^ b; }
  static VELNAR_KECCAK_INLINE V x5(V a, V b, V c, V d, V e) { return a ^ b ^ c ^ d ^ e; }
  template <int n>
  static VELNAR_KECCAK_INLINE V rol(V a) {
    // n must lie in 1..63; for 0 the right shift would be by 64, which is undefined.
    return (a << n) | (a >> (64 - n));
  }
  static VELNAR_KECCAK_INLINE V chi(V a, V b, V c) { return a ^ (~b & c); }
  static VELNAR_KECCAK_INLINE V rc(int round) { return kRoundConstants[round]; }
};

// One round with lane complementing: lanes 1, 2, 8, 12, 17 and 20 are kept
// inverted through the rounds, so chi needs 5 nots per round instead of 25.
// For processors without BMI's andn, where every and-not costs a separate not.
VELNAR_KECCAK_INLINE void complemented_round(const std::uint64_t* a, std::uint64_t* e, std::uint64_t rc) {
  using V = std::uint64_t;
  // cX is the parity of column x. Columns 0 to 3 hold an odd number of inverted lanes and column 4
  // none, so c0 to c3 come out inverted; hence d0 and d3 are inverted, while in d1, d2 and d4 the
  // inversions cancel or are absent. e must not overlap a, which is read until the last row.
  const V c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const V c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const V c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const V c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const V c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const V d0 = c4 ^ ScalarOps::rol<1>(c1);
  const V d1 = c0 ^ ScalarOps::rol<1>(c2);
  const V d2 = c1 ^ ScalarOps::rol<1>(c3);
  const V d3 = c2 ^ ScalarOps::rol<1>(c4);
  const V d4 = c3 ^ ScalarOps::rol<1>(c0);

  V b0 = a[0] ^ d0;
  V b1 = ScalarOps::rol<44>(a[6] ^ d1);
  V b2 = ScalarOps::rol<43>(a[12] ^ d2);
  V b3 = ScalarOps::rol<21>(a[18] ^ d3);
  V b4 = ScalarOps::rol<14>(a[24] ^ d4);
  // b0, b2 and b3 are inverted here. With B for the true values, b1 | b2 is ~(~B1 & B2), and its
  // inversion cancels that of b0, so e[0] comes out plain. In e[1] nothing cancels and the result
  // is inverted, as lane 1 must be. Changing any single operator breaks this bookkeeping for the
  // next round.
  e[0] = b0 ^ (b1 | b2) ^ rc;
  e[1] = b1 ^ (~b2 | b3);
  e[2] = b2 ^ (b3 & b4);
  e[3] = b3 ^ (b4 | b0);
  e[4] = b4 ^ (b0 & b1);

  b0 = ScalarOps::rol<28>(a[3] ^ d3);
  b1 = ScalarOps::rol<20>(a[9] ^ d4);
  b2 = ScalarOps::rol<3>(a[10] ^ d0);
  b3 = ScalarOps::rol<45>(a[16] ^ d1);
  b4 = ScalarOps::rol<61>(a[22] ^ d2);
  e[5] = b0 ^ (b1 | b2);
  e[6] = b1 ^ (b2 & b3);
  e[7] = b2 ^ (b3 | ~b4);
  e[8] = b3 ^ (b4 | b0);
  e[9] = b4 ^ (b0 & b1);

  b0 = ScalarOps::rol<1>(a[1] ^ d1);
  b1 = ScalarOps::rol<6>(a[7] ^ d2);
  b2 = ScalarOps::rol<25>(a[13] ^ d3);
  b3 = ScalarOps::rol<8>(a[19] ^ d4);
  b4 = ScalarOps::rol<18>(a[20] ^ d0);
  e[10] = b0 ^ (b1 | b2);
  e[11] = b1 ^ (b2 & b3);
  // ~b3 serves both this lane and the next, so this row still costs a single not.
  e[12] = b2 ^ (~b3 & b4);
  e[13] = ~b3 ^ (b4 | b0);
  e[14] = b4 ^ (b0 & b1);

  b0 = ScalarOps::rol<27>(a[4] ^ d4);
  b1 = ScalarOps::rol<36>(a[5] ^ d0);
  b2 = ScalarOps::rol<10>(a[11] ^ d1);
  b3 = ScalarOps::rol<15>(a[17] ^ d2);
  b4 = ScalarOps::rol<56>(a[23] ^ d3);
  e[15] = b0 ^ (b1 & b2);
  e[16] = b1 ^ (b2 | b3);
  e[17] = b2 ^ (~b3 | b4);
  e[18] = ~b3 ^ (b4 & b0);
  e[19] = b4 ^ (b0 | b1);

  b0 = ScalarOps::rol<62>(a[2] ^ d2);
  b1 = ScalarOps::rol<55>(a[8] ^ d3);
  b2 = ScalarOps::rol<39>(a[14] ^ d4);
  b3 = ScalarOps::rol<41>(a[15] ^ d0);
  b4 = ScalarOps::rol<2>(a[21] ^ d1);
  e[20] = b0 ^ (~b1 & b2);
  e[21] = ~b1 ^ (b2 | b3);
  e[22] = b2 ^ (b3 & b4);
  e[23] = b3 ^ (b4 | b0);
  e[24] = b4 ^ (b0 & b1);
}

// Its own inverse: permute_complemented calls it on entry and again on exit, so outside the rounds
// the state is always in plain form and either permutation can continue it.
VELNAR_KECCAK_INLINE void complement_lanes(std::uint64_t* s) {
  for (int i : {1, 2, 8, 12, 17, 20}) {
    s[i] = ~s[i];
  }
}

void permute_complemented(std::uint64_t* s) {
  complement_lanes(s);
  std::uint64_t e[25];
  // Two rounds per pass, s to e and back, so after 24 rounds the result is in s without a copy.
  for (int round = 0; round < 24; round += 2) {
    complemented_round(s, e, kRoundConstants[round]);
    complemented_round(e, s, kRoundConstants[round + 1]);
  }
  complement_lanes(s);
}

// With BMI1 chi's and-not is one andn and BMI2's rorx rotates without a copy,
// so the plain rounds beat complementing.
__attribute__((target("bmi,bmi2"))) void permute_bmi(std::uint64_t* s) {
  // Executes BMI instructions without checking for them; resolve_permute chooses it only after
  // cpu_has_bmi.
  keccak_detail::keccak_permute<ScalarOps>(s);
}

using PermuteFn = void (*)(std::uint64_t* s);

void resolve_permute(std::uint64_t* s);

// Constant-initialised to the resolver, so it is valid before any static
// constructor runs; the resolver swaps in the real permutation once. Racing
// resolvers store the same value.
std::atomic<PermuteFn> g_permute{resolve_permute};

void resolve_permute(std::uint64_t* s) {
  const PermuteFn fn = keccak_detail::cpu_has_bmi() ? permute_bmi : permute_complemented;
  // Relaxed order is enough because the pointer leads to code, not to data another thread has to
  // see written. The call below then does the work of this first request.
  g_permute.store(fn, std::memory_order_relaxed);
  fn(s);
}

inline void permute(std::uint64_t* s) { g_permute.load(std::memory_order_relaxed)(s); }

// Every target we build for is little-endian, so lane i of the state holds
// block bytes 8i .. 8i+7 in memory order.
inline std::uint64_t load_le(const std::uint8_t* p) {
  // memcpy because p may have any alignment.
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void store_le(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// XORs `len` bytes into the state from byte `offset` on; offset + len <= kRate.
void xor_bytes(std::uint64_t* state, std::size_t offset, const std::uint8_t* p, std::size_t len) {
  // Bytes up to a lane boundary, then whole lanes, then the remainder. With offset 5 and len 20:
  // three bytes finish lane 0, sixteen fill lanes 1 and 2, and one goes into lane 3.
  while (len > 0 && offset % 8 != 0) {
    state[offset / 8] ^= std::uint64_t{*p} << (8 * (offset % 8));
    ++offset;
    ++p;
    --len;
  }
  while (len >= 8) {
    state[offset / 8] ^= load_le(p);
    offset += 8;
    p += 8;
    len -= 8;
  }
  while (len > 0) {
    state[offset / 8] ^= std::uint64_t{*p} << (8 * (offset % 8));
    ++offset;
    ++p;
    --len;
  }
}

// Single-block hashes of the Merkle inputs: the input goes straight into the
// lanes, shifted one byte by its tag, with both pad bytes in place.
void leaf_hash(const std::uint8_t* leaf, std::uint8_t* out) {
  std::uint64_t s[25] = {};
  const std::uint64_t w0 = load_le(leaf);
  const std::uint64_t w1 = load_le(leaf + 8);
  const std::uint64_t w2 = load_le(leaf + 16);
  const std::uint64_t w3 = load_le(leaf + 24);
  // The shift leaves byte 0 zero, which is the leaf tag; node_hash puts 0x01 there. Each following
  // lane takes the top byte of the word before it, so lane 1 holds leaf bytes 7 to 14.
  s[0] = w0 << 8;
  s[1] = (w1 << 8) | (w0 >> 56);
  s[2] = (w2 << 8) | (w1 >> 56);
  s[3] = (w3 << 8) | (w2 >> 56);
  s[4] = (w3 >> 56) | 0x0100;  // pad byte 0x01 at offset 33
  s[16] = 0x8000000000000000ULL;
  permute(s);
  for (int i = 0; i < 4; ++i) {
    store_le(out + 8 * i, s[i]);
  }
}

void node_hash(const std::uint8_t* children, std::uint8_t* out) {
  std::uint64_t s[25] = {};
  std::uint64_t previous = 0x01ULL << 56;  // the tag byte 0x01 lands in byte 0 of lane 0
  // Seeding previous with the tag lets the first pass place it by the same carry that moves data
  // bytes from one lane to the next.
  for (int j = 0; j < 8; ++j) {
    const std::uint64_t w = load_le(children + 8 * j);
    s[j] = (w << 8) | (previous >> 56);
    previous = w;
  }
  s[8] = (previous >> 56) | 0x0100;  // pad byte 0x01 at offset 65
  s[16] = 0x8000000000000000ULL;
  permute(s);
  for (int i = 0; i < 4; ++i) {
    store_le(out + 8 * i, s[i]);
  }
}

void hash_leaves_scalar(const std::uint8_t* leaves, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    leaf_hash(leaves + 32 * i, out + 32 * i);
  }
}

void hash_nodes_scalar(const std::uint8_t* children, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    node_hash(children + 64 * i, out + 32 * i);
  }
}

using BatchFn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

// leaves and nodes handle whole groups: count must be a multiple of lanes, or the vector kernels
// read and write past the end. run_batch sees to that.
struct KernelImpl {
  KeccakKernel kind;
  std::size_t lanes;
  BatchFn leaves;
  BatchFn nodes;
};

constexpr KernelImpl kScalarImpl{KeccakKernel::Scalar, 1, hash_leaves_scalar, hash_nodes_scalar};
constexpr KernelImpl kAvx2Impl{KeccakKernel::Avx2, keccak_detail::kAvx2Lanes, keccak_detail::hash_leaves_avx2,
                               keccak_detail::hash_nodes_avx2};
constexpr KernelImpl kAvx512Impl{KeccakKernel::Avx512, keccak_detail::kAvx512Lanes,
                                 keccak_detail::hash_leaves_avx512, keccak_detail::hash_nodes_avx512};

const KernelImpl* impl_of(KeccakKernel kernel) {
  switch (kernel) {
    case KeccakKernel::Avx512:
      return &kAvx512Impl;
    case KeccakKernel::Avx2:
      return &kAvx2Impl;
    case KeccakKernel::Scalar:
      break;
  }
  return &kScalarImpl;
}

bool cpu_has(KeccakKernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case KeccakKernel::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case KeccakKernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case KeccakKernel::Scalar:
      break;
  }
  return true;
}

// Null until first use; then the kernel in force. Resolving twice at once is
// harmless: both threads pick the same kernel and the first store wins.
std::atomic<const KernelImpl*> g_active{nullptr};

const KernelImpl& active_impl() {
  const KernelImpl* impl = g_active.load(std::memory_order_acquire);
  if (impl != nullptr) {
    return *impl;
  }
  const KernelImpl* best = impl_of(best_keccak_kernel());
  // On failure the exchange loads the stored pointer into impl, so the return below is never null.
  // That happens when another thread resolved first or force_keccak_kernel stored its choice in
  // between, and that choice is kept.
  if (g_active.compare_exchange_strong(impl, best, std::memory_order_acq_rel)) {
    return *best;
  }
  return *impl;
}

// Full groups go to the kernel; a tail of two or more inputs is cheaper as one
// zero-padded group than as separate scalar hashes.
void run_batch(const KernelImpl& impl, BatchFn fn, BatchFn scalar, const std::uint8_t* in,
               std::size_t in_size, std::uint8_t* out, std::size_t count) {
  // With 8 lanes and 21 inputs, 16 go straight to the kernel and the other 5 travel in one padded
  // group. The scalar kernel has 1 lane, so rest is 0 and everything goes through fn.
  const std::size_t rest = count % impl.lanes;
  const std::size_t full = count - rest;
  if (full > 0) {
    fn(in, out, full);
  }
  if (rest == 1) {
    scalar(in + full * in_size, out + full * 32, 1);
  } else if (rest > 1) {
    // Sized for the widest kernel and the larger input, so both kernels and both input sizes fit.
    // The kernel writes a digest for each lane, padding included; going through out_buf keeps the
    // surplus ones from running past the end of out.
    alignas(64) std::uint8_t in_buf[keccak_detail::kAvx512Lanes * 64] = {};
    alignas(64) std::uint8_t out_buf[keccak_detail::kAvx512Lanes * 32];
    std::memcpy(in_buf, in + full * in_size, rest * in_size);
    fn(in_buf, out_buf, impl.lanes);
    std::memcpy(out + full * 32, out_buf, rest * 32);
  }
}

}  // namespace

namespace keccak_detail {

void keccak_f1600_complemented(std::uint64_t* state) { permute_complemented(state); }
// The caller must have checked cpu_has_bmi first.
void keccak_f1600_bmi(std::uint64_t* state) { permute_bmi(state); }

bool cpu_has_bmi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

}  // namespace keccak_detail

void keccak_f1600(std::uint64_t state[25]) { permute(state); }

void KeccakSponge::update(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  // offset_ counts the bytes already in the current block and stays below kRate between calls,
  // since a full block is permuted at once. From offset 100, 300 more bytes split into 36 to
  // finish the block, one block of 136, and 128 left pending.
  if (offset_ > 0) {
    const std::size_t take = std::min(len, kRate - offset_);
    xor_bytes(state_.data(), offset_, p, take);
    offset_ += take;
    p += take;
    len -= take;
    if (offset_ < kRate) {
      return;
    }
    keccak_f1600(state_.data());
    offset_ = 0;
  }
  while (len >= kRate) {
    for (std::size_t i = 0; i < kRate / 8; ++i) {
      state_[i] ^= load_le(p + 8 * i);
    }
    keccak_f1600(state_.data());
    p += kRate;
    len -= kRate;
  }
  if (len > 0) {
    xor_bytes(state_.data(), 0, p, len);
    offset_ = len;
  }
}

Hash KeccakSponge::finalize() {
  // XOR lets both pad marks share a byte: at offset_ 135 pad_ and 0x80 land together in the top
  // byte of lane 16. offset_ is below kRate, so there is always room for the padding.
  state_[offset_ / 8] ^= std::uint64_t{pad_} << (8 * (offset_ % 8));
  state_[(kRate - 1) / 8] ^= 0x80ULL << (8 * ((kRate - 1) % 8));
  keccak_f1600(state_.data());
  Hash out;
  for (int i = 0; i < 4; ++i) {
    store_le(out.data() + 8 * i, state_[i]);
  }
  return out;
}

Hash keccak256(ByteView data) {
  KeccakSponge sponge;
  sponge.update(data);
  return sponge.finalize();
}

void hash_leaves(ByteView leaves, std::span<Hash> out) {
  // run_batch works out how much to read from out.size() alone, so a mismatch has to stop here.
  // Two empty spans pass and do nothing.
  if (leaves.size() != 32 * out.size()) {
    throw std::invalid_argument("hash_leaves: leaves.size() must be 32 * out.size()");
  }
  const KernelImpl& impl = active_impl();
  run_batch(impl, impl.leaves, hash_leaves_scalar, leaves.data(), 32,
            reinterpret_cast<std::uint8_t*>(out.data()), out.size());
}

void hash_nodes(std::span<const Hash> children, std::span<Hash> out) {
  // Children 2i and 2i + 1 make out[i], so an odd number of children is always refused.
  if (children.size() != 2 * out.size()) {
    throw std::invalid_argument("hash_nodes: children.size() must be 2 * out.size()");
  }
  const KernelImpl& impl = active_impl();
  run_batch(impl, impl.nodes, hash_nodes_scalar, reinterpret_cast<const std::uint8_t*>(children.data()),
            64, reinterpret_cast<std::uint8_t*>(out.data()), out.size());
}

KeccakKernel best_keccak_kernel() {
  static const KeccakKernel best = cpu_has(KeccakKernel::Avx512) ? KeccakKernel::Avx512
                                   : cpu_has(KeccakKernel::Avx2) ? KeccakKernel::Avx2
                                                                 : KeccakKernel::Scalar;
  return best;
}

KeccakKernel active_keccak_kernel() { return active_impl().kind; }

// Steps down from Avx512 to Avx2 to Scalar until the processor supports the choice, so the two
// checks must stay in this order; the return value is what was really set. It applies to later
// batches on every thread and leaves g_permute alone.
KeccakKernel force_keccak_kernel(KeccakKernel kernel) {
  if (kernel == KeccakKernel::Avx512 && !cpu_has(kernel)) {
    kernel = KeccakKernel::Avx2;
  }
  if (kernel == KeccakKernel::Avx2 && !cpu_has(kernel)) {
    kernel = KeccakKernel::Scalar;
  }
  g_active.store(impl_of(kernel), std::memory_order_release);
  return kernel;
}

Bytes32 address_word(const Address& address) {
  Bytes32 word{};
  // The 20 address bytes are right-aligned behind 12 zero bytes.
  std::memcpy(word.data() + 12, address.data(), 20);
  return word;
}

Bytes32 u256_be(std::uint64_t value) {
  Bytes32 word{};
  // The lowest byte goes last: 0x0102 gives word[31] = 0x02 and word[30] = 0x01, and bytes 0 to 23
  // stay zero.
  for (int i = 0; i < 8; ++i) {
    word[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return word;
}

}  // namespace velnar::core
