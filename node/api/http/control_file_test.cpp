#include "node/api/http/control_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "node/shared/db/testing/db_testing.hpp"

namespace velnar::node::api::http {
namespace {

// Writes the control file in a child whose file size limit stops the write
// part way; the child's exit status is 0 when the write failed and left no file.
int write_past_size_limit(const std::filesystem::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(3);
    }
    Result<void> written = write_control_file(path, ControlInfo{4242, std::string(64, 'a')});
    if (written) {
      ::_exit(1);
    }
    std::error_code ec;
    ::_exit(std::filesystem::exists(path, ec) ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A control file cut short would send local tools to a port with a token that
// never answers: a failed write removes it, also over a file an earlier run left.
TEST(ControlFile, FailedWriteLeavesNoFile) {
  const struct {
    const char* name;
    bool stale_file;
  } cases[] = {{"no earlier file", false}, {"a file left by an earlier run", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::testing::TempDir dir;
    const std::filesystem::path path = dir.path() / kControlFileName;
    if (tc.stale_file) {
      std::ofstream(path) << R"({"port":1,"token":"old"})";
    }
    EXPECT_EQ(write_past_size_limit(path), 0) << "1: written, 2: file left behind, 3: no limit";
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace velnar::node::api::http
