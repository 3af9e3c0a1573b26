/*
 * Lays out the fixed-size byte records behind sampling and commitments, and reduces hashes to leaf
 * indices. For each draw the header's templates hash a sample_input record and pass the result to
 * hash_mod, then hand all draws to sorted_unique; dataset_entry supplies the pieces of the dataset
 * hash. Field offsets and big-endian order are part of the results, so moving a field changes the
 * indices or hashes built on it.
 */
#include "core/sampling.hpp"

#include <algorithm>
#include <cstring>

#include "core/u128.hpp"

namespace velnar::core {
namespace {

void put_be64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  }
}

void put_be32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

}  // namespace

std::array<std::uint8_t, kSampleInputSize> sample_input(const Bytes32& seed, std::uint64_t order_id,
                                                        std::uint32_t slot_index, std::uint32_t counter) {
  std::array<std::uint8_t, kSampleInputSize> input{};
  std::memcpy(input.data(), seed.data(), 32);
  // The offsets leave no gap: 32 + 8 = 40, 40 + 4 = 44, and 44 + 4 = 48 fills the array exactly.
  put_be64(input.data() + 32, order_id);
  put_be32(input.data() + 40, slot_index);
  put_be32(input.data() + 44, counter);
  return input;
}

namespace internal {

std::uint64_t hash_mod(const Hash& h, std::uint64_t m) {
  // r < m <= 2^64 - 1, so r * 256 + byte fits in 128 bits.
  U128 r = 0;
  for (std::uint8_t byte : h) {
    // Reducing after each byte keeps r below m and gives the same remainder as the whole number.
    // Bytes 1, 2 with m = 10: r = 1, then (256 + 2) % 10 = 8, as 258 % 10.
    r = (r * 256 + byte) % m;
  }
  return static_cast<std::uint64_t>(r);
}

std::vector<std::uint64_t> sorted_unique(std::span<const std::uint64_t> draws) {
  std::vector<std::uint64_t> values(draws.begin(), draws.end());
  std::sort(values.begin(), values.end());
  // std::unique drops only neighbouring repeats, so the sort must come first.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace internal

std::array<std::uint8_t, kDatasetEntrySize> dataset_entry(const ShardCommit& shard) {
  std::array<std::uint8_t, kDatasetEntrySize> entry{};
  std::memcpy(entry.data(), shard.root.data(), 32);
  put_be64(entry.data() + 32, shard.leaf_count);
  return entry;
}

PublicValues public_values(const Bytes32& seed, const Hash& dataset_commitment) {
  PublicValues values{};
  std::memcpy(values.data(), seed.data(), 32);
  std::memcpy(values.data() + 32, dataset_commitment.data(), 32);
  // Bytes 64 to 95 are one big-endian word; its other 31 bytes stay zero from the initialisation
  // above.
  values[kPublicValuesSize - 1] = kPublicValuesTag;
  return values;
}

}  // namespace velnar::core
