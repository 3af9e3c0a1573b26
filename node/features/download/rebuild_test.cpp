// The rebuild from data shard files: a stream of several segments cut across
// the shards decrypts whole, and damage or a wrong key fails as the codec says;
// shards may still be arriving when it starts, and what it decrypted of a
// shard that failed or lost the race stands only where its bytes are those
// the others restore.

#include "node/features/download/rebuild.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::download {
namespace {

using db::testing::read_file;

// A patterned plaintext, its encrypted stream cut into k shards of equal
// length (zero-padded past the stream, `pad` bytes more than the even cut).
struct Striped {
  std::vector<std::uint8_t> plain;
  codec::Bytes data;  // the shards end to end
  std::uint64_t shard_len = 0;
};

Striped striped(std::size_t size, const core::Bytes32& key, std::uint32_t k, std::uint64_t pad) {
  Striped out;
  out.plain.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    out.plain[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
  }
  out.data = codec::encrypt(key, codec::NoncePrefix{}, out.plain).value();
  out.shard_len = (out.data.size() + k - 1) / k + pad;
  out.data.resize(out.shard_len * k, 0);
  return out;
}

// Shards a multiple of 64 bytes long, as the erasure code takes them.
Striped striped_for_code(std::size_t size, const core::Bytes32& key, std::uint32_t k) {
  const std::uint64_t even = (codec::ciphertext_len(size) + k - 1) / k;
  return striped(size, key, k, (64 - even % 64) % 64);
}

void write_shard(const std::filesystem::path& path, const codec::Bytes& data, std::uint32_t i, std::uint64_t len) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data() + i * len), static_cast<std::streamsize>(len));
}

