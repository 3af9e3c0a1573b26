/*
 * Runs the boot task on a real two-thread runtime and checks everything it leaves behind: the
 * state in the watch cell, the user dialogs, the captured log lines and the files in the data
 * folder. Each boot test gives the sending half of a cell to the task, blocks until the task has
 * ended, then reads the receiving half. The failing boots must still publish a state, since the
 * command bridge answers from that same cell. The last test covers the time limit placed on a
 * shutdown, with coroutines in place of a node.
 */
#include "desktop/boot/boot.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/boot/config.hpp"
#include "desktop/ipc/handler.hpp"
#include "desktop/ipc/shell.hpp"
#include "desktop/ipc/testing/fake_platform.hpp"
#include "desktop/ipc/testing/test_files.hpp"
#include "node/api/events/testing/recording_sink.hpp"
#include "node/shared/runtime/runtime.hpp"
#include "node/shared/runtime/spawn.hpp"
#include "node/shared/telemetry/capture.hpp"

namespace velnar::desktop::boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using desktop::testing::read_file;

// Boots real nodes over a closed chain port in a fresh data folder.
class BootTest : public ::testing::Test {
 protected:

  // A record whose chain nobody serves (the node starts all the same).
  std::string record() {
    // The devnet record supplies contract addresses that pass validation; only the two URLs are
    // pointed at a closed port.
    auto r = json::parse(read_file(fs::path(VELNAR_SOURCE_DIR) / "deployments/devnet.json"));
    r["rpc_url"] = "http://127.0.0.1:1";
    r["relays_url"] = "http://127.0.0.1:1/relays.json";
    return r.dump();
  }
  BootOptions options() {
    BootOptions o;
    o.record = record();
    o.node.bind_ip = "127.0.0.1";
    o.node.relay_list.download_timeout = 1s;
    o.shutdown_limit = 10s;
    return o;
  }
  // Writes config.json first (with `control_port`).
  void write_config(std::uint16_t control_port) {
    // This load creates config.json from the record, so the edit below starts from a complete
    // document. The boot then finds the file present and takes its port from there.
    auto first = load_config(dir_, record());
    ASSERT_TRUE(first) << first.error();
    auto doc = json::parse(read_file(dir_ / "config.json"));
    doc["control_port"] = control_port;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the boot reads it.
    std::ofstream(dir_ / "config.json") << doc.dump(2);
  }

  // dir_ is initialised from temp_ and must come after it. runtime_ is last, so it is destroyed
  // first, while temp_ still exists.
  desktop::testing::TempDir temp_{"velnar-boot"};
  const fs::path dir_ = temp_.path();
  node::runtime::Runtime runtime_{2};
};

TEST_F(BootTest, ATakenControlPortShutsTheNodeDownAndFailsTheBoot) {
  desktop::testing::TakenPort taken;
  write_config(taken.port());
  // The sender moves into the boot task. The receiver goes to the shell and is also read directly
  // below, so both see the same cell.
  auto [tx, rx] = node::runtime::make_watch(ipc::Boot::starting());
  auto shell = std::make_shared<ipc::Shell>(rx);
  ipc::testing::FakeRunner runner;
  shell->executor = runtime_.executor();
  shell->runner = runner.runner();
  shell->picker = [](core::JsonValue) -> Task<tl::expected<ipc::OrderedIpcResult, std::string>> {
    co_return ipc::OrderedIpcResult(nlohmann::ordered_json{{"picked", true}});
  };
  std::vector<std::pair<std::string, std::string>> dialogs;
  node::telemetry::LogCapture capture;
  auto sink = std::make_shared<node::api::events::testing::RecordingSink>();
  auto task = boot_task(dir_, sink, std::move(tx), [&](std::string t, std::string x) { dialogs.emplace_back(t, x); },
                        options());
  // block_on returns only after the task has ended, so the dialogs captured by reference and the
  // cell can be read without further waiting.
  node::runtime::block_on(runtime_.executor(), std::move(task));

  const auto state = rx.get();
  ASSERT_TRUE(std::holds_alternative<ipc::Boot::Failed>(state.state));
  const std::string text = std::get<ipc::Boot::Failed>(state.state).text;
  // rfind with position 0 tests for a prefix; the rest of the sentence is left open.
  EXPECT_EQ(text.rfind("network: Could not open the local control port: ", 0), 0u) << text;
  EXPECT_FALSE(fs::exists(dir_ / "control.json"));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Velnar Node");
  EXPECT_EQ(dialogs[0].second, "Velnar Node could not start.\n\n" + text);
  auto errors = capture.events(node::telemetry::Level::Error, kBootTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "node không khởi động được");
  EXPECT_EQ(errors[0].field("error"), text);
  // No sender is left once the task is over, yet the last value stays readable, which the bridge
  // calls below depend on.
  EXPECT_TRUE(rx.is_closed());

  // The bridge now answers every forwarded command with the text; the picker works.
  ipc::testing::ReplyBox box;
  ASSERT_TRUE(ipc::handler(shell, ipc::Invocation{"get_status", "{}", box.respond()}));
  ASSERT_TRUE(ipc::handler(shell, ipc::Invocation{"pick_upload_source", R"({"req":{"kind":"file"}})", box.respond()}));
  // The two invocations are separate tasks on two threads, so their replies may come in either
  // order. The checks below count matches instead of using positions.
  auto replies = box.wait(2);
  ASSERT_EQ(replies.size(), 2u);
  std::vector<json> answers = {json::parse(replies[0].text), json::parse(replies[1].text)};
  EXPECT_TRUE(std::count(answers.begin(), answers.end(),
                         json{{"err", {{"code", "INTERNAL"}, {"message", "Velnar Node could not start: " + text}}}}) ==
              1);
  EXPECT_TRUE(std::count(answers.begin(), answers.end(), json{{"ok", {{"picked", true}}}}) == 1);
  // forward() returns the boot failure before it calls the runner, and the picker does not use the
  // runner at all.
  EXPECT_TRUE(runner.seen().empty());
}

