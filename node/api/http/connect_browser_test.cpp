// The MetaMask connect flow end to end: the command over /api, the bridge page
// in Chromium from the address the system's opener was handed, with a
// stand-in wallet, the result posted back to the control server and the
// connect job's event.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/api/events/testing/recording_sink.hpp"
#include "node/api/http/serve.hpp"
#include "node/app/node.hpp"
#include "node/app/testing/node_fixture.hpp"
#include "node/features/metamask_bridge/testing/browser_driver.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/http/http_client.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"
#include "node/shared/runtime/cancel_token.hpp"

namespace velnar::node::api::http {
namespace {

namespace asio = boost::asio;
namespace client = ::velnar::node::http;
using namespace std::chrono_literals;
using nlohmann::json;

// Finds the source tree that BrowserDriver is given: the environment variable wins over the path
// compiled in, and an empty variable counts as unset.
std::string source_dir() {
  const char* env = std::getenv("VELNAR_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : VELNAR_SOURCE_DIR;
}

using runtime::sleep_for;

// Puts a fake xdg-open ahead of the system's one on PATH and keeps what it records in a temporary
// directory, next to the node's data. PATH belongs to the whole process, not just to this test.
class ConnectBrowserTest : public chain::testing::DevnetTest {
 protected:
  void SetUp() override {
    chromium_ = metamask_bridge::testing::find_chromium();
    if (!chromium_) {
      // A skip in SetUp keeps the test body from running, so *chromium_ is not read while empty.
      GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    }
    // The system's opener is a stand-in that records what it is handed.
    const std::filesystem::path bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before it is made executable. Appending one line per call makes a second launch visible
    // instead of overwriting the first.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << launched_file().string() << "'\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied into a string at once, because the setenv below may invalidate what getenv returned.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  std::filesystem::path launched_file() const { return dir_.path() / "launched.txt"; }
  // What the opener was handed so far, one line each.
  std::vector<std::string> launched() const {
    // Before the opener has run there is no file; reading then fails at once and the list is
    // empty, which the test takes as "not yet".
    std::ifstream in(launched_file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  std::optional<std::string> chromium_;
  db::testing::TempDir dir_;
  std::string saved_path_;
};

TEST_F(ConnectBrowserTest, ConnectMetamaskOverTheApiThroughThePageInChromium) {
  metamask_bridge::testing::BrowserDriver driver(source_dir(), *chromium_);
  ASSERT_TRUE(driver.ok()) << driver.error();
  const std::string account = chain::to_hex(net().accounts().at(6).address);
  char chain_hex[32];
  // Writes the chain id in hexadecimal, for example 31337 as 0x7a69. The longest result, "0x" with
  // 16 digits and the terminator, takes 19 bytes.
  std::snprintf(chain_hex, sizeof chain_hex, "0x%llx", static_cast<unsigned long long>(net().chain_id()));
  const json wallet = {{"rpc", net().rpc_url()}, {"account", account}, {"chains", json::array({chain_hex})}};

  config::Config config = app::testing::node_config(settings(), dir_.path() / "data");
  run(app::testing::run_node(config, app::testing::loopback_options(), [&](std::shared_ptr<app::Node> node) -> Task<void> {
    auto sink = std::make_shared<events::testing::RecordingSink>();
    auto served = co_await serve(node, sink, node->cancel_token());
    // ASSERT macros contain a plain `return`, which a coroutine does not allow, so checks here use
    // EXPECT, with a separate co_return where going on makes no sense.
    EXPECT_TRUE(served.has_value());
    if (!served) {
      co_return;
    }
    std::ifstream in(dir_.path() / "data" / "control.json");
    const json control = json::parse(in);
    const runtime::Executor executor = co_await asio::this_coro::executor;
    auto http = *client::HttpClient::create(executor);
    const std::string url = "http://127.0.0.1:" + std::to_string(*served) + "/api/connect_metamask";
    client::Headers headers = {{"Authorization", "Bearer " + control.at("token").get<std::string>()}};
    // Read before the command so that both raises can be told apart: one from the route, a second
    // once the job has stored the wallet.
    const std::uint64_t before = node->touched();
    auto answer = co_await http->post(url, "", headers);
    EXPECT_TRUE(answer.has_value() && answer->status == 200) << (answer ? answer->body : answer.error().display());
    if (!answer || answer->status != 200) {
      co_return;
    }
    // The route raised the counter for the command.
    EXPECT_EQ(node->touched(), before + 1);
    const std::string page = json::parse(answer->body).at("bridge_url");
    EXPECT_TRUE(page.starts_with("http://127.0.0.1:" + std::to_string(*served) + "/bridge/")) << page;
    // The opener runs on its own: wait for its line.
    std::vector<std::string> opened = launched();
    // Waits up to about 100 * 50 ms = 5 seconds; the co_await leaves the thread free for the node
    // meanwhile.
    for (int i = 0; i < 100 && opened.empty(); ++i) {
      co_await sleep_for(50ms);
      opened = launched();
    }
    EXPECT_EQ(opened, std::vector<std::string>{page});
    if (opened.empty()) {
      co_return;
    }

    // The driver blocks its caller; this thread must keep serving the page.
    const std::string command = json{{"op", "open"}, {"url", opened.front()}, {"wallet", wallet}}.dump();
    // The lambda borrows `driver`, which outlives the call because settled.get() below waits for
    // it; the command is copied.
    auto settled = std::async(std::launch::async, [&driver, command] { return driver.request(command); });
    // A wait of zero only asks whether the request is done, and the sleep gives the event loop its
    // turn, so settled.get() is reached once it cannot block.
    while (settled.wait_for(0s) != std::future_status::ready) {
      co_await sleep_for(50ms);
    }
    const std::optional<std::string> line = settled.get();
    EXPECT_TRUE(line.has_value()) << driver.error();
    if (line) {
      const json state = json::parse(*line);
      EXPECT_FALSE(state.contains("error")) << state.dump();
    }
    json connected;
    // The event may arrive after the page has settled, so this polls for up to about 10 seconds; a
    // null `connected` means not seen yet.
    for (int i = 0; i < 100 && connected.is_null(); ++i) {
      for (const auto& e : sink->events()) {
        if (e.name == "node://metamask-connected") {
          connected = e.payload;
        }
      }
      if (connected.is_null()) {
        co_await sleep_for(100ms);
      }
    }
    const json expected_event = {{"address", account}};
    EXPECT_EQ(connected, expected_event);
    // Counted apart, since the search above keeps one payload and would hide a repeat.
    std::size_t count = 0;
    for (const auto& e : sink->events()) {
      count += e.name == "node://metamask-connected" ? 1 : 0;
    }
    EXPECT_EQ(count, 1u);
    // ... and the job raised it once more after storing the wallet.
    EXPECT_EQ(node->touched(), before + 2);
    // Asking the API for the wallet shows that it was stored and not merely announced.
    const std::string wallet_url = "http://127.0.0.1:" + std::to_string(*served) + "/api/get_wallet";
    auto stored = co_await http->post(wallet_url, "", headers);
    EXPECT_TRUE(stored.has_value());
    if (stored) {
      const json w = json::parse(stored->body);
      EXPECT_EQ(w.value("kind", ""), "metamask") << stored->body;
      EXPECT_EQ(w.value("address", ""), account);
    }
  }));
}

}  // namespace
}  // namespace velnar::node::api::http
