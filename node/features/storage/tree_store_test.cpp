/*
 * Checks the thread plan's arithmetic and, on files in a temporary folder, positional leaf reads,
 * the parallel build and the saving, loading and removal of tree files. Shards are seeded random
 * bytes, so a failing case repeats with the same data. Built trees are compared with one made from
 * memory, or saved and loaded back. Loading ties a tree file to its shard's length and
 * modification time, so after a shard is rewritten its tree must be saved again before a load can
 * succeed. Failures come from a throwing thread hook, wrong sizes or arguments, and a folder
 * placed where the part file goes.
 */
#include "node/features/storage/tree_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tree_file.hpp"
#include "node/features/storage/leaf_source.hpp"
#include "node/features/storage/testing/files.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::storage {
namespace {

using testing::random_bytes;
using testing::read_bytes;
using testing::write_file;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Builds the expected tree from memory through the core builder, bypassing FileLeafSource and the
// batch loop, so a fault in either shows up as a difference. It requests kCacheHeight, as the
// builds compared with it do; another height would give different base nodes.
core::Tree reference_tree(const std::string& bytes) {
  core::SliceSource source(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return *core::Tree::build(source, core::leaf_count(bytes.size()), kCacheHeight);
}

class TreeStoreTest : public ::testing::Test {
 protected:
  // Writing truncates, so reusing a name within a test replaces that shard but leaves any tree
  // file beside it in place.
  std::filesystem::path shard(const std::string& name, const std::string& bytes) {
    const std::filesystem::path p = dir_.path() / name;
    write_file(p, bytes);
    return p;
  }
  db::testing::TempDir dir_;
};

TEST_F(TreeStoreTest, FileLeafSourceReadsByPositionAndZeroPadsPastTheEnd) {
  const std::string bytes = random_bytes(100, 1);
  auto source = FileLeafSource::open(shard("a.shard", bytes));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->length(), 100u);
  // The wrong size and the 0xCC filler show that read_leaves resizes the buffer and really writes
  // the zero padding.
  std::vector<std::uint8_t> out(7, 0xCC);
  // Leaves are 32 bytes, so leaf 3 starts at byte 96: 4 bytes come from the file and the other 60
  // of the 64 are padding.
  ASSERT_TRUE(source->read_leaves(3, 2, out));
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 96, 4), 0);
  EXPECT_TRUE(std::all_of(out.begin() + 4, out.end(), [](std::uint8_t b) { return b == 0; }));
  ASSERT_TRUE(source->read_leaves(1, 1, out));
  EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 32, 32), 0);
  // Wholly past the end, and past 2^59: zeros.
  out.assign(40, 0xCC);
  // Leaf 2^60 would start at byte 2^65, which wraps to 0 in 64 bits; a wrapped offset would return
  // the start of the file instead of zeros.
  ASSERT_TRUE(source->read_leaves(std::uint64_t{1} << 60, 1, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
  // 2^59 leaves of 32 bytes are 2^64 bytes, a length that wraps to 0, so the request must be
  // refused rather than answered with an empty buffer.
  auto too_many = source->read_leaves(0, std::uint64_t{1} << 59, out);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().context, "Too many leaves requested.");
  EXPECT_FALSE(FileLeafSource::open(dir_.path() / "missing.shard"));
}

TEST(TreeBuildPlan, ThreadsFollowBatchesParallelismAndTheCap) {
  struct Case {
    std::uint64_t base;
    unsigned parallelism;
    unsigned workers;
    std::uint64_t chunk;
  };
  // 1025 base nodes need two batches of 1024, hence 2 workers with ceil(1025 / 2) = 513 each.
  // 100000 nodes make 98 batches, which parallelism cuts to 64 and the cap to 8. Parallelism 0
  // gives one worker here because build_parallel, not plan_build, replaces 0 with the system's
  // count.
  const Case cases[] = {
      {4096, 2, 2, 2048}, {100000, 64, 8, 12500}, {1, 64, 1, 1},      {256, 8, 1, 256},
      {1025, 8, 2, 513},  {262144, 8, 8, 32768},  {262144, 0, 1, 262144}, {3000, 1, 1, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " base nodes, p = " + std::to_string(c.parallelism));
    const BuildPlan plan = plan_build(c.base, c.parallelism);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.chunk, c.chunk);
  }
}

