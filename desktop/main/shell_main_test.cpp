/*
 * Tests the parts of the assembly that need no window: the choice of data folder, the exit
 * decision and the shutdown without a node. The folder cases change the real process environment
 * through Env, which puts it back after each case. The exit cases drive a Shell through a watch
 * channel, as boot would, and record what the start callback receives.
 */
#include "desktop/main/shell_main.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ipc/shell.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::desktop::main {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one scope.
class Env {
 public:
  // The old value is copied before the change, since the pointer from getenv() may not survive
  // setenv().
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    if (value == nullptr) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value, 1);
    }
  }
  ~Env() {
    // Undone newest first, so a name set twice ends with the value it had before the first set().
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DataDir, ComesFromTheVariablesInTheirOrder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* chosen;
    std::optional<std::string> dir;  // none: fails
  };
  // The paths are compared element by element, so the trailing slash in "data/" counts. The last
  // two rows show that a chosen folder does not help when the per-user one cannot be found.
  const std::vector<Case> cases = {
      {"/x/share", "/home/u", nullptr, "/x/share/io.velnar.node"},
      {"", "/home/u", nullptr, "/home/u/.local/share/io.velnar.node"},
      {nullptr, "/home/u", "", "/home/u/.local/share/io.velnar.node"},
      {nullptr, "/home/u", "rel/data", (fs::current_path() / "rel/data").string()},
      {nullptr, "/home/u", "./rel/../data/", (fs::current_path() / "data/").string()},
      {"x/share", "/home/u", nullptr, (fs::current_path() / "x/share/io.velnar.node").string()},
      {nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, "/somewhere", std::nullopt},
      {"", "", "/somewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "-") + " " + (c.home ? c.home : "-") + " " + (c.chosen ? c.chosen : "-"));
    // Lives for one pass of the loop, so each case starts from the original environment.
    Env env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("VELNAR_DATA_DIR", c.chosen);
    auto dir = data_dir();
    EXPECT_EQ(dir.has_value(), c.dir.has_value());
    if (dir && c.dir) {
      EXPECT_EQ(*dir, fs::path(*c.dir));
    }
  }
}

TEST(ExitHook, OnlyTheFirstRequestIsRefusedAndItTakesTheReadyNode) {
  auto [tx, rx] = node::runtime::make_watch(ipc::Boot::starting());
  ipc::Shell shell(rx);
  std::vector<bool> started;  // whether a node came with each started exit
  auto start = [&](std::shared_ptr<node::app::Node> n) { started.push_back(n != nullptr); };
  EXPECT_TRUE(refuse_exit(shell, start));
  EXPECT_FALSE(refuse_exit(shell, start));
  EXPECT_FALSE(refuse_exit(shell, start));
  // Three requests leave one entry: only the refused one ran the callback, and it got null because
  // the boot state was still starting.
  EXPECT_EQ(started, std::vector<bool>{false});

  // A ready node goes to the exit task (a stand-in pointer: nothing calls it here).
  auto fake = std::shared_ptr<node::app::Node>(reinterpret_cast<node::app::Node*>(0x1), [](node::app::Node*) {});
  // A fresh Shell is needed because the flag of the first stays set. It is built before the ready
  // state is sent, which shows that the node is looked up at the time of the request.
  ipc::Shell ready_shell(rx);
  tx.send(ipc::Boot::ready(fake));
  EXPECT_TRUE(refuse_exit(ready_shell, start));
  EXPECT_EQ(started, (std::vector<bool>{false, true}));
}

TEST(ExitTask, WithoutANodeItEndsAtOnce) {
  node::runtime::Runtime runtime(1);
  const auto t = std::chrono::steady_clock::now();
  node::runtime::block_on(runtime.executor(), shut_down(nullptr, kExitLimit));
  // One second is far below kExitLimit, so passing means that the limit was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(1));
}

}  // namespace
}  // namespace velnar::desktop::main
