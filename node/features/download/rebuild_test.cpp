// The rebuild from data shard files: a stream of several segments cut across
// the shards decrypts whole, and damage or a wrong key fails as the codec says;
// shards may still be arriving when it starts.

#include "node/features/download/rebuild.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "codec/stream.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::download {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    in.work_dir = dir.path();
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
    Result<std::uint64_t> got = rebuild(in);
    if (c.damaged_at < 0 && !c.wrong_key) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, plain.size());
      const std::string out = read_file(in.out);
      EXPECT_TRUE(out == std::string(plain.begin(), plain.end()));
    } else {
      EXPECT_ERR(got, AppError::Kind::Codec);
    }
    ++n;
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
    ShardBoard board(k, shard_len, dir.path());
    const std::filesystem::path out = dir.path() / ("out-" + std::to_string(n++));
    Result<std::uint64_t> got = AppError::storage("not run");
    std::thread rebuilding([&] { got = rebuild(board, key, out); });
    for (std::uint32_t i : c.order) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      board.add(i, paths[i]);
    }
    board.close();
    rebuilding.join();
    if (c.order.size() == k) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, plain.size());
      EXPECT_TRUE(read_file(out) == std::string(plain.begin(), plain.end()));
    } else {
      EXPECT_ERR(got, AppError::Kind::Storage);
      EXPECT_EQ(got.error().text(), kShardsMissing);
    }
  }
}

}  // namespace
}  // namespace velnar::node::download
