/*
 * Checks the erasure coder by round trip and by refusal. The Coded fixture makes seeded random
 * data, cuts it into zero-padded data shards and has encode_stripe add the recovery shards; the
 * tests then hand chosen shards to decode and compare the result with the original bytes. Other
 * tests pass malformed shards, pieces or layouts and compare the exact error, which also fixes the
 * order in which the checks run. The last group encodes in stripes and compares the joined output
 * with the whole-shard encoding held by the fixture.
 */
#include "codec/erasure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/testing/each_subset.hpp"

namespace velnar::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file of data_len random bytes laid out over k data shards, with its 2k
// recovery shards encoded from the whole shards.
class Coded {
 public:
  Coded(std::uint64_t data_len, std::uint32_t k, std::uint64_t seed) : layout_(*Layout::create(data_len, k)) {
    std::mt19937_64 rng(seed);
    data_.resize(data_len);
    for (auto& b : data_) {
      // Keeps the low byte of each draw; the fixed seed makes a failing case repeatable.
      b = static_cast<std::uint8_t>(rng());
    }
    for (std::uint32_t i = 0; i < k; ++i) {
      Bytes shard(layout_.shard_bytes, 0);
      // Both bounds are clamped to data_len, so a shard lying wholly past the data gets an empty
      // copy and stays all zero instead of forming an iterator beyond the end.
      const std::uint64_t from = std::min<std::uint64_t>(data_len, i * layout_.shard_bytes);
      const std::uint64_t to = std::min<std::uint64_t>(data_len, from + layout_.shard_bytes);
      std::copy(data_.begin() + static_cast<std::ptrdiff_t>(from), data_.begin() + static_cast<std::ptrdiff_t>(to),
                shard.begin());
      // Data shards go in first and recovery shards after them, so a position in shards_ is the
      // index decode expects: 0..k-1 for data, k..3k-1 for recovery.
      shards_.push_back(std::move(shard));
    }
    std::vector<std::span<const std::uint8_t>> pieces(shards_.begin(), shards_.end());
    auto recovery = encode_stripe(k, pieces);
    EXPECT_TRUE(recovery) << recovery.error().display();
    for (auto& r : *recovery) {
      shards_.push_back(std::move(r));
    }
  }

  const Layout& layout() const { return layout_; }
  const Bytes& data() const { return data_; }
  const Bytes& shard(std::size_t i) const { return shards_[i]; }
  const std::vector<Bytes>& shards() const { return shards_; }

  CodecResult<Bytes> decode_from(const std::vector<std::size_t>& indices) const {
    std::vector<IndexedShard> given;
    for (std::size_t i : indices) {
      // The span views shards_ without copying, which is enough because decode returns a buffer of
      // its own.
      given.push_back({static_cast<std::uint32_t>(i), shards_[i]});
    }
    return decode(layout_, given);
  }

 private:
  Layout layout_;
  Bytes data_;
  std::vector<Bytes> shards_;
};

using testing::each_subset;

TEST(ErasureDecode, EveryKSubsetOfTheShardsRebuildsTheData) {
  // The 3k shards have 3, 15, 84 and 3003 subsets of size k for these four values, so k = 5 is
  // already most of the work.
  for (std::uint32_t k : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    // Short last shard: the data ends inside shard k-1 (or earlier).
    const Coded file(k * 128 - 77, k, k);
    ASSERT_EQ(file.shards().size(), 3u * k);
    each_subset(3 * k, k, [&](const std::vector<std::size_t>& kept) {
      auto data = file.decode_from(kept);
      // A failed ASSERT inside the lambda returns from the lambda only, not from the test.
      ASSERT_TRUE(data) << data.error().display();
      ASSERT_EQ(*data, file.data());
    });
  }
}

