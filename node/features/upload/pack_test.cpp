/*
 * Packs real folders with pack_folder and prepare_source and judges the result from outside: tar
 * extracts the archive and diff compares it with the source tree. Other tests check the size
 * estimates, the handling of links, cancellation and an unreadable file. Each test builds its
 * files in its own TempDir. pack_folder writes the archive directly, while prepare_source encrypts
 * and shards it, so those tests call rebuild to get the archive's bytes back before extracting
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "node/features/upload/names.hpp"
#include "node/features/upload/service.hpp"
#include "node/features/upload/testing/upload_fixture.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node::upload {
namespace {

using testing::pseudo_random;
using testing::read_file;
using testing::rebuild;
using testing::TempDir;
using testing::test_root_key;
using testing::write_file;
using testing::write_text;
namespace fs = std::filesystem;

// Gives the shell's raw wait status, not an exit code: 0 means the command succeeded, while an
// exit code of 1 shows up as 256 on Linux.
int sh(const std::string& command) { return std::system(command.c_str()); }

// Single quotes keep the shell from splitting or expanding the path, so the path must not contain
// one itself.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A folder with nesting, an empty folder, an empty file and names longer
// than the tar header's 100 bytes.
fs::path sample_folder(const fs::path& base) {
  const fs::path root = base / "album";
  write_text(root / "a.txt", "alpha");
  write_file(root / "empty.bin", {});
  write_file(root / "deep" / "er" / "b.bin", pseudo_random(70'000, 1));
  fs::create_directories(root / "hollow");
  // 120 bytes put the file's own name past the limit; the 101-byte folder below does the same for
  // a folder and for the file inside it.
  const std::string long_name(120, 'n');
  write_text(root / long_name, "long file name");
  write_text(root / std::string(101, 'd') / std::string(99, 'f'), "long folder name");
  return root;
}

// Extracts `archive` into `into` with GNU tar and compares it with `source`
// by `diff -r`, links not followed.
void expect_extracts_to(const fs::path& archive, const fs::path& into, const fs::path& source) {
  fs::create_directories(into);
  // ASSERT leaves only this helper, so the calling test goes on after a failed extraction.
  ASSERT_EQ(sh("tar -xf " + quoted(archive) + " -C " + quoted(into)), 0);
  // The archive's entries start with the folder's name, so the copy lies one level below `into`.
  EXPECT_EQ(sh("diff -r --no-dereference " + quoted(into / source.filename()) + " " + quoted(source)), 0);
}

TEST(PackFolder, GivesAnArchiveThatTarExtractsToTheSourceAndMatchesTheEstimate) {
  TempDir dir;
  const fs::path root = sample_folder(dir.path());
  auto plan = inspect_source(root);
  ASSERT_OK(plan);
  EXPECT_EQ(plan->name, "album");
  EXPECT_TRUE(plan->is_folder);
  EXPECT_TRUE(plan->estimated);
  EXPECT_EQ(plan->files, 5u);
  // File contents only; tar headers and padding count towards `packed` instead.
  EXPECT_EQ(plan->size, 5u + 0 + 70'000 + 14 + 16);
  Meter meter{PrepareControl()};
  // The four weights are for packing, encryption, erasure coding and fingerprinting. Only packing
  // runs here, so it gets the whole range.
  meter.set_bounds(bounds_of({1, 0, 0, 0}));
  meter.begin(Step::Pack, plan->packed);
  // The archive lies beside the packed folder, not in it, so it can't become one of its own
  // members.
  const fs::path archive = dir.path() / "out" / "album.tar";
  fs::create_directories(archive.parent_path());
  ASSERT_OK(pack_folder(root, "album", archive, meter));
  // Without links the estimate is the archive's length.
  EXPECT_EQ(fs::file_size(archive), plan->packed);
  expect_extracts_to(archive, dir.path() / "x", root);
}

TEST(InspectSource, EstimatesAnEmptyFolderAndMeasuresAFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "void");
  auto plan = inspect_source(dir.path() / "void");
  ASSERT_OK(plan);
  // 1536 is one 512-byte header for the folder itself plus the 1024 zero bytes that end a tar
  // archive.
  EXPECT_EQ(*plan, (SourcePlan{"void", 0, 0, 1536, true, true}));
  write_file(dir.path() / "f.bin", pseudo_random(777, 2));
  EXPECT_EQ(*inspect_source(dir.path() / "f.bin"), (SourcePlan{"f.bin", 777, 1, 777, false, false}));
  // The entry estimates around the long-name limits.
  EXPECT_EQ(tar_file_estimate(100, 1), 1024u);
  // One byte past 100 costs two more blocks: a header for the extra long-name entry and a block
  // for the name.
  EXPECT_EQ(tar_file_estimate(101, 0), 512u + 1024u);
  EXPECT_EQ(tar_folder_estimate(99), 512u);
  // A folder reaches the limit one byte sooner than a file, since tar ends its name with a slash.
  EXPECT_EQ(tar_folder_estimate(100), 512u + 1024u);
}

TEST(PrepareFolder, UploadsTheArchiveUnderItsNameAndDeletesIt) {
  TempDir dir;
  const fs::path root = sample_folder(dir.path());
  fs::create_directories(dir.path() / "void");
  for (const fs::path& source : {root, dir.path() / "void"}) {
    SCOPED_TRACE(source.filename().string());
    const fs::path staging = dir.path() / "s" / source.filename();
    auto prepared = prepare_source(source, staging, test_root_key(), 2, 0, PrepareControl());
    ASSERT_OK(prepared);
    const std::string tar_name = source.filename().string() + ".tar";
    EXPECT_EQ(prepared->name, tar_name);
    EXPECT_FALSE(fs::exists(staging / tar_name));
    // Encryption writes straight into the data shards, so no separate ciphertext file is left
    // either.
    EXPECT_FALSE(fs::exists(staging / "cipher.bin"));
    const auto tar = rebuild(*prepared, {1, 3, 5});
    if (source.filename() == "void") {
      EXPECT_EQ(tar.size(), 1536u);
    }
    write_file(dir.path() / "got" / tar_name, tar);
    expect_extracts_to(dir.path() / "got" / tar_name, dir.path() / "x" / source.filename(), source);
  }
}

TEST(PrepareFolder, FollowsOnlyLinksThatStayInsideAndStoresTheOthersAsLinks) {
  TempDir dir;
  const std::string secret = "secret-key-material-0123456789";
  write_text(dir.path() / "outside" / "id_ed25519", secret);
  const fs::path root = dir.path() / "album";
  write_text(root / "real" / "inner.txt", "inner data");
  fs::create_symlink("real/inner.txt", root / "to_file");
  fs::create_symlink("real", root / "to_dir");
  // One absolute link to a folder and one relative link to a file, so both ways out of the tree
  // are covered.
  fs::create_symlink(dir.path() / "outside", root / "to_outside");
  fs::create_symlink("../outside/id_ed25519", root / "to_outside_file");
  fs::create_symlink("missing", root / "dangling");
  // Points back at the album, as `self` does; following either would make the walk descend without
  // end.
  fs::create_symlink("..", root / "real" / "up");
  fs::create_symlink(".", root / "self");

  auto prepared = prepare_source(root, dir.path() / "s", test_root_key(), 1, 0, PrepareControl());
  ASSERT_OK(prepared);
  const auto tar = rebuild(*prepared, {0});
  const std::string text(tar.begin(), tar.end());
  // Tar doesn't compress, so the content of a followed outside file would appear here byte for
  // byte.
  EXPECT_EQ(text.find(secret), std::string::npos);

  const fs::path archive = dir.path() / "album.tar";
  write_file(archive, tar);
  const fs::path x = dir.path() / "x";
  fs::create_directories(x);
  ASSERT_EQ(sh("tar -xf " + quoted(archive) + " -C " + quoted(x)), 0);
  // The checks below use symlink_status because a plain status call would follow a stored link and
  // accept it as the file or folder it names.
  const fs::path got = x / "album";
  // Inside: followed, stored as what they point at.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(got / "to_file")));
  EXPECT_EQ(read_file(got / "to_file"), read_file(root / "real" / "inner.txt"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(got / "to_dir")));
  EXPECT_EQ(read_file(got / "to_dir" / "inner.txt"), read_file(root / "real" / "inner.txt"));
  // Outside, dangling or up the walk: links, never read.
  for (const char* name : {"to_outside", "to_outside_file", "dangling", "self", "real/up", "to_dir/up"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(got / name)));
    EXPECT_EQ(fs::read_symlink(got / name), fs::read_symlink(root / name));
  }
}

TEST(PackFolder, ACancelledUploadFailsAtTheFirstArchiveWrite) {
  TempDir dir;
  const fs::path root = sample_folder(dir.path());
  PrepareControl control;
  // Set before packing starts, so the result doesn't depend on timing.
  control.cancel();
  Meter meter(control);
  auto r = pack_folder(root, "album", dir.path() / "album.tar", meter);
  EXPECT_ERR(r, ErrorCode::Cancelled);
}

// Runs `check` as an unprivileged user: in a child that drops root first
// when the test runs as root. True when it held.
bool as_unprivileged(const fs::path& tree, const std::function<bool()>& check) {
  // Root ignores permission bits, so a file of mode 0 would still be readable; other users can run
  // the check in this process.
  if (::geteuid() != 0) {
    return check();
  }
  constexpr uid_t kNobody = 65534;
  // The child must own the tree to read it and to create files in it. lchown changes a link itself
  // and not its target, and the iterator leaves out `tree`, which is why it gets its own call.
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    (void)::lchown(e.path().c_str(), kNobody, kNobody);
  }
  (void)::chown(tree.c_str(), kNobody, kNobody);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and counts as a failed check.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PackFolder, AnUnreadableMemberIsAPackingError) {
  TempDir dir;
  const fs::path root = sample_folder(dir.path());
  // Mode 0 shuts out the owner too, so handing the file to the unprivileged user doesn't make it
  // readable.
  fs::permissions(root / "a.txt", fs::perms::none);
  EXPECT_TRUE(as_unprivileged(dir.path(), [&] {
    Meter meter{PrepareControl()};
    auto r = pack_folder(root, "album", dir.path() / "album.tar", meter);
    // Returned as a bool because a gtest failure recorded in a forked child would never reach the
    // parent. `!r` comes first since only a failed result has an error to look at.
    return !r && r.error().kind() == AppError::Kind::Storage &&
           r.error().text().rfind("Could not pack the folder: ", 0) == 0 &&
           r.error().text().find("Permission denied") != std::string::npos;
  }));
}

}  // namespace
}  // namespace velnar::node::upload
