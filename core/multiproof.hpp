// Multiproofs: a set of leaves of a shard with one shared list of sibling
// hashes that proves them against the shard's Merkle root. Produced by
// Tree::multiproof (core/merkle.hpp), checked by verify_multiproof.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/io_error.hpp"

namespace velnar::core {

struct Multiproof {
  // The raw 32-byte leaves at the requested indices, in index order (not hashed).
  std::vector<Bytes32> leaves;
  // Missing siblings level by level from the leaves up; within a level in
  // increasing order of the nodes that need them.
  std::vector<Hash> proof;

  friend bool operator==(const Multiproof&, const Multiproof&) = default;
};

// Why Tree::multiproof failed: an index set that indices_valid refuses, or the
// leaf source's I/O error.
struct MultiproofError {
  enum class Kind { InvalidIndices, Io };

  Kind kind = Kind::InvalidIndices;
  IoError io;  // set when kind == Kind::Io

  static MultiproofError invalid_indices() { return {Kind::InvalidIndices, {}}; }
  static MultiproofError from_io(IoError error) { return {Kind::Io, std::move(error)}; }

  std::string display() const;
  friend bool operator==(const MultiproofError&, const MultiproofError&) = default;
};

// True when `leaves` at `indices` with `proof` hash up to `root` in a tree of
// `leaf_count` leaves, every proof hash is used, and the indices are valid
// (one leaf per index, not empty, strictly increasing, below the leaf count).
template <Keccak K = TinyKeccak>
bool verify_multiproof(const Hash& root, std::uint64_t leaf_count, std::span<const std::uint64_t> indices,
                       std::span<const Bytes32> leaves, std::span<const Hash> proof);

extern template bool verify_multiproof<TinyKeccak>(const Hash&, std::uint64_t, std::span<const std::uint64_t>,
                                                   std::span<const Bytes32>, std::span<const Hash>);

}  // namespace velnar::core
