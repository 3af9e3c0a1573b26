/*
 * Runs the WSL probe against shell scripts that play the launcher, so its answers can be checked
 * on a host without WSL. Each case gets its own temporary folder, where the script leaves a file
 * with the arguments it received.
 */
#include "node/shared/integrations/prover/wsl_probe.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/shared/integrations/prover/testing/shard_files.hpp"
#include "node/shared/runtime/testing/run_task.hpp"

namespace velnar::node::prover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for wsl.exe that records its arguments, then runs `body`.
fs::path write_probe_launcher(const fs::path& dir, const std::string& body) {
  const fs::path path = dir / "wsl.exe";
  std::ofstream(path) << "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" << (dir / "ran").string() << "'\n" << body << "\n";
  // Without the execute permission the script could not be started.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string recorded(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WslProbe, AnswersWhetherTheDistributionRuns) {
  struct Case {
    const char* name;
    bool windows;
    std::string body;  // the launcher's; empty: no launcher at all
    bool available;
  };
  const std::vector<Case> cases = {
      {"not Windows: nothing runs", false, "exit 0", false},
      {"runs", true, "exit 0", true},
      {"fails", true, "exit 1", false},
      {"killed", true, "kill -9 $$", false},
      {"no launcher", true, "", false},
      {"never answers", true, "exec sleep 5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder dir;
    WslProbe probe;
    probe.windows = c.windows;
    probe.distro = "Test-Distro";
    probe.limit = 300ms;
    // An empty body leaves the path pointing at no file, which makes the start itself fail.
    probe.launcher = c.body.empty() ? (dir.path() / "wsl.exe").string() : write_probe_launcher(dir.path(), c.body).string();
    EXPECT_EQ(run_task(wsl_available(probe)), c.available);
    const bool ran = fs::exists(dir.path() / "ran");
    EXPECT_EQ(ran, c.windows && !c.body.empty());
    if (ran) {
      EXPECT_EQ(recorded(dir.path() / "ran"), "-d\nTest-Distro\n--\ntrue\n");
    }
  }
}

}  // namespace
}  // namespace velnar::node::prover
