// ViewsTest: a GoogleTest fixture that starts a real Node over a fresh data
// folder (real node.db, loopback peer endpoint, no relays) on a thread of its
// own, whose chain client talks to the shared development chain, or to a
// closed loopback port, through a ProbeTransport; the clock is a ManualClock.
// call() runs a task on the node's thread and waits for its answer. Seeding
// helpers write the chain index's rows directly. Use from the test's thread.
#pragma once

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "node/api/views/testing/probe_transport.hpp"
#include "node/app/node.hpp"
#include "node/shared/integrations/transport/peer/net.hpp"
#include "node/features/wallet/repo.hpp"
#include "node/shared/clock/testing/manual_clock.hpp"
#include "node/shared/db/testing/db_testing.hpp"
#include "node/shared/integrations/chain/hex.hpp"
#include "node/shared/integrations/chain/testing/devnet_fixture.hpp"

namespace velnar::node::api::views::testing {

// Nothing listens on port 1 of the loopback address.
inline constexpr std::string_view kClosedRpc = "http://127.0.0.1:1";

class ViewsTest : public chain::testing::DevnetTest {
 protected:
  ViewsTest() : guard_(node_io_.get_executor()), thread_([this] { node_io_.run(); }) {}
  ~ViewsTest() override {
    if (node_) {
      call(stop(node_));
      node_.reset();
    }
    guard_.reset();
    thread_.join();
    probe.reset();
  }

  config::Config base_config(bool chain_up = true) {
    config::Config c;
    c.chain = settings();
    if (!chain_up) {
      c.chain.rpc_url = std::string(kClosedRpc);
    }
    // The index loop finds nothing to index: the rows the tests seed stay theirs.
    c.chain.start_block = std::uint64_t{1} << 40;
    c.chain.poll_ms = 60'000;
    c.data_dir = dir_.path() / "data";
    return c;
  }

  // Starts the node; the probe and the clock stay reachable from the test.
  std::shared_ptr<app::Node> start(bool chain_up = true) { return start(base_config(chain_up)); }
  std::shared_ptr<app::Node> start(config::Config config) {
    auto inner = chain::http_transport(config.chain.rpc_url, node_io_.get_executor());
    if (!inner) {
      ADD_FAILURE() << inner.error().display();
      return nullptr;
    }
    probe = std::make_shared<ProbeTransport>(*inner);
    app::NodeOptions o;
    o.bind_ip = "127.0.0.1";
    o.wallet.scrypt = wallet::keystore::ScryptParams{1024, 8, 1};
    o.clock = clock;
    o.chain_transport = probe;
    auto started = call(app::Node::start(std::move(config), std::move(o)));
    if (!started) {
      ADD_FAILURE() << "start failed: " << started.error().display();
      return nullptr;
    }
    node_ = *started;
    return node_;
  }

  // Starts `task` on the node's thread; the future holds its value.
  template <typename T>
  std::future<T> spawn(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    boost::asio::co_spawn(node_io_, std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return answer;
  }
  // Runs `task` on the node's thread and answers its value.
  template <typename T>
  T call(Task<T> task) {
    return spawn(std::move(task)).get();
  }

  // Test statements on the node's database.
  void exec(const std::string& sql) {
    auto r = call(node_->db.run([sql](db::Connection& c) { return c.execute_script(sql); }));
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().display();
    }
  }

  // A wallet row as stored, with its address set in the wallet service as the
  // node does after a start or a connect.
  void store_wallet(const std::string& kind, const std::string& address) {
    auto r = call(wallet::repo::upsert(node_->db, kind, address, std::nullopt, 1));
    if (!r) {
      ADD_FAILURE() << r.error().display();
    }
    node_->wallet->set_address(chain::parse_address(address));
  }

  std::shared_ptr<ProbeTransport> probe;
  std::shared_ptr<clock::testing::ManualClock> clock = std::make_shared<clock::testing::ManualClock>(1'000);

 private:
  static Task<bool> stop(std::shared_ptr<app::Node> node) {
    co_await node->shutdown();
    co_await node->net->close();
    co_return true;
  }

  db::testing::TempDir dir_;
  boost::asio::io_context node_io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::shared_ptr<app::Node> node_;
};

}  // namespace velnar::node::api::views::testing
