// DownloadFixture: the renter's side of a download over real parts: a node.db
// in a temporary folder with the chain index, an imported in-node wallet and
// its root key, a file prepared for upload, and host endpoints on 127.0.0.1
// over in-memory shard stores that build each shard's tree, reached through a
// client endpoint. The market's period parameters are the one seam. All tasks
// run on one io_context thread; use the fixture from the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "codec/manifest.hpp"
#include "node/features/chain_sync/service.hpp"
#include "node/features/download/service.hpp"
#include "node/features/download/testing/prepared_order.hpp"
#include "node/features/keys/service.hpp"
#include "node/features/receipts/service.hpp"
#include "node/features/receipts/testing/fake_receipt_ports.hpp"
#include "node/features/upload/prepare_control.hpp"
#include "node/features/upload/service.hpp"
#include "node/features/wallet/service.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/shared/integrations/transport/peer/testing/memory_shard_server.hpp"
#include "node/shared/runtime/spawn.hpp"

namespace velnar::node::download::testing {

inline constexpr const char* kWalletKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// Unix seconds. The manual clock starts here and service() hands the same value to the receipt
// chain, so both count periods from one origin.
inline constexpr std::uint64_t kGenesis = 1'700'000'000;

using transport::testing::MemoryShardServer;

// The server pointer is shared with the running endpoint, so a test can set faults or read
// counters on it while the host answers.
struct TestHost {
  std::shared_ptr<MemoryShardServer> server;
  std::shared_ptr<transport::Net> net;
  std::string endpoint;
  std::string provider;  // "0x" and 40 hex digits, upper-case letters
};

// The standard fixes the output of mt19937, so the same size and seed give the same bytes on every
// platform. Each character keeps the low 8 bits of one draw.
inline std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(gen());
  }
  return out;
}

using db::testing::read_file;