TEST(Rebuild, DecryptsTheDataShardsOrFailsOnDamage) {
  db::testing::TempDir dir;
  core::Bytes32 key{};
  key.fill(0x42);
  constexpr std::uint32_t k = 3;
  // Several 1 MiB segments with a short last one; segments straddle the shards.
  const Striped striped_stream = striped(3'500'017, key, k, 5);
  const std::vector<std::uint8_t>& plain = striped_stream.plain;
  const std::uint64_t shard_len = striped_stream.shard_len;

  const struct {
    const char* name;
    std::int64_t damaged_at;  // -1: none
    bool wrong_key;
  } cases[] = {{"whole", -1, false}, {"second segment damaged", (1 << 20) + 4000, false}, {"wrong key", -1, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildInput in;
    in.k = k;
    in.shard_len = shard_len;
    in.key = key;
    if (c.wrong_key) {
      in.key[0] ^= 1;
    }
    in.out = dir.path() / ("out-" + std::to_string(n));
    codec::Bytes data = striped_stream.data;
    if (c.damaged_at >= 0) {
      data[static_cast<std::size_t>(c.damaged_at)] ^= 0x10;
    }
    for (std::uint32_t i = 0; i < k; ++i) {
      const std::filesystem::path path = dir.path() / ("case" + std::to_string(n) + "-" + std::to_string(i));
      write_shard(path, data, i, shard_len);
      in.shards[i] = path;
    }
    Result<Rebuilt> got = rebuild(in);
    if (c.damaged_at < 0 && !c.wrong_key) {
      ASSERT_OK(got);
      EXPECT_EQ(got->bytes, plain.size());
      const std::string out = read_file(in.out);
      EXPECT_TRUE(out == std::string(plain.begin(), plain.end()));
    } else {
      EXPECT_ERR(got, AppError::Kind::Codec);
    }
    ++n;
  }
}

// Missing data shards restored from any k of the 3k, segment by segment over
// several shard lengths of segments with a short last one (on several
// threads): the file comes out whole; a shard file cut short fails the rebuild.
TEST(Rebuild, RestoresMissingDataShardsOverManyStripes) {
  db::testing::TempDir dir;
  core::Bytes32 key{};
  key.fill(0x33);
  constexpr std::uint32_t k = 3;
  constexpr std::size_t size = 13'000'003;
  const Striped stream = striped_for_code(size, key, k);
  const std::uint64_t shard_len = stream.shard_len;
  ASSERT_GT(shard_len, 4 * codec::kSegmentSize);
  ASSERT_NE(shard_len % codec::kSegmentSize, 0u);
  std::vector<std::span<const std::uint8_t>> originals;
  for (std::uint32_t i = 0; i < k; ++i) {
    originals.emplace_back(stream.data.data() + i * shard_len, shard_len);
  }
  const std::vector<std::vector<std::uint8_t>> recovery = codec::rs_encode(originals, 2 * k).value();
  auto shard = [&](std::uint32_t index) {
    return index < k ? codec::Bytes(originals[index].begin(), originals[index].end()) : recovery[index - k];
  };

  const struct {
    const char* name;
    std::vector<std::uint32_t> used;
    std::optional<std::uint32_t> cut;  // a used shard whose file ends early
  } cases[] = {
      {"one data shard missing", {1, 2, 4}, std::nullopt},
      {"two data shards missing", {0, 5, 8}, std::nullopt},
      {"only recovery shards", {3, 6, 7}, std::nullopt},
      {"a recovery shard cut short", {0, 1, 6}, 6},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path case_dir = dir.path() / ("restore-" + std::to_string(n++));
    std::filesystem::create_directories(case_dir);
    RebuildInput in;
    in.k = k;
    in.shard_len = shard_len;
    in.key = key;
    in.out = case_dir / "out";
    for (const std::uint32_t index : c.used) {
      codec::Bytes bytes = shard(index);
      if (c.cut == index) {
        bytes.resize(bytes.size() - 100);
      }
      const std::filesystem::path path = case_dir / ("shard-" + std::to_string(index));
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      in.shards[index] = path;
    }
    Result<Rebuilt> got = rebuild(in);
    if (c.cut) {
      EXPECT_ERR(got, AppError::Kind::Io);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->bytes, size);
    EXPECT_TRUE(read_file(in.out) == std::string(stream.plain.begin(), stream.plain.end()));
  }
}

// A rebuild started before its shards: it waits for each data shard on the
// board, whatever order they come in, and fails when the board closes short.
TEST(Rebuild, WaitsOnTheBoardForShardsStillArriving) {
  db::testing::TempDir dir;
  core::Bytes32 key{};
  key.fill(0x17);
  constexpr std::uint32_t k = 3;
  const Striped striped_stream = striped(2'600'003, key, k, 0);
  const std::vector<std::uint8_t>& plain = striped_stream.plain;
  const std::uint64_t shard_len = striped_stream.shard_len;
  std::vector<std::filesystem::path> paths;
  for (std::uint32_t i = 0; i < k; ++i) {
    paths.push_back(dir.path() / ("shard-" + std::to_string(i)));
    write_shard(paths.back(), striped_stream.data, i, shard_len);
  }
  const struct {
    const char* name;
    std::vector<std::uint32_t> order;  // shards added, in this order, before the board closes
  } cases[] = {{"last shard first", {2, 1, 0}}, {"in order", {0, 1, 2}}, {"one short", {0, 2}}, {"none", {}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShardBoard board(k, shard_len);
    const std::filesystem::path out = dir.path() / ("out-" + std::to_string(n++));
    Result<Rebuilt> got = AppError::storage("not run");
    std::thread rebuilding([&] { got = rebuild(board, key, out); });
    for (std::uint32_t i : c.order) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      board.add(i, paths[i]);
    }
    board.close();
    rebuilding.join();
    if (c.order.size() == k) {
      ASSERT_OK(got);
      EXPECT_EQ(got->bytes, plain.size());
      EXPECT_TRUE(read_file(out) == std::string(plain.begin(), plain.end()));
    } else {
      EXPECT_ERR(got, AppError::Kind::Storage);
      EXPECT_EQ(got.error().text(), kShardsMissing);
    }
  }
}

// The segments whose plaintext `path` holds at its place.
std::set<std::uint64_t> segments_in_place(const std::filesystem::path& path, const std::vector<std::uint8_t>& plain) {
  const std::string got = read_file(path);
  std::set<std::uint64_t> out;
  for (std::uint64_t i = 0; i < codec::segment_count(plain.size()); ++i) {
    const codec::SegmentSpan span = *codec::segment_span(plain.size(), i);
    const std::uint64_t at = i * codec::kSegmentSize;
    if (got.size() >= at + span.len && std::equal(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                                  plain.begin() + static_cast<std::ptrdiff_t>(at + span.len),
                                                  got.begin() + static_cast<std::ptrdiff_t>(at),
                                                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
      out.insert(i);
    }
  }
  return out;
}

void write_at(const std::filesystem::path& path, const std::uint8_t* data, std::uint64_t offset, std::uint64_t len) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
}

// A rebuild whose data shard bytes are told to the board in pieces of odd
// sizes, interleaved across the shards, and decrypted before any shard is
// verified. Then one data shard fails (or never comes) and a recovery shard
// stands in: the file is still whole, the early work that read the failed
// shard stands where its bytes are the restored ones, and exactly the
// segments it held of another file (which open under the same key and
// header) are done again.
TEST(Rebuild, DecryptsBytesAsTheyComeAndRedoesThoseTheOthersDoNotVouchFor) {
  db::testing::TempDir dir;
  core::Bytes32 key{};
  key.fill(0x5a);
  constexpr std::uint32_t k = 3;
  constexpr std::size_t size = 5'600'011;
  const Striped stream = striped_for_code(size, key, k);
  const std::uint64_t shard_len = stream.shard_len;
  std::vector<std::span<const std::uint8_t>> originals;
  for (std::uint32_t i = 0; i < k; ++i) {
    originals.emplace_back(stream.data.data() + i * shard_len, shard_len);
  }
  const std::vector<std::uint8_t> recovery = codec::rs_encode(originals, 2 * k).value().front();
  const std::uint64_t segments = codec::segment_count(size);
  // Another file of the same length under the same key: its segments open
  // at the same places.
  Striped other = striped_for_code(size, key, k);
  for (std::uint8_t& b : other.plain) {
    b ^= 0x5c;
  }
  other.data = codec::encrypt(key, codec::NoncePrefix{}, other.plain).value();
  other.data.resize(stream.data.size(), 0);
  ASSERT_TRUE(std::equal(other.data.begin(), other.data.begin() + codec::kHeaderSize, stream.data.begin()));
  // Data shard 1 holds the other file from its first segment starting in it.
  std::uint64_t forged_from = 0;
  for (std::uint64_t i = 0; i < segments && forged_from == 0; ++i) {
    const std::uint64_t at = codec::segment_span(size, i)->offset;
    forged_from = at >= shard_len ? at : 0;
  }

  const struct {
    const char* name;
    std::optional<std::uint32_t> bad;    // the data shard that fails, if any
    std::optional<std::uint64_t> flip;   // a byte of it changed (its tag then fails)
    std::uint64_t bad_written;           // how much of it is written before the board closes
    bool reported;                       // whether its failure is told, or the board closes without it
    bool forged = false;                 // it holds the other file from forged_from on
  } cases[] = {
      {"every shard verified", std::nullopt, std::nullopt, shard_len, false},
      {"used, then fails its check", 1, std::nullopt, shard_len, true},
      {"a changed byte fails the tag, then the check", 1, shard_len / 2, shard_len, true},
      {"half written when the board closes", 1, std::nullopt, shard_len / 2, false},
      {"whole but the race lost", 1, std::nullopt, shard_len, false},
      {"the header's shard fails", 0, std::nullopt, shard_len, true},
      {"another file's segments, then fails its check", 1, std::nullopt, shard_len, true, true},
      {"another file's segments, the race lost", 1, std::nullopt, shard_len, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path case_dir = dir.path() / std::to_string(n++);
    std::filesystem::create_directories(case_dir);
    std::vector<std::filesystem::path> paths;
    codec::Bytes data = stream.data;
    if (c.flip) {
      data[*c.bad * shard_len + *c.flip] ^= 0x01;
    }
    if (c.forged) {
      std::copy(other.data.begin() + static_cast<std::ptrdiff_t>(forged_from),
                other.data.begin() + static_cast<std::ptrdiff_t>(2 * shard_len),
                data.begin() + static_cast<std::ptrdiff_t>(forged_from));
    }
    ShardBoard board(k, shard_len);
    for (std::uint32_t i = 0; i < k; ++i) {
      paths.push_back(case_dir / ("shard-" + std::to_string(i)));
      std::ofstream(paths.back(), std::ios::binary).flush();
      board.begin(i, paths.back());
    }
    const std::filesystem::path out = case_dir / "out";
    Result<Rebuilt> got = AppError::storage("not run");
    std::thread rebuilding([&] { got = rebuild(board, key, out); });

    // Each shard cut into pieces of 1 byte to 300 kB, the pieces of all
    // shards interleaved in a shuffled order, each shard's in its own order.
    std::mt19937 gen(7 + n);
    std::vector<std::vector<std::uint64_t>> ends(k);
    std::vector<std::uint32_t> turns;
    for (std::uint32_t i = 0; i < k; ++i) {
      const std::uint64_t until = c.bad && i == *c.bad ? c.bad_written : shard_len;
      for (std::uint64_t at = 0; at < until;) {
        at = std::min<std::uint64_t>(until, at + 1 + gen() % 300'000);
        ends[i].push_back(at);
        turns.push_back(i);
      }
    }
    std::shuffle(turns.begin(), turns.end(), gen);
    std::vector<std::size_t> taken(k, 0);
    for (const std::uint32_t i : turns) {
      const std::uint64_t from = taken[i] == 0 ? 0 : ends[i][taken[i] - 1];
      const std::uint64_t to = ends[i][taken[i]++];
      write_at(paths[i], data.data() + i * shard_len + from, from, to - from);
      board.progress(i, to);
    }

    // Every segment whose bytes are all written and open is decrypted before
    // anything is verified: those of this file, and the other's whole ones.
    std::set<std::uint64_t> early;
    std::set<std::uint64_t> forged;
    for (std::uint64_t i = 0; i < segments; ++i) {
      const codec::SegmentSpan span = *codec::segment_span(size, i);
      const std::uint64_t end = span.offset + span.len + codec::kTagSize;
      const bool cut = c.bad && span.offset < (*c.bad + 1) * shard_len &&
                       std::min(end, (*c.bad + 1) * shard_len) > *c.bad * shard_len + c.bad_written;
      const bool flipped = c.flip && span.offset <= *c.bad * shard_len + *c.flip &&
                           end > *c.bad * shard_len + *c.flip;
      const bool other_file = c.forged && span.offset >= forged_from && end <= 2 * shard_len;
      const bool mixed = c.forged && !other_file && span.offset < 2 * shard_len && end > forged_from;
      if (other_file && !cut) {
        forged.insert(i);
      } else if (!cut && !flipped && !mixed) {
        early.insert(i);
      }
    }
    EXPECT_EQ(forged.empty(), !c.forged);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::set<std::uint64_t> placed;
    std::set<std::uint64_t> placed_other;
    while (((placed = segments_in_place(out, stream.plain)) != early ||
            (placed_other = segments_in_place(out, other.plain)) != forged) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(placed, early);
    EXPECT_EQ(placed_other, forged);

    if (c.bad && c.reported) {
      board.fail(*c.bad);
    }
    for (std::uint32_t i = 0; i < k; ++i) {
      if (!c.bad || i != *c.bad) {
        board.add(i, paths[i]);
      }
    }
    if (c.bad) {
      const std::filesystem::path extra = case_dir / "recovery-0";
      std::ofstream(extra, std::ios::binary)
          .write(reinterpret_cast<const char*>(recovery.data()), static_cast<std::streamsize>(recovery.size()));
      board.add(k, extra);
    }
    board.close();
    rebuilding.join();
    ASSERT_OK(got);
    EXPECT_EQ(got->bytes, size);
    EXPECT_TRUE(read_file(out) == std::string(stream.plain.begin(), stream.plain.end()));
    // The early work on this file's bytes stands; the other file's is done again.
    EXPECT_EQ(got->early, early.size());
    EXPECT_EQ(got->discarded, forged.size());
  }
}

}  // namespace
}  // namespace velnar::node::download