TEST(ErasureDecode, RandomSubsetsOfAWideLayoutRebuildTheData) {
  const Coded file(64 * 1000 + 5, 64, 64);
  std::vector<std::size_t> all(file.shards().size());
  std::iota(all.begin(), all.end(), 0);
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 12; ++trial) {
    std::shuffle(all.begin(), all.end(), rng);
    // Takes 64 to 75 distinct shards out of 192 in shuffled order, so the trials cover exactly k
    // shards as well as a surplus.
    std::vector<std::size_t> kept(all.begin(), all.begin() + 64 + trial);
    auto data = file.decode_from(kept);
    ASSERT_TRUE(data) << data.error().display();
    ASSERT_EQ(*data, file.data()) << "trial " << trial;
  }
  // Only recovery shards, the last 2k of them in reverse order.
  std::vector<std::size_t> recovery(64);
  // Filling through reverse iterators puts 128 in the last slot and 191 in the first. All 64
  // indices are at least k, so every data shard has to be restored.
  std::iota(recovery.rbegin(), recovery.rend(), 128);
  auto data = file.decode_from(recovery);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, file.data());
}

TEST(ErasureDecode, DataShardsAloneAreConcatenatedWithoutTheCoder) {
  const Coded file(300, 3, 9);
  std::vector<IndexedShard> data_only;
  for (std::uint32_t i = 0; i < 3; ++i) {
    data_only.push_back({i, file.shard(i)});
  }
  auto data = decode(file.layout(), data_only);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, file.data());
  // With no recovery shards in the layout the coder would refuse the counts,
  // so success here shows it was not run.
  Layout no_recovery = file.layout();
  // The indices given are below k, and decode files those without comparing them with n.
  no_recovery.n = 3;
  auto again = decode(no_recovery, data_only);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, file.data());
  // data_len past the shards is cut to k * shard_bytes.
  Layout long_len = file.layout();
  // decode trims its buffer to the smaller of data_len and k * shard_bytes, so the result here
  // keeps the zero padding that follows byte 300.
  long_len.data_len = 10'000;
  auto padded = decode(long_len, data_only);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 3 * file.layout().shard_bytes);
}

TEST(ErasureDecode, RecoveryShardsAloneRebuildAKTwoLayout) {
  const Coded file(100, 2, 2);
  // All four recovery shards are given though two would do; with no data shard present, both
  // originals are rebuilt.
  auto data = file.decode_from({2, 3, 4, 5});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, file.data());
}

TEST(ErasureDecode, ARepeatedIndexReplacesTheEarlierBytesAndCountsOnce) {
  const Coded file(200, 2, 4);
  // It has the full shard length, as decode would otherwise refuse it before the replacement could
  // happen.
  const Bytes garbage(file.layout().shard_bytes, 0xAB);
  // Shard 1 is missing, so the coder runs on shards 0 and 3. Had the garbage stayed at index 0,
  // both the copied shard and the rebuilt one would be wrong.
  std::vector<IndexedShard> given = {{0, garbage}, {3, file.shard(3)}, {0, file.shard(0)}};
  auto data = decode(file.layout(), given);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, file.data());
  // Two copies of one shard are one shard.
  std::vector<IndexedShard> copies = {{4, file.shard(4)}, {4, file.shard(4)}};
  // Both copies land on the same map key, 4 - k = 2, so decode counts one shard where k = 2 are
  // needed.
  EXPECT_EQ(decode(file.layout(), copies).error(), CodecError::not_enough_shards());
}

TEST(ErasureDecode, Refusals) {
  const Coded file(300, 3, 5);
  const Layout& layout = file.layout();
  const Bytes short_shard(layout.shard_bytes - 1, 0);
  struct Case {
    const char* name;
    std::vector<IndexedShard> shards;
    CodecError error;
  };
  // With k = 3 there are 9 shards, so 9 is the first index out of range. Length and index are
  // checked for each shard before any counting: a short fourth shard is refused although 0, 1 and
  // 2 would suffice, and index 99 with a short shard reports the length.
  const Case cases[] = {
      {"k - 1 shards", {{0, file.shard(0)}, {7, file.shard(7)}}, CodecError::not_enough_shards()},
      {"k copies of one", {{5, file.shard(5)}, {5, file.shard(5)}, {5, file.shard(5)}},
       CodecError::not_enough_shards()},
      {"none", {}, CodecError::not_enough_shards()},
      {"index n", {{0, file.shard(0)}, {1, file.shard(1)}, {9, file.shard(2)}}, CodecError::param("chỉ số mảnh")},
      {"short shard among enough",
       {{0, file.shard(0)}, {1, file.shard(1)}, {2, file.shard(2)}, {4, short_shard}},
       CodecError::param("độ dài mảnh")},
      {"length checked before index", {{99, short_shard}}, CodecError::param("độ dài mảnh")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = decode(layout, c.shards);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), c.error);
  }
}