// A test calls start_hosts, then prepare, then place, and last service. place relies on both
// earlier steps: it reads the shards of prepared_ and looks hosts up by index in hosts_.
class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The thread must run before the first run() call, which waits for work done on this
    // io_context.
    thread_ = std::thread([this] { io_.run(); });
    pool_.emplace(db::testing::run_blocking(db::connect(dir_.path() / "node.db")).value());
    wallet_ = wallet::WalletService::build(*pool_, dir_.path(), clock_,
                                           wallet::WalletOptions{wallet::keystore::ScryptParams{1024, 8, 1}});
    keys_ = keys::build(*pool_, dir_.path(), wallet_);
    Result<wallet::WalletOut> imported = run(keys_->import_wallet(wallet::ImportWalletDto(kWalletKey, "password1")));
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
    // client_ and pool_ before closing them.
    ASSERT_TRUE(imported.has_value()) << imported.error().display();
    root_key_ = run(keys_->root_key()).value();
    sync_ = chain_sync::build(*pool_, clock_, 0);
    // 301 seconds after genesis, at 60 seconds a period, is one second into period 5 and so clear
    // of the boundary.
    clock_->set(kGenesis + 5 * 60 + 1);  // period 5
    // The client serves no shards. Its key fill of 200 differs from the hosts' fills, which count
    // up from 10.
    client_ = start_net(nullptr, 200);
  }

  // The order matters: silent requests are released on every host before any endpoint closes, and
  // the work guard goes only after the last run_void, which still needs the io thread. With the
  // guard in place, join would never return.
  void TearDown() override {
    for (TestHost& h : hosts_) {
      h.server->release_silent();
    }
    for (TestHost& h : hosts_) {
      run_void(h.net->close());
    }
    if (client_) {
      run_void(client_->close());
    }
    service_.reset();
    receipts_.reset();
    if (pool_) {
      run_void(pool_->close());
    }
    work_.reset();
    thread_.join();
  }

  template <typename T>
  T run(Task<T> task) {
    // The calling thread blocks until the io thread has finished the task, so a call made from the
    // io thread would wait for itself.
    return runtime::block_on(io_.get_executor(), std::move(task));
  }
  void run_void(Task<void> task) { runtime::block_on(io_.get_executor(), std::move(task)); }

  std::shared_ptr<transport::Net> start_net(std::shared_ptr<transport::ShardServer> server, std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    // The whole key seed is one repeated byte, so each endpoint of a test needs its own fill value
    // to have its own identity.
    seed.fill(fill);
    Task<Result<std::shared_ptr<transport::Net>>> starting =
        transport::Net::start(transport::NodeSecretKey(seed), transport::NetSettings{}, std::move(server), std::nullopt,
                              transport::NetOptions{.bind_ip = "127.0.0.1"});
    Result<std::shared_ptr<transport::Net>> started = run(std::move(starting));
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return nullptr;
    }
    return *started;
  }

  // Starts `count` hosts, each with an offer row naming its endpoint.
  void start_hosts(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      TestHost h;
      h.server = std::make_shared<MemoryShardServer>();
      h.net = start_net(h.server, static_cast<std::uint8_t>(10 + i));
      // This leaves the function before the push_back, so each entry of hosts_ has an endpoint
      // that TearDown can close.
      ASSERT_TRUE(h.net);
      h.endpoint = h.net->addr_json().value();
      // 43 is "0x", 40 digits and the terminating null. Host 0 ends in ABC0 and host 11 in ABCB,
      // with zeros padded in front.
      char provider[43];
      std::snprintf(provider, sizeof provider, "0x%040zX", 0xABC0 + i);
      h.provider = provider;
      // The row is what makes a host a source: a matched slot whose provider has no offer row is
      // not fetched. The tests download through it although active is 0.
      exec("INSERT INTO chain_offers (provider, price, capacity_bytes, max_duration, tolerance_bps, auto_match, "
           "active, endpoint, posted_at) VALUES ('" + h.provider + "', '1', 1, 1, 0, 0, 0, '" + h.endpoint + "', 0)");
      hosts_.push_back(std::move(h));
    }
  }

  // Prepares `size` bytes named `name` with `k` data shards.
  void prepare(std::size_t size, std::uint32_t k, const std::string& name = "report.pdf", unsigned seed = 1) {
    // plain_ and prepared_ hold the latest call only. A test that prepares two files copies the
    // first plain_ and places the first order before preparing again.
    plain_ = pattern_bytes(size, seed);
    // Folders are named by seed, so files prepared with different seeds keep separate sources and
    // staged shards.
    const std::filesystem::path source = dir_.path() / ("source-" + std::to_string(seed)) / name;
    std::filesystem::create_directories(source.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // prepare_file reads it.
    std::ofstream(source, std::ios::binary) << plain_;
    upload::PrepareControl control;
    auto prepared = upload::prepare_file(source, dir_.path() / ("staging-" + std::to_string(seed)), root_key_, k, 0,
                                         control);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    prepared_ = std::move(*prepared);
  }

  // Records the prepared order as `order_id`, slot s matched to host
  // host_of[s] (none: left open) whose store then holds that shard. The
  // manifest's name is replaced when `name` is given.
  void place(std::uint64_t order_id, const std::vector<std::optional<std::size_t>>& host_of,
             std::optional<std::string> name = std::nullopt) {
    chain_sync::NewOrder o = prepared_order(prepared_, order_id);
    if (name) {
      // Only the name changes. The file key and shard data stay as prepared, so the staged shards
      // still fit the resealed manifest.
      codec::Manifest m = codec::manifest::open(root_key_, prepared_.manifest).value();
      m.name = *name;
      o.manifest = codec::manifest::seal(root_key_, codec::ManifestNonce{}, m).value();
    }
    // Recording comes first because the updates below change slot rows that must already exist.
    ASSERT_TRUE(run(sync_->record_placed(std::move(o))).has_value());
    // The shorter list ends the loop: four entries for an order of nine shards leave slots 4 to 8
    // open.
    for (std::size_t slot = 0; slot < host_of.size() && slot < prepared_.shards.size(); ++slot) {
      if (!host_of[slot]) {
        continue;
      }
      TestHost& h = hosts_.at(*host_of[slot]);
      exec("UPDATE chain_slots SET status = 1, first_period = 0, provider = '" + h.provider +
           "' WHERE order_id = " + std::to_string(order_id) + " AND slot = " + std::to_string(slot));
      // A test that wants other bytes on a host stores them after place, since this call would put
      // the right ones back.
      h.server->store(order_id, static_cast<std::uint32_t>(slot), shard_bytes(slot));
    }
  }

  // Every slot of the order matched, slot s on host s % hosts.
  std::vector<std::optional<std::size_t>> round_robin() const {
    std::vector<std::optional<std::size_t>> out;
    for (std::size_t s = 0; s < prepared_.shards.size(); ++s) {
      // Needs at least one host, or the modulo divides by zero. With 3 hosts, slot 4 goes to host
      // 1.
      out.emplace_back(s % hosts_.size());
    }
    return out;
  }

  std::string shard_bytes(std::size_t slot) const { return read_file(prepared_.shards.at(slot).path); }

  // The service over the client endpoint, or over `fetcher` when given.
  std::shared_ptr<DownloadService> service(DownloadOptions options = {},
                                           std::shared_ptr<ShardFetcher> fetcher = nullptr) {
    // Built once per test and shared by every later service, while the download service is rebuilt
    // on each call so that its options and fetcher take effect. Receipts go through client_ even
    // when a fetcher is given.
    if (!receipts_) {
      auto chain = std::make_shared<receipts::testing::FixedReceiptChain>(
          kGenesis, 60, 412346, *chain::parse_address("0x00000000000000000000000000000000000000a1"));
      receipts_ = receipts::build(*pool_, wallet_, chain, client_, clock_);
    }
    service_ = build(sync_, keys_, receipts_, fetcher ? fetcher : client_, wallet_, options);
    return service_;
  }

  std::size_t receipts_seen() const {
    // Counts what reached the hosts, not what the client signed.
    std::size_t n = 0;
    for (const TestHost& h : hosts_) {
      n += h.server->receipts().size();
    }
    return n;
  }

  void exec(std::string sql) {
    // The lambda holds its own copy of the statement. A failed one is reported without ending the
    // test.
    auto r = run(pool_->run([sql](db::Connection& c) { return c.execute(sql); }));
    if (!r) {
      ADD_FAILURE() << r.error().display();
    }
  }

  // The names in a folder, sorted.
  static std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of throwing, so the result
    // does not tell it from an empty one. Nothing is filtered, so leftover temporaries and work
    // folders show up.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      out.push_back(e.path().filename().string());
    }
    // The order is by byte: "report (2).pdf" comes before "report.pdf" because a space sorts below
    // a dot.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last, after the pool, endpoints and services that run on it.
  boost::asio::io_context io_;
  // Keeps io_.run() from returning whenever no task is queued between two run() calls.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  db::testing::TempDir dir_;
  std::shared_ptr<clock::testing::ManualClock> clock_ = std::make_shared<clock::testing::ManualClock>(kGenesis);
  std::optional<db::Pool> pool_;
  std::shared_ptr<wallet::WalletService> wallet_;
  std::shared_ptr<keys::KeysService> keys_;
  core::Bytes32 root_key_{};
  std::shared_ptr<chain_sync::ChainSyncService> sync_;
  std::shared_ptr<transport::Net> client_;
  std::vector<TestHost> hosts_;
  std::string plain_;
  upload::PreparedFile prepared_;
  std::shared_ptr<receipts::ReceiptsService> receipts_;
  std::shared_ptr<DownloadService> service_;
};

}  // namespace velnar::node::download::testing
