// E2eTest: the development chain with its relay, and whole nodes as child
// processes of velnar-e2e-node, each on its own data folder (config.json,
// wallet, node key, node.db) and a funded development account. Hosts switch
// hosting on with a storage folder of their own; one host offers only its
// relay address. The test moves the chain's time by mining a block at the
// time it needs, and every node's clock follows the latest block. Every process started here is
// stopped at the end of the test, pass or fail. Test thread only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/app/e2e/node_process.hpp"
#include "node/config/config.hpp"
#include "node/features/offers/adapters/chain/testing/host_chain_fixture.hpp"

namespace velnar::node::app::e2e {

inline constexpr const char* kPassword = "correct horse";
// The hosts' offer price and the renter's order price (ZODI base units per byte-period step).
inline constexpr const char* kPriceText = "100000000000000000";

// One node of the scene: its account, its role, and the running process (null while down).
struct SceneNode {
  std::string name;
  std::size_t account = 0;
  bool host = false;
  bool relay_only = false;
  std::filesystem::path data_dir;
  std::unique_ptr<NodeProcess> process;

  NodeProcess& operator*() const { return *process; }
  NodeProcess* operator->() const { return process.get(); }
};

class E2eTest : public offers::testing::HostChainTest {
 protected:
  void TearDown() override {
    // Stopped in reverse start order, also after a failed assertion.
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      if ((*it)->process && (*it)->process->running()) {
        EXPECT_TRUE((*it)->process->stop()) << (*it)->name << " did not stop cleanly";
      }
      (*it)->process.reset();
    }
    // A failed run keeps the nodes' logs (the data folders go with the test);
    // VELNAR_E2E_KEEP_LOGS=1 keeps them after every run, to read its timings.
    const char* keep = std::getenv("VELNAR_E2E_KEEP_LOGS");
    if (HasFailure() || (keep != nullptr && std::string_view(keep) == "1")) {
      const std::filesystem::path logs = std::filesystem::temp_directory_path() / "velnar-e2e-logs";
      std::filesystem::create_directories(logs);
      for (const auto& node : nodes_) {
        std::error_code ec;
        std::filesystem::copy_file(node->data_dir / "node.log", logs / (node->name + ".log"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
      std::cerr << "node logs in " << logs << "\n";
    }
    HostChainTest::TearDown();
  }

  // A node's data folder with its config.json: the chain polled every 200 ms,
  // the relay list when `relays`, a storage folder when it hosts.
  std::filesystem::path prepare(const std::string& name, bool host, bool relays) {
    const std::filesystem::path data = dir_.path() / name;
    std::filesystem::create_directories(data);
    config::Config c;
    c.chain = settings();
    c.chain.poll_ms = 200;
    c.data_dir = data;
    c.roles.renter = !host;
    c.roles.provider = false;
    if (host) {
      c.provider = config::ProviderConfig{data / "store", host_capacity_};
      // A fixed port: a restarted host keeps the direct address its offer carries.
      c.network.iroh_port = free_udp_port();
    }
    if (relays) {
      c.network.relays_url = net().relays_url();
    }
    EXPECT_OK(c.save());
    return data;
  }

  // A UDP port on 127.0.0.1 that was free a moment ago.
  static std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    EXPECT_NE(port, 0) << "no free UDP port";
    return port;
  }

  // Adds a node of the scene (not started).
  SceneNode& add(const std::string& name, std::size_t account, bool host, bool relay_only) {
    auto node = std::make_unique<SceneNode>();
    node->name = name;
    node->account = account;
    node->host = host;
    node->relay_only = relay_only;
    // The renter reaches relay-only hosts, so it keeps the relay list; direct hosts have none.
    node->data_dir = prepare(name, host, !host || relay_only);
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // Starts (or restarts) the node's process; false with a test failure when it does not come up.
  bool start(SceneNode& node, std::vector<std::string> args = {}) {
    node.process = std::make_unique<NodeProcess>(VELNAR_E2E_NODE, node.data_dir, std::move(args));
    if (!node.process->running()) {
      ADD_FAILURE() << node.name << ": " << node.process->error();
      return false;
    }
    return true;
  }

  // Polls `done` every 100 ms until it answers true or `wait` has passed.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  // Moves the chain's time forward to `timestamp` and mines a block there.
  // The next block's time is set exactly: evm_increaseTime alone counts from
  // the wall clock, and the gap since the last block would be added on top.
  void move_time_to(std::uint64_t timestamp) { mine_at(timestamp); }

  std::uint64_t start_of(std::uint64_t period) { return net().genesis() + period * kPeriodLen; }

  static constexpr std::uint64_t kHostCapacity = 512ull << 20;
  static constexpr std::uint64_t kPeriodLen = 60;
  static constexpr std::uint64_t kWindowLen = 30;

  // The storage each host allocates and offers (the benchmark's large file needs more).
  std::uint64_t host_capacity_ = kHostCapacity;
  std::vector<std::unique_ptr<SceneNode>> nodes_;
};

}  // namespace velnar::node::app::e2e
