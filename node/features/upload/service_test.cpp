/*
 * Runs the upload preparation on real files in temporary folders and checks the shards, manifest,
 * errors, log and progress it yields. The round-trip tests hash, encode and rebuild the shards a
 * second time with the codec and core calls and compare the results. Tests of a change, cancel or
 * write failure in mid-step compute a percentage, let a trigger on another thread act when the
 * progress cell reaches it, and retry up to six times because that thread may be late. WriteLimit
 * alters the file size limit and a signal handler of the whole process, so no other test may write
 * large files in the same process meanwhile.
 */
#include "node/features/upload/service.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "codec/manifest.hpp"
#include "codec/reed_solomon.hpp"
#include "codec/stream.hpp"
#include "core/leaf_source.hpp"
#include "core/merkle.hpp"
#include "node/features/upload/testing/upload_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::node::upload {
namespace {

using testing::pseudo_random;
using testing::read_file;
using testing::rebuild;
using testing::TempDir;
using testing::test_root_key;
using testing::write_file;
namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. When stat
// fails the test is marked failed and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted as text, which puts "10.shard"
// before "2.shard". A list compared with this one must be sorted the same way.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The data-only, recovery-only and a mixed k-subset of n = 3k shards.
std::vector<std::vector<std::uint32_t>> subsets(std::uint32_t k) {
  // For k = 4 the sets are data {0,1,2,3}, recovery {8,9,10,11} and mixed {1,4,8,10}: even i gives
  // 3i/2+1 (1, 4) and odd i gives 3k-1-i (10, 8). For k = 1 the mixed set is just {1}, the first
  // recovery shard.
  std::vector<std::uint32_t> data;
  std::vector<std::uint32_t> recovery;
  std::vector<std::uint32_t> mixed;
  for (std::uint32_t i = 0; i < k; ++i) {
    data.push_back(i);
    recovery.push_back(2 * k + i);  // the last k
    mixed.push_back(i % 2 == 0 ? 3 * i / 2 + 1 : 3 * k - 1 - i);
  }
  std::sort(mixed.begin(), mixed.end());
  mixed.erase(std::unique(mixed.begin(), mixed.end()), mixed.end());
  // Tops the set up with the lowest unused indexes should the two formulas ever meet, since a
  // rebuild needs k different shards.
  for (std::uint32_t i = 0; mixed.size() < k; ++i) {
    if (std::find(mixed.begin(), mixed.end(), i) == mixed.end()) {
      mixed.push_back(i);
    }
  }
  return {data, recovery, mixed};
}

TEST(PrepareFile, RoundTripsThroughEveryKindOfShardSubset) {
  // Shards up to one erasure piece (128 KiB) and longer ones, hashed as they are coded.
  const std::uint64_t sizes[] = {0, 1, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, 100'003, 300'000};
  for (std::uint32_t k : {1u, 2u, 4u}) {
    for (std::uint64_t size : sizes) {
      SCOPED_TRACE("k " + std::to_string(k) + " size " + std::to_string(size));
      TempDir dir;
      const auto plain = pseudo_random(size, static_cast<std::uint32_t>(size + k));
      const fs::path source = dir.path() / "photo.raw";
      write_file(source, plain);
      // Neither "staging" nor "pending-1" exists yet, so the call has to create both levels, and
      // the mode checks below cover the parent as well as the folder itself.
      const fs::path staging = dir.path() / "staging" / "pending-1";
      auto prepared = prepare_source(source, staging, test_root_key(), k, 1'700'000'000, PrepareControl());
      ASSERT_OK(prepared);

      // The expected layout is computed from the ciphertext length, not the plaintext length,
      // because it is the encrypted stream that is cut into k data shards.
      const auto layout = codec::Layout::create(codec::ciphertext_len(size), k);
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(prepared->name, "photo.raw");
      EXPECT_EQ(prepared->k, k);
      EXPECT_EQ(prepared->n, 3 * k);
      EXPECT_EQ(prepared->plaintext_len, size);
      EXPECT_EQ(prepared->data_len, codec::ciphertext_len(size));
      EXPECT_EQ(prepared->shard_bytes, layout->shard_bytes);
      EXPECT_EQ(prepared->dir, staging);
      ASSERT_EQ(prepared->shards.size(), 3 * k);

      // Exactly the shard files, owner-only, in an owner-only folder.
      std::vector<std::string> expected;
      for (std::uint32_t i = 0; i < 3 * k; ++i) {
        expected.push_back(std::to_string(i) + ".shard");
      }
      // Comparing the full listing also proves that no intermediate file of the preparation is
      // left beside the shards.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(staging), expected);
      EXPECT_EQ(mode_of(staging), 0700u);
      EXPECT_EQ(mode_of(dir.path() / "staging"), 0700u);

      auto manifest = codec::manifest::open(test_root_key(), prepared->manifest);
      ASSERT_TRUE(manifest.has_value());
      EXPECT_EQ(manifest->name, "photo.raw");
      EXPECT_EQ(manifest->plaintext_len, size);
      EXPECT_EQ(manifest->layout, *layout);
      EXPECT_EQ(manifest->created_at, 1'700'000'000u);
      for (const PreparedShard& shard : prepared->shards) {
        SCOPED_TRACE("shard " + std::to_string(shard.index));
        EXPECT_EQ(shard.path, staging / (std::to_string(shard.index) + ".shard"));
        EXPECT_EQ(mode_of(shard.path), 0600u);
        const auto bytes = read_file(shard.path);
        EXPECT_EQ(bytes.size(), prepared->shard_bytes);
        core::SliceSource slice(bytes);
        // The root is worked out again from the bytes on disk, so a shard hashed while it was
        // being coded must agree with what was really written.
        auto tree = core::Tree::build(slice, core::leaf_count(bytes.size()), kShardCacheHeight);
        ASSERT_TRUE(tree.has_value());
        EXPECT_EQ(shard.root, tree->root());
        EXPECT_EQ(shard.leaf_count, core::leaf_count(prepared->shard_bytes));
        EXPECT_EQ(manifest->leaf_counts[shard.index], shard.leaf_count);
        EXPECT_EQ(manifest->roots[shard.index].size(), 66u);
      }
      // Any k of the 3k shards must give back the plaintext; the three subsets cover no recovery
      // shard, only recovery shards, and a set spread over the index range.
      for (const auto& use : subsets(k)) {
        EXPECT_EQ(rebuild(*prepared, use), plain);
      }
    }
  }
}

TEST(PrepareFile, RecoveryShardsEqualOneEncodeOfTheWholeDataShards) {
  // Shards of a few MiB, coded in pieces by several threads, with a short
  // last piece: the recovery bytes are those of one call over whole shards.
  for (std::uint32_t k : {1u, 3u}) {
    SCOPED_TRACE("k " + std::to_string(k));
    TempDir dir;
    // Gives each shard a little over 3 MiB, that is 24 full pieces of 128 KiB and a tail of some 4
    // KiB. Taking off 100 bytes keeps the plaintext from dividing evenly among the shards.
    const std::uint64_t size = k * ((3u << 20) + 4096 + 320) - 100;
    write_file(dir.path() / "f", pseudo_random(size, 11));
    auto prepared = prepare_source(dir.path() / "f", dir.path() / "s", test_root_key(), k, 0, PrepareControl());
    ASSERT_OK(prepared);
    ASSERT_GT(prepared->shard_bytes, 3u << 20);
    std::vector<std::vector<std::uint8_t>> shards;
    for (const PreparedShard& shard : prepared->shards) {
      shards.push_back(read_file(shard.path));
    }
    // Shards are in index order, so the first k are the data shards and recovery shard r sits at
    // index k + r. The spans point into `shards`, which must not be changed while they are in use.
    std::vector<std::span<const std::uint8_t>> data(shards.begin(), shards.begin() + k);
    auto recovery = codec::rs_encode(data, 2 * k);
    ASSERT_TRUE(recovery.has_value());
    for (std::uint32_t r = 0; r < 2 * k; ++r) {
      EXPECT_TRUE((*recovery)[r] == shards[k + r]) << "recovery shard " << r;
    }
  }
}

TEST(PrepareFile, MatchesTheStreamAndLayoutVectors) {
  TempDir dir;
  write_file(dir.path() / "empty", {});
  auto empty = prepare_source(dir.path() / "empty", dir.path() / "s1", test_root_key(), 1, 0, PrepareControl());
  ASSERT_OK(empty);
  // The 68 stream bytes are padded to a shard of 128, and 128 bytes in leaves of 32 make the 4
  // leaves expected below. With k = 1 the recovery shards have the same size and leaf count.
  EXPECT_EQ(empty->data_len, 68u);  // one empty segment: header and tag
  EXPECT_EQ(empty->shard_bytes, 128u);
  for (const auto& shard : empty->shards) {
    EXPECT_EQ(shard.leaf_count, 4u);
  }
  // The data shard is the stream followed by zeros.
  const auto data0 = read_file(empty->shards[0].path);
  ASSERT_EQ(data0.size(), 128u);
  EXPECT_TRUE(std::all_of(data0.begin() + 68, data0.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<std::uint8_t>(data0.begin(), data0.begin() + 4),
            (std::vector<std::uint8_t>{'V', 'L', 'N', 'R'}));

  // One byte more than 1 MiB forces a second segment that holds a single byte. The stream is then
  // the 52-byte header, the plaintext and two 16-byte tags, which matches 52 + 16 = 68 for the
  // empty file.
  write_file(dir.path() / "two", pseudo_random(1'048'577, 9));
  auto two = prepare_source(dir.path() / "two", dir.path() / "s2", test_root_key(), 2, 0, PrepareControl());
  ASSERT_OK(two);
  EXPECT_EQ(codec::segment_count(1'048'577), 2u);
  EXPECT_EQ(two->data_len, 52u + 1'048'577u + 32u);
  // The stream is not a multiple of 64: the last data shard ends in zeros.
  const auto last = read_file(two->shards[1].path);
  ASSERT_EQ(last.size(), two->shard_bytes);
  // The first data shard is filled completely, so what remains of the stream is the used part of
  // the second one, and everything after it must be padding.
  const std::uint64_t used = two->data_len - two->shard_bytes;
  EXPECT_LT(used, two->shard_bytes);
  EXPECT_TRUE(std::all_of(last.begin() + static_cast<std::ptrdiff_t>(used), last.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(PrepareSource, RefusesWhatIsNeitherFileNorFolder) {
  TempDir dir;
  auto missing = prepare_source(dir.path() / "nope", dir.path() / "s", test_root_key(), 1, 0, PrepareControl());
  EXPECT_ERR(missing, AppError::Kind::Invalid);
  EXPECT_EQ(missing.error().text(), "File or folder not found.");
  // A FIFO exists but is neither a file nor a folder. Opening one for reading blocks until a
  // writer appears, so the refusal has to come from its type and not from an attempt to read it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto fifo = prepare_source(dir.path() / "fifo", dir.path() / "s", test_root_key(), 1, 0, PrepareControl());
  EXPECT_ERR(fifo, AppError::Kind::Invalid);
  auto plan = inspect_source(dir.path() / "nope");
  EXPECT_ERR(plan, AppError::Kind::Invalid);
}

// ---- a source changed while it is read ----

struct Change {
  const char* name;
  std::uint8_t at;  // progress percentage at which it happens
  // Receives the path of the file being read, for a folder that of the member, and runs on the
  // trigger's thread while the preparation is under way. A replacement file stands ready at the
  // same path with ".new" added.
  std::function<void(const fs::path&)> apply;
};

// The preparation of a file that `change` alters on the way: CONFLICT, and
// never a prepared upload that mixes two versions. Progress is watched from
// another thread, so a change that lands after the last look is retried.
void expect_conflict(const Change& change, bool folder) {
  SCOPED_TRACE(change.name);
  bool conflict = false;
  for (int attempt = 0; attempt < 6 && !conflict; ++attempt) {
    TempDir dir;
    // 24 MiB keeps the read going long enough for the other thread to see the first percent and
    // act before the file is finished.
    const auto plain = pseudo_random(24u << 20, 5);
    const fs::path file = folder ? dir.path() / "album" / "big.bin" : dir.path() / "big.bin";
    write_file(file, plain);
    testing::write_text(file.string() + ".new", "the replacement");
    auto [tx, rx] = runtime::make_watch<std::uint8_t>(0);
    PrepareControl control(std::move(tx));
    Result<PreparedFile> r = AppError::invalid("not run");
    {
      // The trigger is set up before the preparation starts, so no progress is missed, and its
      // block ends before the result is judged and the temporary folder goes away.
      testing::ProgressTrigger trigger(rx, change.at, [&] { change.apply(file); });
      r = prepare_source(folder ? file.parent_path() : file, dir.path() / "s", test_root_key(), 1, 0, control);
    }
    // A failure counts only as CONFLICT with this exact text. A success is allowed when the change
    // came too late, but for a file the shards must then hold the original bytes; k = 1, so data
    // shard 0 alone rebuilds them. For a folder the shards hold a tar archive, so they are not
    // compared with `plain`.
    if (!r) {
      EXPECT_ERR(r, ErrorCode::Conflict);
      EXPECT_EQ(r.error().text(), "The file changed or was deleted while it was being prepared.");
      conflict = true;
    } else if (!folder) {
      EXPECT_EQ(rebuild(*r, {0}), plain);  // the change came after the file was read
    }
  }
  EXPECT_TRUE(conflict);
}

std::vector<Change> changes() {
  return {
      {"append", 1,
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       }},
      {"mtime touched at equal length", 1,
       [](const fs::path& p) {
         // The second entry is the modification time. It becomes 1,000,000 seconds after the
         // epoch, in January 1970, which cannot equal that of a file just written, while the
         // length stays the same.
         struct timeval times[2] = {{1'000'000, 0}, {1'000'000, 0}};
         ::utimes(p.c_str(), times);
       }},
      {"replaced by rename", 1,
       [](const fs::path& p) {
         // The rename puts another file under the name, while a descriptor opened earlier still
         // reads the old one with its length and modification time unchanged. Looking at the open
         // descriptor's length and time alone would not reveal this.
         fs::rename(p.string() + ".new", p);
       }},
  };
}

TEST(PrepareFile, FailsWithConflictWhenTheSourceChangesWhileEncrypted) {
  for (const Change& change : changes()) {
    expect_conflict(change, false);
  }
}

// Packing is the first step of a folder, so a change at 1 percent falls while the member is being
// copied into the archive.
TEST(PrepareFolder, FailsWithConflictWhenAMemberChangesWhilePacked) {
  for (const Change& change : changes()) {
    expect_conflict(change, true);
  }
}

// ---- cancellation ----

TEST(PrepareSource, ACancelledControlStopsAtTheEntry) {
  TempDir dir;
  write_file(dir.path() / "f", {1, 2, 3});
  PrepareControl control;
  // The cancel comes before the call, so even the staging folder must not be created, and
  // prepare_file must check the control at its own entry too.
  control.cancel();
  auto r = prepare_source(dir.path() / "f", dir.path() / "s", test_root_key(), 1, 0, control);
  EXPECT_ERR(r, ErrorCode::Cancelled);
  EXPECT_EQ(r.error().text(), "The upload was cancelled.");
  EXPECT_FALSE(fs::exists(dir.path() / "s"));
  EXPECT_ERR(prepare_file(dir.path() / "f", dir.path() / "s", test_root_key(), 1, 0, control), ErrorCode::Cancelled);
}

TEST(PrepareSource, ACancelDuringEachStepEndsWithTheCancelledError) {
  // k = 1 and 3 shards on up to 3 threads: the steps' progress ranges follow
  // from the weights; each cancel lands inside one of them.
  struct Case {
    const char* step;
    bool folder;
    // Sets `at` to a percentage inside the step. The bounds are in hundredths of a percent and
    // b[i] is where step i starts, so (b[1] + b[2]) / 200 is the middle of the encrypt step in
    // percent.
    std::function<bool(const Meter::Bounds&, std::uint8_t&)> pick;
  };
  // With 3 threads the file's weights are about 16 for encrypting and 48 + 16 * 48 / 3 = 304 for
  // coding with hashing, in MiB. Encrypting then ends near 5 percent, and the cancels fall at
  // about 2, 52 and 76 percent. For the folder, packing adds a weight of 32 and ends near 9
  // percent, so its cancel falls at 4.
  const std::vector<Case> cases = {
      {"pack", true, [](const Meter::Bounds& b, std::uint8_t& at) { at = static_cast<std::uint8_t>(b[1] / 200); return true; }},
      {"encrypt", false, [](const Meter::Bounds& b, std::uint8_t& at) { at = static_cast<std::uint8_t>((b[1] + b[2]) / 200); return true; }},
      {"erasure", false, [](const Meter::Bounds& b, std::uint8_t& at) { at = static_cast<std::uint8_t>((b[2] + b[3]) / 200); return true; }},
      // The shards are hashed as they are coded: late in the erasure step.
      {"hashing", false, [](const Meter::Bounds& b, std::uint8_t& at) { at = static_cast<std::uint8_t>((b[2] + 3 * b[3]) / 400); return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The trigger runs on another thread and may be late on a busy machine,
    // so a cancel that lands after its step (a finished preparation, or a
    // folder's archive already gone) is tried again.
    bool landed = false;
    for (int attempt = 0; attempt < 6 && !landed; ++attempt) {
      TempDir dir;
      const std::uint64_t size = 16u << 20;
      const fs::path file = c.folder ? dir.path() / "album" / "big.bin" : dir.path() / "big.bin";
      write_file(file, pseudo_random(size, 3));
      const std::uint64_t packed = c.folder ? inspect_source(file.parent_path())->packed : size;
      // The bytes of all 3 shards. These weights must follow those the preparation gives its own
      // meter, or the percentages would point into a different step.
      const std::uint64_t m = codec::Layout::create(codec::ciphertext_len(packed), 1)->shard_bytes * 3;
      const std::uint64_t threads = parallelism(3);
      const Meter::Bounds b = c.folder ? bounds_of({2 * packed, packed, m + 16 * m / threads, 0})
                                       : bounds_of({0, packed, m + 16 * m / threads, 0});
      std::uint8_t at = 0;
      c.pick(b, at);
      auto [tx, rx] = runtime::make_watch<std::uint8_t>(0);
      PrepareControl control(std::move(tx));
      Result<PreparedFile> r = AppError::invalid("not run");
      {
        // The cell starts at 0, so a target of 0 would not wait for any work. With one thread the
        // encrypt step ends at 1.92 percent and its middle rounds down to 0, which is raised to 1.
        // The captured copy of the control shares its state with the one being used, so the cancel
        // reaches the running preparation.
        testing::ProgressTrigger trigger(rx, std::max<std::uint8_t>(at, 1), [control] { control.cancel(); });
        r = prepare_source(c.folder ? file.parent_path() : file, dir.path() / "s", test_root_key(), 1, 0, control);
      }
      if (r) {
        continue;
      }
      EXPECT_ERR(r, ErrorCode::Cancelled);
      // A failed packing leaves its partial archive for the caller's clean-up.
      landed = !c.folder || fs::exists(dir.path() / "s" / "album.tar");
    }
    EXPECT_TRUE(landed);
  }
}

// Makes every later write past 1 MiB in this process fail with EFBIG (the
// signal it would raise is ignored) until destroyed.
class WriteLimit {
 public:
  // Saves the current limit and ignores SIGXFSZ, whose default action would end the process at the
  // first oversized write instead of letting it return EFBIG. The limit itself stays as it was
  // until apply.
  WriteLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  // The limit goes back before the signal handler, so no write can hit the low limit while the
  // default action is in force again.
  ~WriteLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  WriteLimit(const WriteLimit&) = delete;
  WriteLimit& operator=(const WriteLimit&) = delete;
  void apply() const {
    struct rlimit lower = saved_;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again and the destructor would fail to restore it. The limit applies to the
    // offset within each file, so files below 1 MiB can still be written.
    lower.rlim_cur = 1u << 20;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST(PrepareSource, AWriteFailingInOneWorkerEndsTheStepUnlessACancelCameWithIt) {
  // k = 2: 6 shards, cipher.bin and the data shards written by the encrypt
  // workers, the recovery shards by the erasure workers. Writes start to
  // fail halfway through the step; with a cancel at the same moment, the
  // cancel is the answer.
  struct Case {
    const char* name;
    bool erasure;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"encrypt", false, false}, {"erasure", true, false}, {"encrypt with cancel", false, true},
      {"erasure with cancel", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool landed = false;
    for (int attempt = 0; attempt < 6 && !landed; ++attempt) {
      TempDir dir;
      const std::uint64_t size = 24u << 20;
      write_file(dir.path() / "big.bin", pseudo_random(size, 9));
      const std::uint64_t m = codec::Layout::create(codec::ciphertext_len(size), 2)->shard_bytes * 6;
      const Meter::Bounds b = bounds_of({0, size, m, 16 * m / parallelism(6)});
      // With 6 threads the weights are about 24, 72 and 192 MiB, so encrypting ends near 8.3
      // percent and the second bound lies near 33.3. The targets are then 4 percent for encrypting
      // and 20 for erasure coding.
      const auto at = static_cast<std::uint8_t>(c.erasure ? (b[2] + b[3]) / 200 : (b[1] + b[2]) / 200);
      auto [tx, rx] = runtime::make_watch<std::uint8_t>(0);
      PrepareControl control(std::move(tx));
      // Declared before the trigger, whose callback refers to it, and destroyed at the end of
      // every attempt, also on `continue`. Otherwise the next attempt could not write its 24 MiB
      // source.
      WriteLimit limit;
      Result<PreparedFile> r = AppError::invalid("not run");
      {
        testing::ProgressTrigger trigger(rx, std::max<std::uint8_t>(at, 1), [&limit, &c, control] {
          // The limit drops before the cancel, so a worker may meet the write error first; the
          // answer must still be the cancelled error.
          limit.apply();
          if (c.cancel) {
            control.cancel();
          }
        });
        r = prepare_source(dir.path() / "big.bin", dir.path() / "s", test_root_key(), 2, 0, control);
      }
      if (r) {
        continue;  // the trigger came after the last write
      }
      if (c.cancel) {
        EXPECT_ERR(r, ErrorCode::Cancelled);
      } else {
        EXPECT_ERR(r, AppError::Kind::Storage);
        // "File too large" is the system's text for EFBIG, so this shows that the failure came
        // from the lowered limit and not from some other storage error.
        EXPECT_NE(r.error().display().find("File too large"), std::string::npos) << r.error().display();
      }
      landed = true;
    }
    EXPECT_TRUE(landed);
  }
}

TEST(Fingerprint, ACancelBeatsAnIoErrorOfAnotherShard) {
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir.path() / (std::to_string(i) + ".shard"));
    write_file(paths.back(), pseudo_random(1u << 16, static_cast<std::uint32_t>(i)));
  }
  // Shard 0 is the first in order, so even a single thread has both the missing file and the
  // cancel to deal with in the loop below.
  paths[0] = dir.path() / "missing.shard";  // fails with an I/O error
  {
    Meter meter{PrepareControl()};
    auto r = fingerprint(paths, paths.size(), meter, 4);
    EXPECT_ERR(r, AppError::Kind::Storage);
  }
  for (std::size_t threads : {1u, 3u, 6u}) {
    SCOPED_TRACE(threads);
    PrepareControl control;
    control.cancel();
    Meter meter(control);
    auto r = fingerprint(paths, paths.size(), meter, threads);
    EXPECT_ERR(r, ErrorCode::Cancelled);
  }
  // Without a fault: every root, in shard order, whatever the thread count.
  paths[0] = dir.path() / "0.shard";
  Meter meter{PrepareControl()};
  auto one = fingerprint(paths, paths.size(), meter, 1);
  // Asks for more threads than there are shards, which is capped at 6. At 64 KiB each, the shards
  // are below the split size, so each is hashed as one unit.
  auto many = fingerprint(paths, paths.size(), meter, 0 + 16);
  ASSERT_OK(one);
  ASSERT_OK(many);
  EXPECT_EQ(*one, *many);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*one)[i], *commit(paths[i], nullptr));
  }
}

// A shard above 1 MiB is hashed in separate units whose results are joined, and the joined root
// must equal that of a tree built over the whole file. 1 MiB + 32 leaves a last unit of a single
// leaf, 1 MiB + 7 one of a partial leaf, and 3 MiB + 4160 gives four units, the last with 130
// leaves.
TEST(Fingerprint, RootsOfShardsSplitAcrossThreadsEqualTheirWholeTrees) {
  // Sizes around the 1 MiB split unit, with short last units and leaves.
  const std::uint64_t sizes[] = {(1u << 20) - 32, 1u << 20, (1u << 20) + 32, (1u << 20) + 7, 2u << 20,
                                 (3u << 20) + 4096 + 64, (5u << 20) - 5, 9u << 20};
  TempDir dir;
  std::vector<fs::path> paths;
  for (std::uint64_t size : sizes) {
    paths.push_back(dir.path() / (std::to_string(size) + ".shard"));
    write_file(paths.back(), pseudo_random(size, static_cast<std::uint32_t>(size)));
  }
  for (std::size_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    Meter meter{PrepareControl()};
    // The total of 1 is far below the bytes that will be counted; the meter accepts that, and the
    // roots do not depend on it.
    meter.begin(Step::Fingerprint, 1);
    auto roots = fingerprint(paths, paths.size(), meter, threads);
    ASSERT_OK(roots);
    ASSERT_EQ(roots->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      const auto bytes = read_file(paths[i]);
      core::SliceSource slice(bytes);
      auto tree = core::Tree::build(slice, core::leaf_count(bytes.size()), kShardCacheHeight);
      ASSERT_TRUE(tree.has_value());
      EXPECT_EQ((*roots)[i].first, tree->root());
      EXPECT_EQ((*roots)[i].second, core::leaf_count(sizes[i]));
    }
  }
}

// ---- progress ----

TEST(Meter, PublishesARisingPercentageThatStaysBelow100) {
  auto [tx, rx] = runtime::make_watch<std::uint8_t>(0);
  Meter meter{PrepareControl(std::move(tx))};
  // The weights add up to 2000, so encrypting covers 0 to 5 percent, erasure 5 to 20 and
  // fingerprint 20 to 100. Half of the encrypt step is 2.5, shown as 2; the excess of 1000 over
  // 300 stops at 20; the finished last step would be 100 and is held at 99.
  meter.set_bounds(bounds_of({0, 100, 300, 1600}));
  std::vector<std::uint8_t> seen;
  auto look = [&, rx = rx] { seen.push_back(rx.get()); };
  meter.begin(Step::Encrypt, 100);
  look();
  meter.add(50);
  look();
  meter.begin(Step::Erasure, 300);
  look();
  meter.add(1000);  // more than the step's total
  look();
  meter.begin(Step::Encrypt, 10);  // a step going back never lowers the cell
  look();
  meter.begin(Step::Fingerprint, 1600);
  meter.add(1600);
  look();
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 2, 5, 20, 20, 99}));
  // Packing never began, so its entry stays empty, while the encrypt and fingerprint steps that
  // did begin have a time.
  const auto ms = meter.step_ms();
  EXPECT_FALSE(ms[0].has_value());
  EXPECT_TRUE(ms[1].has_value() && ms[3].has_value());
}

TEST(PrepareSource, LogsTheTimeOfEachStepThatRan) {
  TempDir dir;
  write_file(dir.path() / "album" / "a.bin", pseudo_random(1000, 1));
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    // A new capture for each run, so the single event expected below belongs to this run alone.
    telemetry::LogCapture capture;
    const fs::path source = folder ? dir.path() / "album" : dir.path() / "album" / "a.bin";
    ASSERT_OK(prepare_source(source, dir.path() / (folder ? "s1" : "s2"), test_root_key(), 1, 0, PrepareControl()));
    const auto events = capture.events(telemetry::Level::Info, "velnar_node::upload");
    ASSERT_EQ(events.size(), 1u);
    // The message is compared as a whole, so rewording the log line means changing it here as
    // well.
    EXPECT_EQ(events[0].message, "thời gian từng bước chuẩn bị file");
    EXPECT_EQ(events[0].has_field("pack_ms"), folder);
    for (const char* name : {"encrypt_ms", "erasure_ms", "fingerprint_ms"}) {
      EXPECT_TRUE(events[0].has_field(name)) << name;
    }
  }
}

TEST(PrepareSource, ProgressOnlyRisesAndStaysBelow100) {
  TempDir dir;
  write_file(dir.path() / "album" / "a.bin", pseudo_random(3u << 20, 1));
  write_file(dir.path() / "album" / "b.bin", pseudo_random(1u << 20, 2));
  auto [tx, rx] = runtime::make_watch<std::uint8_t>(0);
  PrepareControl control(std::move(tx));
  std::vector<std::uint8_t> seen;
  std::atomic<bool> done{false};
  // The watcher has its own copy of the receiver, since marking a value as seen changes it. It
  // polls without pause and may still miss values, so the test checks their order and that there
  // are several, not an exact list.
  std::thread watcher([&, rx = rx]() mutable {
    while (!done.load()) {
      if (rx.has_changed()) {
        seen.push_back(rx.get_and_mark_seen());
      }
    }
  });
  auto r = prepare_source(dir.path() / "album", dir.path() / "s", test_root_key(), 2, 0, control);
  // The watcher must be stopped and joined before `seen` is used here, as the vector has no lock.
  // The join also comes before ASSERT_OK, because returning early with a running std::thread would
  // terminate the process.
  done.store(true);
  watcher.join();
  ASSERT_OK(r);
  // Adds the final value, which the watcher may have missed when it was told to stop. It has to
  // lie between 90 and 99, as a finished preparation does not report 100.
  seen.push_back(rx.get());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen.back(), 99);
  EXPECT_GE(seen.back(), 90);
  EXPECT_GT(seen.size(), 3u);
}

}  // namespace
}  // namespace velnar::node::upload
