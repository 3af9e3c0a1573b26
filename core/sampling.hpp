// Proof sampling and dataset commitment: the leaves a host proves when it
// first takes a slot, the hash of the shards proved in one check, and the
// storage proof's public values. Byte-exact with the market contract and the
// prover; every integer hashed is big-endian. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hash.hpp"

namespace velnar::core {

// One shard of a dataset: its Merkle root and leaf count.
struct ShardCommit {
  Hash root{};
  std::uint64_t leaf_count = 0;
  friend bool operator==(const ShardCommit&, const ShardCommit&) = default;
};

inline constexpr std::uint32_t kFirstProofDraws = 8;
inline constexpr std::size_t kSampleInputSize = 48;
inline constexpr std::size_t kDatasetEntrySize = 40;
inline constexpr std::size_t kPublicValuesSize = 96;
inline constexpr std::uint8_t kPublicValuesTag = 16;

using PublicValues = std::array<std::uint8_t, kPublicValuesSize>;

// The 48 bytes hashed for draw `counter`: seed, order id (u64), slot (u32), counter (u32).
std::array<std::uint8_t, kSampleInputSize> sample_input(const Bytes32& seed, std::uint64_t order_id,
                                                        std::uint32_t slot_index, std::uint32_t counter);

namespace internal {
// The 256-bit big-endian number `h` modulo m (m >= 1).
std::uint64_t hash_mod(const Hash& h, std::uint64_t m);
// The draws sorted, duplicates dropped.
std::vector<std::uint64_t> sorted_unique(std::span<const std::uint64_t> draws);
}  // namespace internal

// The leaves a host proves first for a slot: eight draws keccak(sample input)
// mod leaf_count (0 counts as 1), sorted and without duplicates, so 1 to 8 of them.
template <Keccak K = TinyKeccak>
std::vector<std::uint64_t> first_proof_indices(const Bytes32& seed, std::uint64_t order_id,
                                               std::uint32_t slot_index, std::uint64_t leaf_count) {
  const std::uint64_t m = leaf_count == 0 ? 1 : leaf_count;
  std::array<std::uint64_t, kFirstProofDraws> draws{};
  for (std::uint32_t counter = 0; counter < kFirstProofDraws; ++counter) {
    const auto input = sample_input(seed, order_id, slot_index, counter);
    draws[counter] = internal::hash_mod(K::hash_parts({ByteView(input)}), m);
  }
  return internal::sorted_unique(draws);
}

// The 40-byte dataset entry of a shard: root, then leaf count (u64).
std::array<std::uint8_t, kDatasetEntrySize> dataset_entry(const ShardCommit& shard);

// keccak of the shards' entries concatenated in the given order; keccak of no
// bytes for an empty list.
template <Keccak K = TinyKeccak>
Hash dataset_commitment(std::span<const ShardCommit> shards) {
  std::vector<std::uint8_t> input;
  input.reserve(shards.size() * kDatasetEntrySize);
  for (const ShardCommit& shard : shards) {
    const auto entry = dataset_entry(shard);
    input.insert(input.end(), entry.begin(), entry.end());
  }
  return K::hash_parts({ByteView(input)});
}

// The proof's public input record: seed, dataset commitment, and the word 16.
PublicValues public_values(const Bytes32& seed, const Hash& dataset_commitment);

}  // namespace velnar::core
