/*
 * Tests leaf sampling first with a scripted hash, whose draws are chosen by the test, and then
 * with the real Keccak against fixed index lists. The scripted hash keeps its answers and recorded
 * inputs in static members that outlive a test, so a test sets the answers before it draws and
 * clears the inputs before it counts them. The remaining tests cover the modular reduction, the
 * dataset commitment and the public values, byte for byte.
 */
#include "core/sampling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/hex.hpp"

namespace velnar::core {
namespace {

using testing::hex;

// All 32 bytes differ, so a shifted, reversed or truncated copy of the seed shows up in a
// comparison.
Bytes32 counting_seed() {
  Bytes32 seed{};
  for (int i = 0; i < 32; ++i) {
    seed[i] = static_cast<std::uint8_t>(i);
  }
  return seed;
}

Hash filled(std::uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// A Keccak that records every input and answers with a word chosen by the
// draw counter (the input's last byte), so the draws are known in advance.
struct ScriptedKeccak {
  // Static because the templates call K::hash_parts without an object.
  static inline std::vector<std::vector<std::uint8_t>> inputs;
  static inline std::vector<std::uint64_t> answers;
  // Joins the parts before recording them, so the tests see the same bytes however the caller
  // splits its input.
  static Hash hash_parts(std::initializer_list<ByteView> parts) {
    std::vector<std::uint8_t> input;
    for (ByteView part : parts) {
      input.insert(input.end(), part.begin(), part.end());
    }
    inputs.push_back(input);
    // The last input byte is the low byte of the big-endian counter, 0 to 7 here. at() throws if a
    // test supplies too few answers, and u256_be makes the hash, read as a number, equal to the
    // answer.
    return u256_be(answers.at(input.back()));
  }
};
// Reports a mismatch with the Keccak concept here rather than at the template calls below.
static_assert(Keccak<ScriptedKeccak>);

TEST(FirstProofIndices, HashesTheSampleInputLayout) {
  ScriptedKeccak::inputs.clear();
  ScriptedKeccak::answers = {0, 1, 2, 3, 4, 5, 6, 7};
  // The order id and slot are built from differing bytes, so a wrong byte order or field offset
  // cannot pass.
  first_proof_indices<ScriptedKeccak>(counting_seed(), 0x0102030405060708ULL, 0xA0B0C0D0U, 100);
  ASSERT_EQ(ScriptedKeccak::inputs.size(), 8U);
  for (std::uint32_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(c);
    const auto& input = ScriptedKeccak::inputs[c];
    ASSERT_EQ(input.size(), 48U);
    EXPECT_EQ(hex(ByteView(input).subspan(0, 32)), hex(counting_seed()));
    EXPECT_EQ(hex(ByteView(input).subspan(32, 8)), "0102030405060708");
    EXPECT_EQ(hex(ByteView(input).subspan(40, 4)), "a0b0c0d0");
    EXPECT_EQ(hex(ByteView(input).subspan(44, 4)), "0000000" + std::to_string(c));
  }
}

TEST(FirstProofIndices, SortsReducesAndDropsDuplicates) {
  struct Case {
    std::vector<std::uint64_t> answers;
    std::uint64_t leaf_count;
    std::vector<std::uint64_t> want;
  };
  // In the second row 9, 19 and 29 give 9, then 3, 13 and 3 give 3, and 0 and 10 give 0: eight
  // draws leave three indices. In the last row the modulus is 2^64 - 1, so ~0 becomes 0 and merges
  // with the 0 already drawn, leaving seven.
  const std::vector<Case> cases = {
      {{7, 3, 5, 1, 0, 2, 6, 4}, 100, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{9, 19, 29, 3, 13, 3, 0, 10}, 10, {0, 3, 9}},  // reduced mod 10, repeats dropped, not redrawn
      {{5, 5, 5, 5, 5, 5, 5, 5}, 1000, {5}},
      {{123, 456, 789, 1, 2, 3, 4, 5}, 1, {0}},
      {{123, 456, 789, 1, 2, 3, 4, 5}, 0, {0}},  // a leaf count of 0 counts as 1
      {{~0ULL, ~0ULL - 1, 0, 1, 2, 3, 4, 5}, ~0ULL, {0, 1, 2, 3, 4, 5, ~0ULL - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf_count);
    ScriptedKeccak::answers = c.answers;
    EXPECT_EQ(first_proof_indices<ScriptedKeccak>(counting_seed(), 1, 2, c.leaf_count), c.want);
  }
}

TEST(FirstProofIndices, KnownDrawsOfTheRealHash) {
  // Computed by an independent Keccak-256 over the 48-byte inputs.
  struct Case {
    std::uint64_t order;
    std::uint32_t slot;
    std::uint64_t leaf_count;
    std::vector<std::uint64_t> want;
  };
  // The first two rows hash the same inputs and differ only in the modulus. The row 7, 3, 10 is
  // the base for the three after it, which each change one input; its list is shorter than eight
  // because draws repeat.
  const std::vector<Case> cases = {
      {0x0102030405060708ULL, 9, 1000, {115, 337, 478, 507, 529, 763, 828, 890}},
      {0x0102030405060708ULL,
       9,
       ~0ULL,
       {1373609805666927907ULL, 4271589445568589397ULL, 6178093506750504004ULL, 8574442023580479643ULL,
        12313972801835383820ULL, 14970640990164660803ULL, 16531924853532327338ULL, 17054304077093692525ULL}},
      {7, 3, 2, {0, 1}},
      {7, 3, 10, {0, 1, 3, 7, 8, 9}},
      {7, 3, 11, {0, 3, 4, 7, 8, 9}},  // leaf count changed
      {8, 3, 10, {0, 2, 5, 8, 9}},     // order changed
      {7, 4, 10, {2, 3, 4, 5, 6, 8, 9}},  // slot changed
      {7, 3, 1, {0}},
      {7, 3, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.order << "/" << c.slot << "/" << c.leaf_count);
    EXPECT_EQ(first_proof_indices(counting_seed(), c.order, c.slot, c.leaf_count), c.want);
  }
  // Only seed byte 0 differs from the base, 1 instead of 0, with the row 7, 3, 10 otherwise
  // unchanged.
  Bytes32 other_seed = counting_seed();
  other_seed[0] = 1;
  EXPECT_EQ(first_proof_indices(other_seed, 7, 3, 10), (std::vector<std::uint64_t>{1, 2, 3, 6, 7, 8, 9}));
}

TEST(HashMod, ReducesTheBigEndianNumber) {
  struct Case {
    Hash h;
    std::uint64_t m;
    std::uint64_t want;
  };
  // The third row can be checked by hand: modulo 2^64 - 59, 2^64 counts as 59, so 2^256 - 1
  // becomes 59^4 - 1 = 12117360. Modulo 2^64 - 1 it counts as 1, which gives 1 - 1 = 0.
  const std::vector<Case> cases = {
      {filled(0xff), 1000, 935},                      // (2^256 - 1) mod 1000
      {filled(0xff), ~0ULL, 0},                       // 2^64 - 1 divides 2^256 - 1
      {filled(0xff), ~0ULL - 58, 12117360},           // the largest 64-bit prime
      {filled(0x00), 7, 0},
      {u256_be(41), 1, 0},
      {u256_be(~0ULL), ~0ULL, 0},
      {u256_be(~0ULL - 1), ~0ULL, ~0ULL - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    EXPECT_EQ(internal::hash_mod(c.h, c.m), c.want);
  }
}

TEST(DatasetCommitment, HashesRootsAndBigEndianLeafCounts) {
  const ShardCommit a{filled(0xaa), 5};
  const ShardCommit b{filled(0xbb), ~0ULL};
  EXPECT_EQ(hex(dataset_entry(a)), hex(filled(0xaa)) + "0000000000000005");

  const std::vector<ShardCommit> one = {a};
  // Builds the 40 bytes by hand, root and then the count 5, so the expected value does not depend
  // on dataset_entry.
  std::vector<std::uint8_t> input(a.root.begin(), a.root.end());
  for (std::uint8_t byte : {0, 0, 0, 0, 0, 0, 0, 5}) {
    input.push_back(byte);
  }
  EXPECT_EQ(dataset_commitment(one), keccak256(input));
  EXPECT_EQ(hex(dataset_commitment(one)), "1b16d19e1d00ade03bf0a73ba0d56785ddcfd5f029591dc12eb1d047ef4a2d4a");

  const std::vector<ShardCommit> ab = {a, b};
  const std::vector<ShardCommit> ba = {b, a};
  EXPECT_EQ(hex(dataset_commitment(ab)), "74b1e88a66adfed1578c72914a32e73f16c4f8aef923f1100fe379332a8f41dc");
  // The commitment depends on shard order, so callers must keep the order fixed.
  EXPECT_NE(dataset_commitment(ab), dataset_commitment(ba));

  EXPECT_EQ(dataset_commitment({}), keccak256({}));
}

TEST(PublicValues, SeedCommitmentAndTheWordSixteen) {
  const Bytes32 seed = counting_seed();
  const Hash commitment = filled(0xcd);
  const PublicValues values = public_values(seed, commitment);
  // 62 zero digits are 31 zero bytes, and the final hex 10 is the value 16.
  EXPECT_EQ(hex(values), hex(seed) + hex(commitment) + std::string(62, '0') + "10");
}

}  // namespace
}  // namespace velnar::core