TEST_F(TreeStoreTest, ParallelBuildMatchesTheOneThreadTreeAtBatchEdges) {
  // One read batch is 64 base nodes of 128 leaves, 262144 bytes; one byte more adds a second batch
  // holding a single node.
  const std::uint64_t read_bytes = kReadBaseNodes * (32u << kCacheHeight);
  // 4 MiB is exactly 1024 base nodes, so sizes up to it run on one worker whatever is requested,
  // and one byte more allows two. The largest size has 8193 base nodes, enough for all eight
  // thread counts to take effect.
  const std::uint64_t sizes[] = {1, 32, 100, read_bytes - 1, read_bytes + 1, 4 * kMiB - 1, 4 * kMiB, 4 * kMiB + 1,
                                 32 * kMiB + 1};
  for (std::uint64_t size : sizes) {
    const std::string bytes = random_bytes(size, size);
    const std::filesystem::path p = shard("edge.shard", bytes);
    const core::Tree want = reference_tree(bytes);
    for (unsigned threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE(std::to_string(size) + " bytes on " + std::to_string(threads) + " threads");
      BuildOptions options;
      options.parallelism = threads;
      auto got = tree_store::build_parallel(p, size, kCacheHeight, options);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->root(), want.root());
      EXPECT_EQ(got->leaf_count(), want.leaf_count());
      EXPECT_EQ(got->cache_height(), want.cache_height());
      EXPECT_EQ(got->base(), want.base());
    }
  }
}

TEST_F(TreeStoreTest, ABuildThreadThatThrowsFailsTheBuildAfterEveryThreadJoined) {
  // 8 MiB is 2048 base nodes, two plan batches, so two workers start. A shard of 4 MiB or less
  // would get only worker 0 and the hook would never throw.
  const std::filesystem::path p = shard("big.shard", random_bytes(8 * kMiB, 3));
  std::atomic<int> started{0};
  BuildOptions options;
  options.parallelism = 2;
  options.thread_hook = [&started](unsigned i) {
    started.fetch_add(1);
    if (i == 1) {
      throw std::runtime_error("disk vanished");
    }
  };
  // The inner catch checks the message, then rethrows so that EXPECT_THROW still sees the
  // exception type.
  EXPECT_THROW(
      {
        try {
          (void)tree_store::build_parallel(p, 8 * kMiB, kCacheHeight, options);
        } catch (const BuildThreadFailure& e) {
          EXPECT_STREQ(e.what(), "a tree build thread failed: disk vanished");
          throw;
        }
      },
      BuildThreadFailure);
  // The count is stable here because build_parallel joins its threads before throwing.
  EXPECT_EQ(started.load(), 2);

  // Through build_tree the same exception becomes a returned error, with join_err's prefix and
  // full stop around its message.
  auto built = run_task(build_tree(p, 8 * kMiB, options));
  EXPECT_ERR(built, AppError::Kind::Storage);
  EXPECT_EQ(built.error().text(), "A background task failed: a tree build thread failed: disk vanished.");
}

TEST_F(TreeStoreTest, BuildTreeRefusesAShardOfTheWrongSizeAndAMissingOne) {
  // 100 and 101 bytes both make 4 leaves, so only the byte length can tell this shard from the
  // requested one.
  const std::filesystem::path p = shard("long.shard", random_bytes(101, 4));
  auto built = run_task(build_tree(p, 100));
  EXPECT_ERR(built, AppError::Kind::Storage);
  EXPECT_EQ(built.error().text(), "The shard size on disk is wrong.");
  EXPECT_FALSE(std::filesystem::exists(tree_path(p)));
  EXPECT_ERR(run_task(build_tree(dir_.path() / "none.shard", 10)), AppError::Kind::Io);
  // Here the open fails inside a worker, which reports it through BuildWork::fail as a returned
  // error, not an exception.
  EXPECT_FALSE(tree_store::build_parallel(dir_.path() / "none.shard", 10, kCacheHeight));
}

