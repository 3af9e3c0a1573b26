// The real executable under its own X server: setup failures, and exit
// requests (SIGTERM) while starting, failed and ready.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/ipc/testing/test_files.hpp"
#include "desktop/lib/testing/net_wm_icon.hpp"
#include "desktop/lib/testing/shell_output.hpp"
#include "desktop/lib/testing/xvfb.hpp"
#include "desktop/main/window_icon.hpp"

namespace velnar::desktop::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using desktop::testing::read_file;
using lib::testing::shell_output;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (lib::testing::ensure_display().empty()) {
      GTEST_SKIP() << "no X server (Xvfb) available";
    }
    dir_ = fs::temp_directory_path() / ("velnar-process-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The web view's helper processes outlive the executable by a moment and may
  // still write their caches under HOME, so the removal is retried briefly.
  void TearDown() override {
    std::error_code ec;
    wait_for([&] { return fs::remove_all(dir_, ec) != static_cast<std::uintmax_t>(-1); }, 10s);
    EXPECT_FALSE(ec) << "could not remove " << dir_ << ": " << ec.message();
  }

  // Starts the executable with `env` added; its output goes to dir_/log.
  // `in_child` runs in the child before anything else; false ends it with 125.
  pid_t start(std::vector<std::string> env, bool (*in_child)() = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (in_child != nullptr && !in_child()) {
        ::_exit(125);
      }
      const std::string log = (dir_ / "log").string();
      std::freopen(log.c_str(), "w", stderr);
      std::freopen(log.c_str(), "a", stdout);
      for (const auto& e : env) {
        ::putenv(const_cast<char*>(e.c_str()));
      }
      ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      // Without HOME the webview keeps its own files relative to the folder it runs in.
      if (::chdir(dir_.c_str()) != 0) {
        ::_exit(126);
      }
      ::execl(VELNAR_DESKTOP_BIN, VELNAR_DESKTOP_BIN, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  // Waits up to `limit` for the process; its exit status or -1 (then killed).
  int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string log() { return read_file(dir_ / "log"); }
  // The control file is written while the node is still starting, and a node
  // still starting is abandoned on exit; the boot logs its last line just
  // before the node is ready.
  bool wait_ready(const fs::path& data) {
    return wait_for(
        [&] {
          return fs::exists(data / "control.json") &&
                 log().find("HTTP cục bộ (cầu nối MetaMask) đang chạy") != std::string::npos;
        },
        30s);
  }
  // A data folder whose node cannot reach its chain (it starts all the same).
  std::string data_env(const fs::path& data, std::uint16_t control_port = 0) {
    fs::create_directories(data);
    auto record = nlohmann::json::parse(read_file(fs::path(VELNAR_SOURCE_DIR) / "deployments/devnet.json"));
    nlohmann::json config = {
        {"chain",
         {{"rpc_url", "http://127.0.0.1:1"},
          {"chain_id", 412346},
          {"market", record["market"]},
          {"zodi", record["zodi"]},
          {"poll_ms", 60000}}},
        {"roles", {{"renter", true}, {"provider", false}}},
        {"network", {{"relays_url", "http://127.0.0.1:1/relays.json"}}},
        {"control_port", control_port},
    };
    std::ofstream(data / "config.json") << config.dump(2);
    return "VELNAR_DATA_DIR=" + data.string();
  }

  // One POST of `body` to the control route's /api/`cmd`; the whole answer text.
  static std::string post_command(const fs::path& data, const std::string& cmd, const std::string& body) {
    const auto control = nlohmann::json::parse(read_file(data / "control.json"));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(control["port"].get<std::uint16_t>());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {};
    }
    const std::string request = "POST /api/" + cmd + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                control["token"].get<std::string>() +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer;
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n = 0; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }

  fs::path dir_;
};

TEST_F(ProcessTest, WithoutHomeOrXdgTheSetupFailsEvenWithADataDir) {
  auto pid = start({"HOME=", "XDG_DATA_HOME=", "VELNAR_DATA_DIR=" + (dir_ / "d").string()});
  EXPECT_EQ(wait_exit(pid, 30s), 1);
  EXPECT_NE(log().find("Failed to setup app: "), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(ProcessTest, AReadyNodeShutsDownOnTheFirstRequestAndRemovesItsControlFile) {
  const fs::path data = dir_ / "ready";
  auto pid = start({data_env(data), "HOME=" + dir_.string()});
  ASSERT_TRUE(wait_ready(data)) << log();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << log();
  EXPECT_FALSE(fs::exists(data / "control.json"));
  EXPECT_EQ(log().find("node tắt quá lâu"), std::string::npos);
}

TEST_F(ProcessTest, AFailedBootExitsAtOnce) {
  // A taken control port fails the boot after the node started.
  desktop::testing::TakenPort taken;
  const fs::path data = dir_ / "failed";
  auto pid = start({data_env(data, taken.port()), "HOME=" + dir_.string()});
  ASSERT_TRUE(wait_for([&] { return log().find("node không khởi động được") != std::string::npos; }, 30s)) << log();
  const auto t = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0);
  // No node is left to stop, so the exit never waits out the 10 s limit
  // (on a loaded machine the window's own teardown can take a few seconds).
  EXPECT_LT(std::chrono::steady_clock::now() - t, 8s);
  EXPECT_EQ(log().find("node tắt quá lâu"), std::string::npos) << log();
  EXPECT_NE(log().find("network: Could not open the local control port: "), std::string::npos) << log();
}

TEST_F(ProcessTest, ASecondRequestWhileStartingEndsAtOnce) {
  // Both requests come as soon as the setup has run, while the boot is under way.
  const fs::path data = dir_ / "starting";
  auto pid = start({data_env(data), "HOME=" + dir_.string()});
  ASSERT_TRUE(wait_for([&] { return log().find("khởi động Velnar Node") != std::string::npos; }, 30s)) << log();
  const auto t = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);
}

TEST_F(ProcessTest, ARelativeDataFolderIsMadeAbsoluteSoASavedFileCanBeShown) {
  // An xdg-open that only notes what it was asked to open.
  fs::create_directories(dir_ / "bin");
  const fs::path opened = dir_ / "opened";
  std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  data_env(dir_ / "rel" / "data");
  const char* path = std::getenv("PATH");
  auto pid = start({"VELNAR_DATA_DIR=rel/data", "HOME=" + dir_.string(),
                    "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(wait_for(
      [&] {
        return fs::exists(dir_ / "rel" / "data" / "control.json") &&
               log().find("HTTP cục bộ (cầu nối MetaMask) đang chạy") != std::string::npos;
      },
      30s))
      << log();

  // The folder the node reports, and so every path under it, is absolute.
  constexpr std::string_view kStarted = "khởi động Velnar Node dir=";
  const std::string text = log();
  const std::size_t at = text.find(kStarted);
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t from = at + kStarted.size();
  const fs::path reported = text.substr(from, text.find_first_of(" \n", from) - from);
  ASSERT_EQ(reported, dir_ / "rel" / "data");

  // "Show in folder" takes a saved file's path as the node gives it.
  fs::create_directories(reported / "downloads");
  std::ofstream(reported / "downloads" / "report.pdf") << "saved";
  const nlohmann::json body = {{"path", (reported / "downloads" / "report.pdf").string()}};
  const std::string answer = post_command(dir_ / "rel" / "data", "open_download_folder", body.dump());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(wait_for([&] { return read_file(opened) == (dir_ / "rel" / "data" / "downloads").string() + "\n"; }, 10s))
      << read_file(opened);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << log();
}

TEST_F(ProcessTest, TheWindowShowsTheBrandIconOf32By32) {
  const fs::path data = dir_ / "icon";
  auto pid = start({data_env(data), "HOME=" + dir_.string()});
  std::string shown;
  ASSERT_TRUE(wait_for(
      [&] {
        const std::string id = shell_output("xdotool search --onlyvisible --name '^Velnar Node$' 2>/dev/null | head -n 1");
        shown = id.empty() ? "" : shell_output("xprop -id " + id.substr(0, id.find('\n')) + " -notype 32c _NET_WM_ICON 2>&1");
        return shown.starts_with("_NET_WM_ICON = ");
      },
      30s))
      << shown << log();
  EXPECT_EQ(shown, lib::testing::net_wm_icon_text(window_icon(), kWindowIconSize));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << log();
}

// A mount namespace of its own in which /dev/shm is mounted twice more, as
// bind mounts and containers leave it; mounts made here stay in the child.
bool mount_shm_twice() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (::mount("/dev/shm", "/dev/shm", nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

TEST_F(ProcessTest, ListsEachMountPointOnceWhenTheMountTableRepeatsOne) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a private mount namespace needs root";
  }
  const fs::path data = dir_ / "mounts";
  auto pid = start({data_env(data), "HOME=" + dir_.string()}, mount_shm_twice);
  ASSERT_TRUE(wait_ready(data)) << log();
  const auto control = nlohmann::json::parse(read_file(data / "control.json"));
  const std::string answer = shell_output(
      "curl -sS -m 10 -X POST -H 'Authorization: Bearer " + control["token"].get<std::string>() +
      "' http://127.0.0.1:" + std::to_string(control["port"].get<int>()) + "/api/list_disks");
  const auto disks = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_TRUE(disks.is_array()) << answer << log();
  std::map<std::string, int> seen;
  for (const auto& d : disks) {
    ++seen[d.value("path", "")];
  }
  EXPECT_EQ(seen["/dev/shm"], 1) << answer;
  EXPECT_EQ(seen["/"], 1) << answer;
  for (const auto& [path, n] : seen) {
    EXPECT_EQ(n, 1) << path << " in " << answer;
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << log();
}

TEST_F(ProcessTest, TheAutomationVariableActsOnlyInBuildsMadeForIt) {
#ifdef VELNAR_TEST_AUTOMATION
  constexpr bool kBuiltIn = true;
#else
  constexpr bool kBuiltIn = false;
#endif
  constexpr std::string_view kWarning = "VELNAR_TEST_AUTOMATION: cho phép WebDriver điều khiển toàn bộ ứng dụng";
  const fs::path data = dir_ / "automation";
  auto pid = start({data_env(data), "HOME=" + dir_.string(), "VELNAR_TEST_AUTOMATION=1"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(data / "control.json"); }, 30s)) << log();
  EXPECT_EQ(log().find(kWarning) != std::string::npos, kBuiltIn) << log();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 15s), 0) << log();
}

}  // namespace
}  // namespace velnar::desktop::main