TEST_F(BootTest, ABadConfigFileFailsWithTheLoadersSentence) {
  // A file that exists is never rewritten from the record, so this cut-off JSON reaches the node's
  // loader, whose error starts with "config: ".
  fs::create_directories(dir_);
  std::ofstream(dir_ / "config.json") << "{\"chain\": ";
  auto [tx, rx] = node::runtime::make_watch(ipc::Boot::starting());
  int dialogs = 0;
  auto task = boot_task(dir_, nullptr, std::move(tx), [&](std::string, std::string) { ++dialogs; }, options());
  node::runtime::block_on(runtime_.executor(), std::move(task));
  const auto state = rx.get();
  ASSERT_TRUE(std::holds_alternative<ipc::Boot::Failed>(state.state));
  EXPECT_EQ(std::get<ipc::Boot::Failed>(state.state).text.rfind("config: ", 0), 0u);
  EXPECT_EQ(dialogs, 1);
}

TEST_F(BootTest, ASuccessfulBootLogsInOrderAndPublishesTheNodeWithItsPort) {
  node::telemetry::LogCapture capture;
  auto [tx, rx] = node::runtime::make_watch(ipc::Boot::starting());
  auto sink = std::make_shared<node::api::events::testing::RecordingSink>();
  int dialogs = 0;
  // The data folder is fresh, so this boot also writes config.json; that accounts for the second
  // message in the expected order.
  auto task = boot_task(dir_, sink, std::move(tx), [&](std::string, std::string) { ++dialogs; }, options());
  node::runtime::block_on(runtime_.executor(), std::move(task));
  const auto state = rx.get();
  // Stops the test here if the boot failed, because std::get on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<ipc::Boot::Ready>(state.state));
  auto node = std::get<ipc::Boot::Ready>(state.state).node;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(dialogs, 0);

  std::vector<std::string> order;
  std::string port;
  // Lines from other targets are captured as well, so only those of the boot target count towards
  // the order.
  for (const auto& e : capture.events()) {
    if (e.target == kBootTarget) {
      order.push_back(e.message);
      if (e.has_field("port")) {
        port = e.field("port");
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"khởi động Velnar Node", "đã tạo config.json từ deployment nhúng",
                                             "HTTP cục bộ (cầu nối MetaMask) đang chạy"}));
  ASSERT_FALSE(port.empty());
  // The generated configuration has control_port 0. The log must show the port really opened, and
  // control.json must name the same one.
  EXPECT_NE(port, "0");
  auto control = json::parse(read_file(dir_ / "control.json"));
  EXPECT_EQ(std::to_string(control["port"].get<int>()), port);

  // The exit path: a shutdown within the limit removes control.json.
  auto stop = node->shutdown();
  // The result is true when the shutdown ends before the limit and false when the limit comes
  // first.
  auto in_time = node::runtime::block_on(runtime_.executor(), shutdown_within(std::move(stop), 10s));
  EXPECT_TRUE(in_time);
  EXPECT_FALSE(fs::exists(dir_ / "control.json"));
}

// The one-hour timer is far beyond the 200 ms limit used below, so this coroutine cannot finish by
// itself during the test.
node::Task<void> hang_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// co_return is what makes this a coroutine; it finishes as soon as it is first resumed.
node::Task<void> quick() { co_return; }

TEST(ShutdownWithin, AHangIsAWarnAtTheLimitAndAQuickShutdownIsSilent) {
  node::runtime::Runtime runtime(2);
  node::telemetry::LogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  auto hung = node::runtime::block_on(runtime.executor(), shutdown_within(hang_forever(), 200ms));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(hung);
  // The lower bound shows that the limit was waited out. The upper one leaves room for a slow
  // machine but is far below the one-hour timer.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  auto warns = capture.events(node::telemetry::Level::Warn, kBootTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "node tắt quá lâu, thoát luôn");

  // Drops the warning of the hung case, so that the check for silence covers the quick shutdown
  // alone.
  capture.clear();
  EXPECT_TRUE(node::runtime::block_on(runtime.executor(), shutdown_within(quick(), 10s)));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace velnar::desktop::boot
