#include "desktop/picker/picker.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ipc/testing/test_files.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::desktop::picker {
namespace {

namespace fs = std::filesystem;

// Members are built in declaration order, so temp_ must stay ahead of dir_, which copies its path.
// They go in reverse, so the runtime is gone before the temporary folder object.
class PickerTest : public ::testing::Test {
 protected:
  PickerTest() {
    fs::create_directories(dir_);
    ::unsetenv(std::string(kTestPickVariable).c_str());
  }
  ~PickerTest() override { ::unsetenv(std::string(kTestPickVariable).c_str()); }
  // Makes missing parent folders first; a size of 0 still creates an empty file, which counts in
  // the walk.
  void write(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  ipc::OrderedIpcResult pick_with(Chooser chooser, SourceKind kind) {
    return node::runtime::block_on(runtime_.executor(), pick(std::move(chooser), kind));
  }

  desktop::testing::TempDir temp_{"velnar-picker"};
  const fs::path dir_ = temp_.path();
  node::runtime::Runtime runtime_{2};
};

TEST_F(PickerTest, MeasuresFoldersWithoutFollowingLinks) {
  fs::create_directories(dir_ / "empty");
  write(dir_ / "tree/a.bin", 10);
  write(dir_ / "tree/sub/b.bin", 32);
  write(dir_ / "tree/sub/deeper/c.bin", 0);
  write(dir_ / "big.bin", 5000);
  fs::create_symlink(dir_ / "big.bin", dir_ / "tree/link-to-big");
  // A link back to its own ancestor: a walk that followed it would go round in the tree instead of
  // ending with the right totals.
  fs::create_symlink(dir_ / "tree", dir_ / "tree/sub/cycle");
  fs::create_symlink(dir_ / "big.bin", dir_ / "a-link");
  struct Case {
    fs::path path;
    SourceKind kind;
    std::uint64_t size;
    std::uint64_t count;
    std::string name;
  };
  // The tree holds 10 + 32 + 0 = 42 bytes in 3 files; following link-to-big would add 5000. Asking
  // for it as a file gives the same totals, since the kind does not steer the walk. A link chosen
  // directly measures 0 bytes and 0 files.
  const std::vector<Case> cases = {
      {dir_ / "empty", SourceKind::Folder, 0, 0, "empty"},
      {dir_ / "tree", SourceKind::Folder, 42, 3, "tree"},
      {dir_ / "tree", SourceKind::File, 42, 3, "tree"},
      {dir_ / "big.bin", SourceKind::Folder, 5000, 1, "big.bin"},
      {dir_ / "a-link", SourceKind::File, 0, 0, "a-link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto m = measure(c.path, c.kind);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->path, c.path.string());
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->size_bytes, c.size);
    EXPECT_EQ(m->file_count, c.count);
  }
}

TEST_F(PickerTest, NamesAndPathsAreShownAsGivenAndLossily) {
  EXPECT_EQ(display_name("/"), "/");
  EXPECT_EQ(display_name("a/.."), "a/..");
  EXPECT_EQ(display_name("some/dir/"), "some/dir/");
  EXPECT_EQ(display_name("x/file.txt"), "file.txt");

  const std::string bad = std::string("n\xff") + "me.bin";
  write(dir_ / bad, 3);
  auto m = measure(dir_ / bad, SourceKind::File);
  ASSERT_TRUE(m);
  // The byte 0xFF cannot occur in UTF-8, so the shown name has U+FFFD (EF BF BD) in its place. The
  // size shows that the file was still opened by its real name.
  EXPECT_EQ(m->name, "n\xEF\xBF\xBDme.bin");
  EXPECT_EQ(m->size_bytes, 3u);

  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  write(dir_ / "rel/x.bin", 7);
  auto rel = measure("rel", SourceKind::Folder);
  // The working folder belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  fs::current_path(old);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->path, "rel");
  EXPECT_EQ(rel->size_bytes, 7u);
}

TEST_F(PickerTest, AMissingPathFailsWithItsName) {
  auto m = measure(dir_ / "nope", SourceKind::File);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, "INVALID_INPUT");
  // rfind() with position 0 matches only at the start. The reason after the colon comes from the
  // system and is left open.
  EXPECT_EQ(m.error().message.rfind("Cannot read " + (dir_ / "nope").string() + ": ", 0), 0u) << m.error().message;
}

// Root reads every folder, so the unreadable case runs as nobody in a child.
TEST_F(PickerTest, AnUnreadableSubfolderFailsTheWholeWalk) {
  write(dir_ / "top/ok/a.bin", 5);
  write(dir_ / "top/locked/b.bin", 5);
  // The child may run as another user, so each folder on the way except the locked one is opened
  // to everyone.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(dir_ / "top", fs::perms::all);
  fs::permissions(dir_ / "top/ok", fs::perms::all);
  fs::permissions(dir_ / "top/locked", fs::perms::none);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, because a process that has given up root may no longer change it.
    // Without root nothing needs dropping: the mode without permissions already shuts out the
    // owner.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(3);
    }
    auto m = measure(dir_ / "top", SourceKind::Folder);
    // The child reports through the pipe and leaves with _exit(), so it neither runs the fixture's
    // cleanup nor continues with the parent's tests.
    const std::string out = m ? "ok" : m.error().message;
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own writing end by now; otherwise read() would never see the end of
  // the data.
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 3 means that the child could not change user, which must not pass for a result of the
  // walk.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got.rfind("Cannot read " + (dir_ / "top/locked").string() + ": ", 0), 0u) << got;
}