TEST(ErasureDecode, CoderRefusalIsAnErasureError) {
  // An odd shard size (not from create) reaches the coder when a data shard is missing.
  const Layout odd{2, 6, 63, 100};
  const Bytes shard(63, 1);
  // Two distinct shards meet k = 2 and their 63 bytes match the layout, so decode's own checks
  // pass; the absence of shard 1 is what brings in the coder.
  std::vector<IndexedShard> given = {{0, shard}, {4, shard}};
  auto data = decode(odd, given);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind(), CodecError::Kind::Erasure);
  EXPECT_EQ(data.error().display(), "erasure coding: invalid shard size: 63 bytes");
}

TEST(ErasureEncode, StripesGiveTheBytesOfWholeShards) {
  const std::uint32_t k = 6;
  const Coded file(k * 64 * 40, k, 6);
  const std::size_t shard_bytes = file.layout().shard_bytes;
  std::vector<Bytes> recovery(2 * k);
  // Stripes of uneven lengths, all multiples of 64.
  for (std::size_t from = 0, step = 64; from < shard_bytes; from += step, step = (step * 3) % 448 + 64) {
    // step cycles through 64, 256, 384, 320, 128 and 448. The last stripe is cut to what remains,
    // still a multiple of 64 because shard_bytes is one, as encode_stripe demanded when the
    // fixture was built.
    const std::size_t len = std::min(step, shard_bytes - from);
    std::vector<std::span<const std::uint8_t>> pieces;
    for (std::uint32_t i = 0; i < k; ++i) {
      // Each piece must cover the same byte range of its shard, since recovery bytes depend on the
      // data bytes at matching positions.
      pieces.push_back(std::span<const std::uint8_t>(file.shard(i)).subspan(from, len));
    }
    auto stripe = encode_stripe(k, pieces);
    ASSERT_TRUE(stripe);
    ASSERT_EQ(stripe->size(), 2u * k);
    for (std::size_t j = 0; j < 2 * k; ++j) {
      ASSERT_EQ((*stripe)[j].size(), len);
      // Stripes are visited in ascending offset, so appending them rebuilds recovery shard j from
      // its start.
      recovery[j].insert(recovery[j].end(), (*stripe)[j].begin(), (*stripe)[j].end());
    }
  }
  for (std::size_t j = 0; j < 2 * k; ++j) {
    EXPECT_EQ(recovery[j], file.shard(k + j)) << j;
  }
}

TEST(ErasureEncode, Refusals) {
  const Bytes piece(128, 1);
  const Bytes odd(96, 1);
  const Bytes other(192, 1);
  const Bytes empty;
  using Pieces = std::vector<std::span<const std::uint8_t>>;
  struct Case {
    const char* name;
    std::uint32_t k;
    Pieces pieces;
    const char* detail;
  };
  // Each row isolates one check. 96 leaves 32 modulo 64; 128 and 192 are both valid lengths, so
  // only the comparison between pieces refuses them; 0 is a multiple of 64 and needs the explicit
  // empty test; with k = 0 the count matches, and the empty list is caught before pieces[0] is
  // read.
  const Case cases[] = {
      {"96-byte pieces", 2, {odd, odd}, "độ dài mảnh"},
      {"k + 1 pieces", 2, {piece, piece, piece}, "số mảnh gốc"},
      {"k - 1 pieces", 2, {piece}, "số mảnh gốc"},
      {"unequal", 2, {piece, other}, "độ dài mảnh"},
      {"empty pieces", 2, {empty, empty}, "độ dài mảnh"},
      {"no pieces", 0, {}, "độ dài mảnh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_stripe(c.k, c.pieces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CodecError::param(c.detail));
  }
  // More shards than the coder supports: 3k points do not fit in GF(2^16).
  std::vector<std::span<const std::uint8_t>> many(30'000, std::span<const std::uint8_t>(piece.data(), 64));
  // The count equals k and 64 is a valid length, so the refusal comes from the coder: 30,000 +
  // 60,000 = 90,000 points exceed the field's 65,536 elements.
  auto r = encode_stripe(30'000, many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "erasure coding: unsupported shard count: 30000 original shards with 60000 recovery shards");
}

}  // namespace
}  // namespace velnar::codec
