// Keccak-256 as Ethereum uses it (padding 0x01, rate 136), the `Keccak` trait
// that Merkle, sampling and receipt code is generic over, and 256-bit words.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace velnar::core {

using Hash = std::array<std::uint8_t, 32>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;
using ByteView = std::span<const std::uint8_t>;

// Incremental Keccak sponge. `pad` is 0x01 for Keccak-256 and 0x06 for SHA3-256.
class KeccakSponge {
 public:
  explicit KeccakSponge(std::uint8_t pad = 0x01) : pad_(pad) {}
  void update(ByteView data);
  // Pads, permutes and returns the 32-byte digest; the sponge is spent afterwards.
  Hash finalize();

 private:
  std::array<std::uint64_t, 25> state_{};
  std::size_t offset_ = 0;
  std::uint8_t pad_;
};

// The Keccak-f[1600] permutation, 24 rounds, in place.
void keccak_f1600(std::uint64_t state[25]);

// Keccak-256 of one byte string.
Hash keccak256(ByteView data);

// Multi-buffer Merkle hashing, the hot path of tree building. Both pick the
// widest kernel the processor has (AVX-512, AVX2, scalar) at run time.
// hash_leaves: out[i] = keccak256(0x00 || leaves[32*i .. 32*i+31]); leaves.size() == 32 * out.size().
void hash_leaves(ByteView leaves, std::span<Hash> out);
// hash_nodes: out[i] = keccak256(0x01 || children[2i] || children[2i+1]); children.size() == 2 * out.size().
// A size mismatch is a caller bug: both throw std::invalid_argument.
void hash_nodes(std::span<const Hash> children, std::span<Hash> out);

enum class KeccakKernel { Scalar, Avx2, Avx512 };
// The kernel hash_leaves / hash_nodes use; force_keccak_kernel lets tests and
// benchmarks pin one (when the processor lacks it, the widest narrower kernel
// it has is set instead; returns the one set). Safe to call from any thread.
KeccakKernel active_keccak_kernel();
KeccakKernel force_keccak_kernel(KeccakKernel kernel);
// The widest kernel this processor runs: the one in force until one is forced.
KeccakKernel best_keccak_kernel();

// The hashing trait: hash_parts(parts) is the digest of the parts' concatenation.
template <typename K>
concept Keccak = requires(std::initializer_list<ByteView> parts) {
  { K::hash_parts(parts) } -> std::same_as<Hash>;
};

// The one implementation of `Keccak`. Its batch members let Merkle code use
// the multi-buffer kernels; a trait without them falls back to hash_parts.
struct TinyKeccak {
  static Hash hash_parts(std::initializer_list<ByteView> parts) {
    KeccakSponge sponge;
    for (ByteView part : parts) {
      sponge.update(part);
    }
    return sponge.finalize();
  }
  static Hash hash_parts(std::span<const ByteView> parts) {
    KeccakSponge sponge;
    for (ByteView part : parts) {
      sponge.update(part);
    }
    return sponge.finalize();
  }
  static void hash_leaves(ByteView leaves, std::span<Hash> out) { core::hash_leaves(leaves, out); }
  static void hash_nodes(std::span<const Hash> children, std::span<Hash> out) {
    core::hash_nodes(children, out);
  }
};

// Twelve zero bytes followed by the address: an address as one 256-bit word.
Bytes32 address_word(const Address& address);
// 24 zero bytes followed by the value in big-endian order.
Bytes32 u256_be(std::uint64_t value);

}  // namespace velnar::core