TEST_F(PickerTest, TheRequestTakesTheKindInItsForms) {
  struct Case {
    std::string text;
    std::optional<SourceKind> kind;
  };
  // Unknown keys are ignored, but an array with a second element is not. Names are case-sensitive,
  // and a bare string is no request.
  const std::vector<Case> cases = {
      {R"({"kind":"file"})", SourceKind::File},
      {R"({"kind":"folder","other":1})", SourceKind::Folder},
      {R"(["folder"])", SourceKind::Folder},
      {R"({"kind":{"file":null}})", SourceKind::File},
      {R"({"kind":"File"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["file","folder"])", std::nullopt},
      {R"("file")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = core::parse_json(c.text);
    // Each text is valid JSON, so a missing kind below comes from read_request() and not from the
    // parser.
    ASSERT_TRUE(parsed);
    auto kind = read_request(*parsed);
    EXPECT_EQ(kind.has_value(), c.kind.has_value());
    if (kind && c.kind) {
      EXPECT_EQ(*kind, *c.kind);
    }
  }
  // A repeated key never reaches the reader: the strict parse refuses it.
  EXPECT_FALSE(core::parse_json(R"({"kind":"file","kind":"folder"})"));
}

TEST_F(PickerTest, TheChooserAnswersNullOnCancelAndTheTestPathSkipsIt) {
  // Counts the calls of the two choosers that increment it; the checks below use it to tell
  // whether a chooser was opened.
  int opened = 0;
  Chooser cancel = [&opened](SourceKind, std::function<void(std::optional<std::string>)> done) {
    ++opened;
    // Answers from another thread, after the chooser itself may have returned, as a native dialog
    // can.
    std::thread([done = std::move(done)] { done(std::nullopt); }).detach();
  };
  node::telemetry::LogCapture capture;
  auto none = pick_with(cancel, SourceKind::File);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_TRUE(capture.events().empty());

  // Lets the callback be destroyed unanswered. pick() must then see a closed channel and give null
  // instead of hanging.
  Chooser dropped = [&opened](SourceKind, std::function<void(std::optional<std::string>)>) { ++opened; };
  auto gone = pick_with(dropped, SourceKind::Folder);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());

  write(dir_ / "f/one.bin", 11);
  Chooser choose = [this](SourceKind kind, std::function<void(std::optional<std::string>)> done) {
    EXPECT_EQ(kind, SourceKind::Folder);
    // Answers before the chooser returns, so the channel has to hold the value until pick() starts
    // to receive.
    done((dir_ / "f").string());
  };
  auto chosen = pick_with(choose, SourceKind::Folder);
  ASSERT_TRUE(chosen);
  // The keys in the record's own order, not sorted.
  EXPECT_EQ(chosen->dump(), nlohmann::ordered_json({{"path", (dir_ / "f").string()},
                                                    {"name", "f"},
                                                    {"kind", "folder"},
                                                    {"size_bytes", 11},
                                                    {"file_count", 1}})
                                .dump());
  EXPECT_EQ(chosen->dump().rfind(R"({"path":)", 0), 0u) << chosen->dump();
  EXPECT_EQ(opened, 2);

  ::setenv(std::string(kTestPickVariable).c_str(), "", 1);
  // An empty variable counts as unset, so the chooser opens a third time.
  EXPECT_TRUE(pick_with(cancel, SourceKind::File)->is_null());
  EXPECT_EQ(opened, 3);

  ::setenv(std::string(kTestPickVariable).c_str(), (dir_ / "f").c_str(), 1);
  auto seam = pick_with(cancel, SourceKind::File);
  // Still 3: with a path in the variable the chooser is skipped.
  EXPECT_EQ(opened, 3);
  ASSERT_TRUE(seam);
  // The path is a folder, yet the answer repeats the kind that was asked for.
  EXPECT_EQ((*seam)["kind"], "file");
  EXPECT_EQ((*seam)["file_count"], 1);
  auto warns = capture.events(node::telemetry::Level::Warn, kPickerTarget);
  // Checked before the next pick, which logs a warning of its own.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "VELNAR_TEST_PICK: bỏ qua hộp chọn file (chỉ dùng khi test)");
  EXPECT_EQ(warns[0].field("path"), (dir_ / "f").string());

  ::setenv(std::string(kTestPickVariable).c_str(), (dir_ / "missing").c_str(), 1);
  auto missing = pick_with(cancel, SourceKind::File);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "INVALID_INPUT");
}

TEST_F(PickerTest, TheCommandRejectsAnUnreadableRequestAsText) {
  auto command = make_picker([](SourceKind, std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  });
  auto bad = core::parse_json(R"({"kind":"disk"})");
  ASSERT_TRUE(bad);
  // The outer result fails here, so the caller gets text and no IpcError. The text must name both
  // the argument and the command.
  auto rejected = node::runtime::block_on(runtime_.executor(), command(*bad));
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().find("`req`"), std::string::npos);
  EXPECT_NE(rejected.error().find("`pick_upload_source`"), std::string::npos);
  auto good = core::parse_json(R"({"kind":"file"})");
  auto answered = node::runtime::block_on(runtime_.executor(), command(*good));
  ASSERT_TRUE(answered);
  // Two layers: the first assertion says that the request was accepted, this one that picking
  // raised no IpcError. Only then is the null of a cancel read.
  ASSERT_TRUE(*answered);
  EXPECT_TRUE((*answered)->is_null());
}

}  // namespace
}  // namespace velnar::desktop::picker