TEST_F(TreeStoreTest, SmallShardsHaveTheirLeavesHeightsAndFileLengths) {
  struct Case {
    std::uint64_t size;
    std::uint64_t leaves;
    std::uint32_t height;
    std::uint64_t file_bytes;
  };
  // The file is a 68-byte head plus 32 bytes per base node: 4097 leaves at height 7 give (4096 >>
  // 7) + 1 = 33 nodes. An empty shard still counts as one leaf of zeros.
  const Case cases[] = {{32, 1, 0, 100}, {100, 4, 2, 100}, {0, 1, 0, 100}, {4097 * 32, 4097, 7, 68 + 33 * 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = random_bytes(c.size, 9);
    const std::filesystem::path p = shard("s.shard", bytes);
    auto tree = tree_store::build_parallel(p, c.size, kCacheHeight);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->leaf_count(), c.leaves);
    EXPECT_EQ(tree->cache_height(), c.height);
    EXPECT_EQ(tree->root(), reference_tree(bytes).root());
    ASSERT_TRUE(tree_store::save(p, *tree));
    EXPECT_EQ(std::filesystem::file_size(tree_path(p)), c.file_bytes);
    EXPECT_FALSE(std::filesystem::exists(tree_part_path(p)));
    auto loaded = tree_store::load(p, tree->root(), c.leaves, kCacheHeight);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->base(), tree->base());
  }
}

TEST_F(TreeStoreTest, LoadRefusesEveryFileThatIsNotThisShardsTree) {
  const std::string bytes = random_bytes(100, 5);
  const std::filesystem::path p = shard("7.shard", bytes);
  const core::Tree tree = *tree_store::build_parallel(p, 100, kCacheHeight);
  ASSERT_TRUE(tree_store::save(p, tree));
  const std::string good = read_bytes(tree_path(p));
  ASSERT_TRUE(tree_store::load(p, tree.root(), 4, kCacheHeight));

  // Check 8: a forged file for a shard file that changed to 200 bytes, with the
  // stored length and time of that file, passes the core reader and checks 6,
  // 7, 9 and 10; only the stored length's leaf count gives it away.
  const std::string changed = bytes + random_bytes(100, 6);
  write_file(p, changed);
  // The time must be read after the rewrite, or check 10 would refuse the forged file and hide
  // whether check 8 works.
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // 200 bytes make 7 leaves, while the tree has 4.
  const std::vector<std::uint8_t> forged =
      tree.to_file_bytes(200, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  EXPECT_TRUE(core::load_tree_file(core::ByteView(forged)));
  write_file(tree_path(p), std::string(forged.begin(), forged.end()));
  EXPECT_FALSE(tree_store::load(p, tree.root(), 4, kCacheHeight));

  write_file(p, bytes);
  ASSERT_TRUE(tree_store::save(p, tree));
  // This success is the baseline: each refusal that follows changes one argument or removes the
  // file.
  EXPECT_TRUE(tree_store::load(p, tree.root(), 4, kCacheHeight));
  core::Hash other = tree.root();
  other[0] ^= 1;
  EXPECT_FALSE(tree_store::load(p, other, 4, kCacheHeight));
  EXPECT_FALSE(tree_store::load(p, tree.root(), 5, kCacheHeight));
  // Zero leaves is refused before base_nodes, where leaf_count - 1 would wrap.
  EXPECT_FALSE(tree_store::load(p, tree.root(), 0, kCacheHeight));
  EXPECT_FALSE(tree_store::load(p, tree.root(), 4, 1));
  std::filesystem::remove(tree_path(p));
  EXPECT_FALSE(tree_store::load(p, tree.root(), 4, kCacheHeight));
  // The tree file is already gone, so both calls take the missing-file path, which counts as
  // success.
  EXPECT_TRUE(tree_store::remove(p));
  EXPECT_TRUE(tree_store::remove(p));
}

TEST_F(TreeStoreTest, SaveReplacesAnOldTreeFileAndAFailedSaveLeavesItAlone) {
  const std::filesystem::path p = shard("3.shard", random_bytes(5000, 7));
  const core::Tree tree = *tree_store::build_parallel(p, 5000, kCacheHeight);
  write_file(tree_path(p), "old");
  write_file(tree_part_path(p), "stale part");
  ASSERT_TRUE(tree_store::save(p, tree));
  EXPECT_TRUE(tree_store::load(p, tree.root(), tree.leaf_count(), kCacheHeight));
  const std::string saved = read_bytes(tree_path(p));

  // The successful save renamed its part file away, leaving the name free. A folder there makes
  // opening the part for writing fail, before the rename that would touch the tree file.
  std::filesystem::create_directory(tree_part_path(p));
  auto failed = tree_store::save(p, tree);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("3.tree.part"), std::string::npos) << failed.error().display();
  EXPECT_EQ(read_bytes(tree_path(p)), saved);
}

}  // namespace
}  // namespace velnar::node::storage
