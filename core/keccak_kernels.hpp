// Multi-buffer Merkle hashing kernels, one file each for AVX2 and AVX-512.
// Internal to the core library: only call one after checking that the
// processor has its instruction set. Pure functions; safe from any thread.
#pragma once

// Raw pointers only: the kernel files are built with wider instruction sets
// and must not instantiate inline library code that other files share.
#include <cstddef>
#include <cstdint>

namespace velnar::core::keccak_detail {

// out gets 32 bytes per input. Leaves: 32 bytes per input, hashed as
// 0x00 || leaf. Nodes: 64 bytes per input (left then right), hashed as
// 0x01 || left || right. `count` is a multiple of the kernel's lane count.
inline constexpr std::size_t kAvx2Lanes = 4;
inline constexpr std::size_t kAvx512Lanes = 8;

void hash_leaves_avx2(const std::uint8_t* leaves, std::uint8_t* out, std::size_t count);
void hash_nodes_avx2(const std::uint8_t* children, std::uint8_t* out, std::size_t count);
void hash_leaves_avx512(const std::uint8_t* leaves, std::uint8_t* out, std::size_t count);
void hash_nodes_avx512(const std::uint8_t* children, std::uint8_t* out, std::size_t count);

// The two scalar permutations keccak_f1600 picks from, for tests: lane
// complementing for any x86-64, and plain rounds needing BMI1 and BMI2.
void keccak_f1600_complemented(std::uint64_t* state);
void keccak_f1600_bmi(std::uint64_t* state);
bool cpu_has_bmi();

}  // namespace velnar::core::keccak_detail
